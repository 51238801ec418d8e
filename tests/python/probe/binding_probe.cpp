// A test module that exposes the generic binding layer to pytest, so that
// its conversions, borrows, one-time cells and fault handling can be driven
// directly.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "python_api/binding/args.hpp"
#include "python_api/binding/borrow.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/module.hpp"
#include "python_api/binding/once.hpp"
#include "python_api/binding/types.hpp"

namespace {

using namespace velkacq::binding;

// For any object other than a str, PyUnicode_AsUTF8 returns null with a Python error already set,
// and the Fault is thrown on top of it. The text is copied, so the result does not depend on the
// str object.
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
    // Argument parsing runs first. A failure there or in `convert` is returned unchanged as the
    // error, and `back` runs only on a converted value, so the entries below differ only in their
    // converter and how they rebuild a Python object.
    return guard_object([&]() -> Result<Ref> {
        auto arguments = parameters.parse(args, nargs, kwnames);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto value = convert_argument(parameters.names[0], (*arguments)[0], convert);
        if (!value) return std::unexpected(std::move(value.error()));
        return back(*value);
    });
}

// Builds a list of ints from any range of unsigned values, such as a vector of uint64 or an array
// of bytes. If an int cannot be made or appended, the pending Python error becomes the result and
// the partly filled list is dropped with its Ref.
Result<Ref> list_of(const auto& values) {
    auto list = checked(PyList_New(0));
    if (!list) return list;
    for (auto value : values) {
        Ref item = Ref::steal(PyLong_FromUnsignedLongLong(value));
        if (!item || PyList_Append(list->get(), item.get()) != 0) return fail_pending();
    }
    return list;
}

// Each spec names the Python-visible function and its one argument. to_bool answers with the
// interpreter's own True or False, borrowed rather than built.
constexpr Parameters<1> kBool{"to_bool", {"flag"}};
PyObject* to_bool_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kBool, a, n, k, to_bool,
                         [](bool v) -> Result<Ref> { return Ref::borrow(v ? Py_True : Py_False); });
}

constexpr Parameters<1> kU16{"to_u16", {"data"}};
PyObject* to_u16_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kU16, a, n, k, to_u16, [](std::uint16_t v) { return checked(PyLong_FromLong(v)); });
}

constexpr Parameters<1> kU64{"to_u64", {"index"}};
PyObject* to_u64_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kU64, a, n, k, to_u64,
                         [](std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); });
}

constexpr Parameters<1> kBytes{"to_bytes", {"raw_bytes"}};
PyObject* to_bytes_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    // The converted argument holds the bytes; they are copied into a new bytes object before it
    // goes out of scope.
    return convert_entry(kBytes, a, n, k, to_bytes, [](const ByteArgument& held) {
        const auto v = held.bytes();
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                                 static_cast<Py_ssize_t>(v.size())));
    });
}

constexpr Parameters<1> kList{"to_u64_list", {"indices"}};
PyObject* to_u64_list_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return convert_entry(kList, a, n, k, to_u64_list,
                         [](const std::vector<std::uint64_t>& v) { return list_of(v); });
}

constexpr Parameters<1> kFour{"to_four_bytes", {"s"}};
PyObject* to_four_bytes_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    // The four converted bytes come back as a list of four ints.
    return convert_entry(kFour, a, n, k, to_four_bytes,
                         [](const std::array<std::uint8_t, 4>& v) { return list_of(v); });
}

constexpr Parameters<1> kPath{"to_path", {"path"}};
PyObject* to_path_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    // The path's native string is returned as bytes, so a test sees exactly the characters the
    // conversion produced.
    return convert_entry(kPath, a, n, k, to_path, [](const std::filesystem::path& p) {
        return checked(
            PyBytes_FromStringAndSize(p.native().data(), static_cast<Py_ssize_t>(p.native().size())));
    });
}

// A class of the probe, as a conversion target.
struct ThingState {};
using ThingObject = Instance<ThingState>;
// Instances carry an empty state; the class serves as the target that to_instance accepts or
// rejects.
PyObject* thing_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guard_object([&] { return ThingObject::make(type, ThingState{}); });
}
PyType_Slot kThingSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(thing_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ThingObject::dealloc)},
    {0, nullptr},
};
PyType_Spec kThingSpec = {"builtins.Thing", static_cast<int>(sizeof(ThingObject)), 0, Py_TPFLAGS_DEFAULT,
                          kThingSlots};
// Filled by probe_exec when the module is executed and read by to_thing_entry, so both use the
// same type object.
OnceCell<PyTypeObject*> thing_cell;

constexpr Parameters<1> kInstance{"to_thing", {"acq"}};
PyObject* to_thing_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    // The type is fetched before parsing so the converter can capture it. On success the argument
    // object itself is returned.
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
        // The three parsed arguments come back in positional order, so a test can see how
        // positional and keyword forms map onto the parameters.
        return checked(PyTuple_Pack(3, (*arguments)[0], (*arguments)[1], (*arguments)[2]));
    });
}

// ---- buffers ----

// The bytes of `raw_bytes` as the in-place conversion gives them, copied out
// after `callback()` has run while they were held.
constexpr Parameters<2> kHoldBytes{"hold_bytes", {"raw_bytes", "callback"}};
PyObject* hold_bytes_entry(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return guard_object([&]() -> Result<Ref> {
        auto arguments = kHoldBytes.parse(a, n, k);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        // The bytes are held before `callback` runs and read only after it returns, so anything
        // the callback does to the source while it is held shows in the copy.
        auto held = convert_argument("raw_bytes", (*arguments)[0], to_bytes);
        if (!held) return std::unexpected(std::move(held.error()));
        auto called = checked(PyObject_CallNoArgs((*arguments)[1]));
        if (!called) return called;
        const auto bytes = held->bytes();
        return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<Py_ssize_t>(bytes.size())));
    });
}

// Exporter(data, format="B", shape=None, strides=None, itemsize=1,
// poison=None, refuse=None): exports `data` with the given layout (strides in
// bytes, C order when none are given). On the release of its last export it
// overwrites its bytes with `poison`, so that a read after the release shows;
// with `refuse` (an exception type) every export fails with it. counts() is
// (exports held now, exports taken in all). SequenceExporter is the same and
// also a sequence of its bytes, each an int, whatever the layout says.
struct ExporterState {
    // A private copy of the constructor's bytes; every export points into it, and only poisoning
    // writes to it.
    std::vector<char> data;
    std::string format;
    // False when format=None was passed; views then report no format.
    bool has_format = true;
    Py_ssize_t itemsize = 1;
    // Extents in items; the strides are in bytes, as the buffer protocol counts them.
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;
    // A negative value means no poisoning on release.
    int poison = -1;
    // Exception type raised by every export attempt when set.
    Ref refuse;
    // Views held now; it rises on each successful export and falls on each release.
    Py_ssize_t exports = 0;
    // Successful exports since construction; it never falls.
    Py_ssize_t taken = 0;
};
using ExporterObject = Instance<ExporterState>;

// Appends each item as a Py_ssize_t and returns false with the Python error set if `sequence` is
// not a sequence or an item is not an int. Items appended before the failure stay in `out`.
bool sizes_of(PyObject* sequence, std::vector<Py_ssize_t>& out) {
    Ref items = Ref::steal(PySequence_Tuple(sequence));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        Py_ssize_t value = PyLong_AsSsize_t(PyTuple_GET_ITEM(items.get(), i));
        if (value == -1 && PyErr_Occurred()) return false;
        out.push_back(value);
    }
    return true;
}

PyObject* exporter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"data",     "format", "shape",  "strides",
                                  "itemsize", "poison", "refuse", nullptr};
    Py_buffer data{};
    PyObject* format = nullptr;
    PyObject* shape = Py_None;
    PyObject* strides = Py_None;
    Py_ssize_t itemsize = 1;
    PyObject* poison = Py_None;
    PyObject* refuse = Py_None;
    // "y*" takes `data` as a buffer, which must be released. The rest are optional: objects, and
    // itemsize as a Py_ssize_t.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|OOOnOO", const_cast<char**>(names), &data, &format,
                                     &shape, &strides, &itemsize, &poison, &refuse))
        return nullptr;
    ExporterState state;
    const char* bytes = static_cast<const char*>(data.buf);
    // The bytes are copied before the caller's buffer is released, so the exporter keeps no view
    // of the caller's object.
    state.data.assign(bytes, bytes + data.len);
    PyBuffer_Release(&data);
    state.itemsize = itemsize;
    // Three cases: an omitted format gives "B", format=None keeps no format at all, and any other
    // value must be a str.
    if (format == Py_None) {
        state.has_format = false;
    } else if (format != nullptr) {
        const char* text = PyUnicode_AsUTF8(format);
        if (text == nullptr) return nullptr;
        state.format = text;
    } else {
        state.format = "B";
    }
    if (shape == Py_None) {
        // The default shape is one-dimensional: the byte count divided by itemsize, e.g. 6 bytes
        // with itemsize 2 give (3,).
        state.shape.push_back(static_cast<Py_ssize_t>(state.data.size()) / itemsize);
    } else if (!sizes_of(shape, state.shape)) {
        return nullptr;
    }
    if (strides == Py_None) {
        state.strides.assign(state.shape.size(), itemsize);
        // C order: the last stride is itemsize, and each earlier one is the next stride times the
        // next extent. Shape (2, 3) with itemsize 1 gives strides (3, 1).
        for (std::size_t i = state.shape.size(); i-- > 1;)
            state.strides[i - 1] = state.strides[i] * state.shape[i];
    } else if (!sizes_of(strides, state.strides)) {
        return nullptr;
    }
    if (poison != Py_None) {
        state.poison = static_cast<int>(PyLong_AsLong(poison));
        // PyLong_AsLong returns -1 with an error set when poison is not an int or does not fit a
        // long. An explicit poison of -1 has no error set and simply leaves poisoning off.
        if (state.poison == -1 && PyErr_Occurred()) return nullptr;
    }
    if (refuse != Py_None) state.refuse = Ref::borrow(refuse);
    return guard_object([&] { return ExporterObject::make(type, std::move(state)); });
}

int exporter_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    ExporterState& state = ExporterObject::of(self)->state();
    // Refusal is checked first, so it wins over every flag check and no count moves.
    if (state.refuse) {
        PyErr_SetString(state.refuse.get(), "probe: export refused");
        return -1;
    }
    // Every view carries the shape and strides arrays, so a consumer that does not ask for strides
    // is refused with BufferError.
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES) {
        PyErr_SetString(PyExc_BufferError, "probe: exports only to readers of strides");
        return -1;
    }
    // The view holds a reference to the exporter, which PyBuffer_Release drops. It points straight
    // into state.data, which is never resized after construction.
    view->obj = Py_NewRef(self);
    view->buf = state.data.data();
    view->len = static_cast<Py_ssize_t>(state.data.size());
    view->readonly = 1;
    view->itemsize = state.itemsize;
    // The format is given only when the consumer asked for one and the exporter keeps one;
    // otherwise it is null.
    view->format = (flags & PyBUF_FORMAT) && state.has_format ? state.format.data() : nullptr;
    view->ndim = static_cast<int>(state.shape.size());
    view->shape = state.shape.data();
    view->strides = state.strides.data();
    view->suboffsets = nullptr;
    view->internal = nullptr;
    // Both counts move only after every check has passed, so refused exports leave counts()
    // unchanged.
    ++state.exports;
    ++state.taken;
    return 0;
}

void exporter_releasebuffer(PyObject* self, Py_buffer*) {
    ExporterState& state = ExporterObject::of(self)->state();
    // Poisoning happens only when the last view goes. For example, two exports and one release
    // leave the bytes intact, and memset writes the low byte of `poison`.
    if (--state.exports == 0 && state.poison >= 0)
        std::memset(state.data.data(), state.poison, state.data.size());
}

PyObject* exporter_counts(PyObject* self, PyObject*) {
    const ExporterState& state = ExporterObject::of(self)->state();
    // Returns (exports held now, exports taken in all).
    return Py_BuildValue("(nn)", state.exports, state.taken);
}

Py_ssize_t exporter_length(PyObject* self) {
    return static_cast<Py_ssize_t>(ExporterObject::of(self)->state().data.size());
}

PyObject* exporter_item(PyObject* self, Py_ssize_t i) {
    const ExporterState& state = ExporterObject::of(self)->state();
    if (i < 0 || i >= static_cast<Py_ssize_t>(state.data.size())) {
        PyErr_SetString(PyExc_IndexError, "probe: index out of range");
        return nullptr;
    }
    // The byte is read as unsigned char, so 0xFF comes back as 255 rather than -1, whatever format
    // or shape the exports declare.
    return PyLong_FromLong(static_cast<unsigned char>(state.data[static_cast<std::size_t>(i)]));
}

PyMethodDef kExporterMethods[] = {{"counts", exporter_counts, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
// The slots both exporter types share. SequenceExporter appends the sequence slots after them.
#define EXPORTER_SLOTS                                                                                        \
    {Py_tp_new, reinterpret_cast<void*>(exporter_new)},                                                       \
        {Py_tp_dealloc, reinterpret_cast<void*>(ExporterObject::dealloc)}, {Py_tp_methods, kExporterMethods}, \
        {Py_bf_getbuffer, reinterpret_cast<void*>(exporter_getbuffer)}, {                                     \
        Py_bf_releasebuffer, reinterpret_cast<void*>(exporter_releasebuffer)                                  \
    }
PyType_Slot kExporterSlots[] = {EXPORTER_SLOTS, {0, nullptr}};
PyType_Slot kSequenceExporterSlots[] = {
    EXPORTER_SLOTS,
    {Py_sq_length, reinterpret_cast<void*>(exporter_length)},
    {Py_sq_item, reinterpret_cast<void*>(exporter_item)},
    {0, nullptr},
};
PyType_Spec kExporterSpec = {"binding_probe.Exporter", static_cast<int>(sizeof(ExporterObject)), 0,
                             Py_TPFLAGS_DEFAULT, kExporterSlots};
PyType_Spec kSequenceExporterSpec = {"binding_probe.SequenceExporter", static_cast<int>(sizeof(ExporterObject)),
                                     0, Py_TPFLAGS_DEFAULT, kSequenceExporterSlots};

// HookedBytearray: a bytearray whose exports are counted, and whose release
// calls the hook set by set_release_hook with the object first, while the
// export is still held.
// Not a Ref: it is never released at the exit, after the interpreter is gone.
PyObject* release_hook = nullptr;
// Counts since the last set_release_hook, which resets both.
Py_ssize_t hooked_taken = 0;
Py_ssize_t hooked_released = 0;

int hooked_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    // Delegates to bytearray's own export and counts only the exports it grants.
    int done = PyByteArray_Type.tp_as_buffer->bf_getbuffer(self, view, flags);
    if (done == 0) ++hooked_taken;
    return done;
}

void hooked_releasebuffer(PyObject* self, Py_buffer* view) {
    // Counted for every release, with or without a hook.
    ++hooked_released;
    if (release_hook) {
#if PY_VERSION_HEX >= 0x030C0000
        // Any exception pending at release is set aside so the hook runs with no error set, then
        // put back. An error raised by the hook is reported as unraisable instead of replacing it.
        PyObject* pending = PyErr_GetRaisedException();
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
#endif
        Ref result = Ref::steal(PyObject_CallOneArg(release_hook, self));
        if (!result) PyErr_WriteUnraisable(release_hook);
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(pending);
#else
        PyErr_Restore(type, value, traceback);
#endif
    }
    // bytearray's release runs after the hook, so the hook sees the object while bytearray still
    // counts the export.
    PyByteArray_Type.tp_as_buffer->bf_releasebuffer(self, view);
}

void hooked_dealloc(PyObject* self) {
    // The type is read before the base dealloc frees `self`. The DECREF then drops the reference
    // that each heap-type instance holds on its type, which bytearray's dealloc does not drop.
    PyTypeObject* type = Py_TYPE(self);
    PyByteArray_Type.tp_dealloc(self);
    Py_DECREF(type);
}

PyType_Slot kHookedSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(hooked_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(hooked_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(hooked_releasebuffer)},
    {0, nullptr},
};
// Basic size 0 inherits bytearray's layout; probe_exec supplies bytearray as the base.
PyType_Spec kHookedSpec = {"binding_probe.HookedBytearray", 0, 0, Py_TPFLAGS_DEFAULT, kHookedSlots};

PyObject* set_release_hook(PyObject*, PyObject* hook) {
    // Py_XSETREF drops the previous hook after storing the new one; None clears it.
    Py_XSETREF(release_hook, hook == Py_None ? nullptr : Py_NewRef(hook));
    hooked_taken = hooked_released = 0;
    Py_RETURN_NONE;
}

PyObject* hooked_counts(PyObject*, PyObject*) { return Py_BuildValue("(nn)", hooked_taken, hooked_released); }

// pair(args, kwargs): parses `args` (a tuple) and `kwargs` (a dict, or None)
// as the tuple-and-dict form of the parameters (first, then), calls then()
// and returns first, which must still be alive whatever then() did.
constexpr Parameters<2> kPair{"pair", {"first", "then"}};
PyObject* pair(PyObject*, PyObject* args) {
    PyObject* tuple = nullptr;
    PyObject* dict = nullptr;
    // "O!O" requires the first argument to be a tuple; the second may be any object, and None
    // stands for no keywords.
    if (!PyArg_ParseTuple(args, "O!O", &PyTuple_Type, &tuple, &dict)) return nullptr;
    return guard_object([&]() -> Result<Ref> {
        auto arguments = kPair.parse_tuple(tuple, dict == Py_None ? nullptr : dict);
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        auto called = checked(PyObject_CallNoArgs((*arguments)[1]));
        if (!called) return called;
        // `first` is returned only after then() has run, so a test can drop its own reference
        // inside then() and still check the result.
        return Ref::borrow((*arguments)[0]);
    });
}

// ---- faults ----

PyObject* throw_fault(PyObject*, PyObject* text) {
    // These raise a Fault, a standard exception and an int inside guard_object, so tests can see
    // what guard_object makes of each kind.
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
    // Any result other than -1 with an error set aborts the interpreter. Returning null then
    // raises the error the guard left.
    if (length != -1 || !PyErr_Occurred()) Py_FatalError("probe: length guard");
    return nullptr;
}

// ---- borrows ----

BorrowFlag flag;

PyObject* take_shared(PyObject*, PyObject*) {
    return guard_object([]() -> Result<Ref> {
        // Every borrow entry shares this one `flag`. The borrow ends when the lambda returns, so
        // the call only reports whether it could be taken at that moment.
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
    // The borrow stays held while `callable` runs, so nested calls to the take entries meet it. It
    // is dropped when the lambda returns, on success and on failure alike.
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
        // The result of take_sure is not checked, and the borrow ends at once.
        auto borrow = SharedBorrow::take_sure(flag);
        return Ref::borrow(Py_None);
    });
}

// ---- one-time cell ----

OnceCell<PyObject*> cell;

// The cell's value, made by calling `maker` when the cell is empty.
PyObject* once(PyObject*, PyObject* maker) {
    return guard_object([maker]() -> Result<Ref> {
        // `maker` runs only while the cell is empty; a maker that fails leaves its Python error as
        // the result.
        auto value = cell.get_or_make([maker]() -> Result<PyObject*> {
            auto made = checked(PyObject_CallNoArgs(maker));
            if (!made) return std::unexpected(std::move(made.error()));
            // release() hands the new reference to the cell, and callers receive it borrowed.
            return made->release();
        });
        if (!value) return std::unexpected(std::move(value.error()));
        return Ref::borrow(*value);
    });
}

// The "--" line in the docstring of "three" gives it a text signature for introspection.
PyMethodDef kMethods[] = {
    {"to_bool", as_method(to_bool_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u16", as_method(to_u16_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u64", as_method(to_u64_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_bytes", as_method(to_bytes_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_u64_list", as_method(to_u64_list_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_four_bytes", as_method(to_four_bytes_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_path", as_method(to_path_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"to_thing", as_method(to_thing_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"three", as_method(three_entry), METH_FASTCALL | METH_KEYWORDS, "three(first, second, third)\n--\n\n"},
    {"pair", pair, METH_VARARGS, nullptr},
    {"hold_bytes", as_method(hold_bytes_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"set_release_hook", set_release_hook, METH_O, nullptr},
    {"hooked_counts", hooked_counts, METH_NOARGS, nullptr},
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
        // Thing is made through thing_cell, so to_thing_entry later finds this same type.
        auto type = type_once(thing_cell, kThingSpec);
        if (!type) return std::unexpected(std::move(type.error()));
        auto added = add_to_module(module, "Thing", Ref::borrow(reinterpret_cast<PyObject*>(*type)));
        if (!added) return added;
        // Any failure returns at once, leaving the types after it off the module.
        auto exporter = checked(PyType_FromSpec(&kExporterSpec));
        if (!exporter) return std::unexpected(std::move(exporter.error()));
        added = add_to_module(module, "Exporter", std::move(*exporter));
        if (!added) return added;
        auto sequence_exporter = checked(PyType_FromSpec(&kSequenceExporterSpec));
        if (!sequence_exporter) return std::unexpected(std::move(sequence_exporter.error()));
        added = add_to_module(module, "SequenceExporter", std::move(*sequence_exporter));
        if (!added) return added;
        auto hooked =
            checked(PyType_FromSpecWithBases(&kHookedSpec, reinterpret_cast<PyObject*>(&PyByteArray_Type)));
        if (!hooked) return std::unexpected(std::move(hooked.error()));
        return add_to_module(module, "HookedBytearray", std::move(*hooked));
    });
}

// Multi-phase initialisation with no per-module state (size 0); probe_exec adds the types when the
// module is executed.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(probe_exec)}, {0, nullptr}};
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "binding_probe", nullptr, 0, kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_binding_probe() { return PyModuleDef_Init(&kModule); }
