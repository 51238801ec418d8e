/*
 * Helpers for filling a module during its exec step. add_to_module lists a name in the module's
 * __all__, creating that list on first use, and then binds the object as an attribute.
 * in_main_interpreter turns away any interpreter but the main one with ImportError. make_function
 * binds a method definition to the module under the module's name. Each failure comes back as the
 * pending Python error wrapped in a Result.
 */
#include "python_api/binding/module.hpp"

#include "forward_error.hpp"
#include "python_api/binding/convert.hpp"

namespace velkacq::binding {

Result<void> add_to_module(PyObject* module, const char* name, Ref object) {
    PyObject* names = PyModule_GetDict(module);
    if (names == nullptr) return fail_pending();
    // Held from the lookup on: the module is in sys.modules while it is
    // filled, so other code may replace __all__ meanwhile.
    auto found = dict_item(names, "__all__");
    if (!found) return forward_error(found);
    Ref all = std::move(*found);
    // A null Ref means the dict had no __all__ key. The new empty list goes into the dict first,
    // so a later call finds it and appends to it.
    if (!all) {
        auto list = checked(PyList_New(0));
        if (!list) return forward_error(list);
        if (PyDict_SetItemString(names, "__all__", list->get()) != 0) return fail_pending();
        all = std::move(*list);
    }
    // An __all__ of another type, such as a tuple, is refused rather than replaced.
    if (!PyList_Check(all.get())) return std::unexpected(not_an_instance(all.get(), "list"));
    auto name_object = checked(PyUnicode_FromString(name));
    if (!name_object) return forward_error(name_object);
    if (PyList_Append(all.get(), name_object->get()) != 0) return fail_pending();
    // PyModule_AddObjectRef takes a reference of its own, so `object` still drops its reference
    // when this returns.
    if (PyModule_AddObjectRef(module, name, object.get()) != 0) return fail_pending();
    return {};
}

bool in_main_interpreter(const char* module_name) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters", module_name);
    return false;
}

Result<Ref> make_function(PyObject* module, PyMethodDef* definition) {
    auto module_name = checked(PyModule_GetNameObject(module));
    if (!module_name) return forward_error(module_name);
    // The module name becomes the function's __module__.
    return checked(PyCFunction_NewEx(definition, module, module_name->get()));
}

}  // namespace velkacq::binding
