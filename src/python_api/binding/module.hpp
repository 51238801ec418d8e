// Building a module's namespace.
#pragma once

#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

// Appends `name` to the module's __all__ (made as a new list when absent),
// then sets the attribute.
Result<void> add_to_module(PyObject* module, const char* name, Ref object);

// For the exec step of a module whose state is process-wide and so belongs
// to the main interpreter: true there; in any other interpreter false, with
// ImportError set. It makes nothing and calls no Python code, so it can come
// before anything of the module is touched.
bool in_main_interpreter(const char* module_name) noexcept;

// A built-in function bound to the module, from a definition that lives for
// the process.
Result<Ref> make_function(PyObject* module, PyMethodDef* definition);

// The fast-call-with-keywords signature.
using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// PyMethodDef keeps every function as a PyCFunction.
inline PyCFunction as_method(FastCallWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace velkacq::binding
