/*
 * Builds Python type objects once per process through OnceCell: heap class types from a
 * PyType_Spec, and exception classes derived from Exception. type_once hands failure back as a
 * Result. The other two turn failure into a thrown Fault, after reporting or reading the Python
 * error.
 */
#include "python_api/binding/types.hpp"

namespace velkacq::binding {

Result<PyTypeObject*> type_once(OnceCell<PyTypeObject*>& cell, PyType_Spec& spec) {
    return cell.get_or_make([&spec]() -> Result<PyTypeObject*> {
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) return fail_pending();
        // The cell keeps this new reference for the rest of the process.
        return reinterpret_cast<PyTypeObject*>(type);
    });
}

PyTypeObject* required_type_once(OnceCell<PyTypeObject*>& cell, PyType_Spec& spec, const char* class_name) {
    auto type = type_once(cell, spec);
    if (type) return *type;
    // raise makes the error pending again, so PyErr_WriteUnraisable can report it before the Fault
    // is thrown.
    std::move(type.error()).raise();
    PyErr_WriteUnraisable(nullptr);
    throw Fault(std::string("failed to create type object for ") + class_name);
}

PyObject* exception_type_once(OnceCell<PyObject*>& cell, const char* qualified_name) {
    auto type = cell.get_or_make([qualified_name]() -> Result<PyObject*> {
        PyObject* made = PyErr_NewException(qualified_name, PyExc_Exception, nullptr);
        if (made == nullptr) return fail_pending();
        return made;
    });
    if (type) return *type;
    std::string why = type.error().message_text();
    throw Fault(concat({"Failed to initialize new exception type.", why.empty() ? "" : " ", why}));
}

}  // namespace velkacq::binding
