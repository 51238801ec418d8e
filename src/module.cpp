// The extension module velkacq: its definition and the exec step that fills
// its namespace.
#include "python_api/binding/module.hpp"
#include "forward_error.hpp"
#include "python_api/acquisition.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/export.hpp"
#include "python_api/fintra_ecc.hpp"
#include "python_api/module_functions.hpp"

namespace {

using velkacq::binding::Result;

using Registration = Result<void> (*)(PyObject* module);

template <PyMethodDef* (*Definition)()>
Result<void> add_function(PyObject* module) {
    PyMethodDef* definition = Definition();
    auto function = velkacq::binding::make_function(module, definition);
    if (!function) return velkacq::forward_error(function);
    return velkacq::binding::add_to_module(module, definition->ml_name, std::move(*function));
}

// The namespace in order; each entry also appends its name to __all__.
constexpr Registration kNamespace[] = {
    velkacq::python::add_acquisition_class,
    add_function<velkacq::python::list_acquisitions_definition>,
    add_function<velkacq::python::is_acquisition_definition>,
    add_function<velkacq::python::export_csv_definition>,
    add_function<velkacq::python::syndrome_definition>,
    add_function<velkacq::python::global_parity_definition>,
    add_function<velkacq::python::syndrome_to_index_definition>,
    add_function<velkacq::python::ecc_check_definition>,
    add_function<velkacq::python::ecc_correct_definition>,
};

int module_exec(PyObject* module) {
    // The types, exception types and imported callables live in cells of
    // the process, made in and for the main interpreter. The declaration
    // below keeps the module out of isolated interpreters from 3.12 on, but
    // 3.11 has none and interpreters that share the lock load it all the
    // same: they are refused here, before any cell is reached.
    if (!velkacq::binding::in_main_interpreter("velkacq")) return -1;
    return velkacq::binding::guard_status([module]() -> Result<void> {
        if (!PyModule_Check(module))
            return std::unexpected(velkacq::binding::not_an_instance(module, "module"));
        for (Registration add : kNamespace) {
            if (auto added = add(module); !added) return added;
        }
        return {};
    });
}

PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "velkacq",
    "Registers the Python bindings of the acquisition library.",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_velkacq() { return PyModuleDef_Init(&kModule); }
