// A test module that exposes the generic binding layer to pytest, so that
// its conversions, borrows, one-time cells and fault handling can be driven
// directly.
#include <stdexcept>
#include <string>

#include "python_api/binding/args.hpp"
#include "python_api/binding/borrow.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/module.hpp"
#include "python_api/binding/once.hpp"
#include "python_api/binding/types.hpp"

namespace {

using namespace velkacq::binding;

std::string text_argument(PyObject* object) {
    const char* text = PyUnicode_AsUTF8(object);
    if (text == nullptr) throw Fault("probe: expected a str");
    return text;
}

// One argument named `name`, converted by `convert`; the value is handed to
// `back` to make the result.
template <class Convert, class Back>
PyObject* convert_entry(const Parameters<1>& parameters, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Convert convert, Back back) {
    return guard_object([&]() -> Result<Ref> {
        auto arguments = parameters.parse(args, nargs, kwnames);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto value = convert_argument(parameters.names[0], (*arguments)[0], convert);
        if (!value) return std::unexpected(std::move(value.error()));
        return back(*value);
    });
}

Result<Ref> list_of(const auto& values) {
    auto list = checked(PyList_New(0));
    if (!list) return list;
    for (auto value : values) {
        Ref item = Ref::steal(PyLong_FromUnsignedLongLong(value));
        if (!item || PyList_Append(list->get(), item.get()) != 0) return fail_pending();
    }
    return list;
}

constexpr Parameters<1> kBool{"to_bool", {"flag"}};
PyObject* to_bool_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kBool, a, n, k, to_bool, [](bool v) -> Result<Ref> { return Ref::borrow(v ? Py_True : Py_False); });
}

constexpr Parameters<1> kU16{"to_u16", {"data"}};
PyObject* to_u16_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kU16, a, n, k, to_u16, [](std::uint16_t v) { return checked(PyLong_FromLong(v)); });
}

constexpr Parameters<1> kU64{"to_u64", {"index"}};
PyObject* to_u64_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kU64, a, n, k, to_u64, [](std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); });
}

constexpr Parameters<1> kBytes{"to_byte_vector", {"raw_bytes"}};
PyObject* to_byte_vector_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kBytes, a, n, k, to_byte_vector, [](const std::vector<std::uint8_t>& v) {
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
    });
}

constexpr Parameters<1> kList{"to_u64_list", {"indices"}};
PyObject* to_u64_list_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kList, a, n, k, to_u64_list, [](const std::vector<std::uint64_t>& v) { return list_of(v); });
}

constexpr Parameters<1> kFour{"to_four_bytes", {"s"}};
PyObject* to_four_bytes_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kFour, a, n, k, to_four_bytes, [](const std::array<std::uint8_t, 4>& v) { return list_of(v); });
}

constexpr Parameters<1> kPath{"to_path", {"path"}};
PyObject* to_path_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kPath, a, n, k, to_path, [](const std::filesystem::path& p) {
        return checked(PyBytes_FromStringAndSize(p.native().data(), static_cast<Py_ssize_t>(p.native().size())));
    });
}

// A class of the probe, as a conversion target.
struct ThingState {};
using ThingObject = Instance<ThingState>;
PyObject* thing_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guard_object([&] { return ThingObject::make(type, ThingState{}); });
}
PyType_Slot kThingSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(thing_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ThingObject::dealloc)},
    {0, nullptr},
};
PyType_Spec kThingSpec = {"builtins.Thing", static_cast<int>(sizeof(ThingObject)), 0, Py_TPFLAGS_DEFAULT, kThingSlots};
OnceCell<PyTypeObject*> thing_cell;

constexpr Parameters<1> kInstance{"to_thing", {"acq"}};
PyObject* to_thing_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    PyTypeObject* type = required_type_once(thing_cell, kThingSpec, "Thing");
    return convert_entry(
        kInstance, a, n, k, [type](PyObject* o) { return to_instance(o, type, "Thing"); },
        [](PyObject* o) -> Result<Ref> { return Ref::borrow(o); });
}

constexpr Parameters<3> kThree{"three", {"first", "second", "third"}};
PyObject* three_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return guard_object([&]() -> Result<Ref> {
        auto arguments = kThree.parse(a, n, k);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        return checked(PyTuple_Pack(3, (*arguments)[0], (*arguments)[1], (*arguments)[2]));
    });
}

// ---- faults ----

PyObject* throw_fault(PyObject*, PyObject* text) {
    return guard_object([&]() -> Result<Ref> { throw Fault(text_argument(text)); });
}
PyObject* throw_std(PyObject*, PyObject* text) {
    return guard_object([&]() -> Result<Ref> { throw std::logic_error(text_argument(text)); });
}
PyObject* throw_other(PyObject*, PyObject*) {
    return guard_object([&]() -> Result<Ref> { throw 42; });
}
// A fault while a Python error is already pending: the fault wins.
PyObject* throw_with_error_set(PyObject*, PyObject*) {
    return guard_object([&]() -> Result<Ref> {
        PyErr_SetString(PyExc_KeyError, "left behind");
        throw Fault("after an error");
    });
}
PyObject* length_fault(PyObject*, PyObject*) {
    Py_ssize_t length = guard_length([]() -> Result<Py_ssize_t> { throw Fault("in a length slot"); });
    if (length != -1 || !PyErr_Occurred()) Py_FatalError("probe: length guard");
    return nullptr;
}

// ---- borrows ----

BorrowFlag flag;

PyObject* take_shared(PyObject*, PyObject*) {
    return guard_object([]() -> Result<Ref> {
        auto borrow = SharedBorrow::take(flag);
        if (!borrow) return std::unexpected(std::move(borrow.error()));
        return Ref::borrow(Py_None);
    });
}
PyObject* take_exclusive(PyObject*, PyObject*) {
    return guard_object([]() -> Result<Ref> {
        auto borrow = ExclusiveBorrow::take(flag);
        if (!borrow) return std::unexpected(std::move(borrow.error()));
        return Ref::borrow(Py_None);
    });
}
// Calls `callable` while holding a borrow; the borrow goes on every path.
template <bool Exclusive>
PyObject* hold(PyObject*, PyObject* callable) {
    return guard_object([callable]() -> Result<Ref> {
        if constexpr (Exclusive) {
            auto borrow = ExclusiveBorrow::take(flag);
            if (!borrow) return std::unexpected(std::move(borrow.error()));
            return checked(PyObject_CallNoArgs(callable));
        } else {
            auto borrow = SharedBorrow::take(flag);
            if (!borrow) return std::unexpected(std::move(borrow.error()));
            return checked(PyObject_CallNoArgs(callable));
        }
    });
}
PyObject* take_shared_sure(PyObject*, PyObject*) {
    return guard_object([]() -> Result<Ref> {
        auto borrow = SharedBorrow::take_sure(flag);
        return Ref::borrow(Py_None);
    });
}

// ---- one-time cell ----

OnceCell<PyObject*> cell;

// The cell's value, made by calling `maker` when the cell is empty.
PyObject* once(PyObject*, PyObject* maker) {
    return guard_object([maker]() -> Result<Ref> {
        auto value = cell.get_or_make([maker]() -> Result<PyObject*> {
            auto made = checked(PyObject_CallNoArgs(maker));
            if (!made) return std::unexpected(std::move(made.error()));
            return made->release();
        });
        if (!value) return std::unexpected(std::move(value.error()));
        return Ref::borrow(*value);
    });
}

PyMethodDef kMethods[] = {
    {"to_bool", as_method(to_bool_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u16", as_method(to_u16_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u64", as_method(to_u64_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_byte_vector", as_method(to_byte_vector_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u64_list", as_method(to_u64_list_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_four_bytes", as_method(to_four_bytes_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_path", as_method(to_path_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_thing", as_method(to_thing_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"three", as_method(three_entry), METH_FASTCALL | METH_KEYWORDS, "three(first, second, third)\n--\n\n"},
    {"throw_fault", throw_fault, METH_O, nullptr},
    {"throw_std", throw_std, METH_O, nullptr},
    {"throw_other", throw_other, METH_NOARGS, nullptr},
    {"throw_with_error_set", throw_with_error_set, METH_NOARGS, nullptr},
    {"length_fault", length_fault, METH_NOARGS, nullptr},
    {"take_shared", take_shared, METH_NOARGS, nullptr},
    {"take_exclusive", take_exclusive, METH_NOARGS, nullptr},
    {"take_shared_sure", take_shared_sure, METH_NOARGS, nullptr},
    {"hold_shared", hold<false>, METH_O, nullptr},
    {"hold_exclusive", hold<true>, METH_O, nullptr},
    {"once", once, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject* module) {
    return guard_status([module]() -> Result<void> {
        auto type = type_once(thing_cell, kThingSpec);
        if (!type) return std::unexpected(std::move(type.error()));
        return add_to_module(module, "Thing", Ref::borrow(reinterpret_cast<PyObject*>(*type)));
    });
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(probe_exec)}, {0, nullptr}};
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "binding_probe", nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_binding_probe() { return PyModuleDef_Init(&kModule); }
