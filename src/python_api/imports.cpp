/*
 * Looks up three Python callables, yaml.safe_load, gzip.decompress and pickle.loads, each through
 * its own process-wide cell that runs look_up on first use. look_up makes the module name a str,
 * imports the module, reads the attribute and releases the callable's reference, so it outlives
 * every caller. Each step's Python error is passed back unchanged.
 */
#include "python_api/imports.hpp"

#include "forward_error.hpp"
#include "python_api/binding/once.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::python {

namespace {

using binding::Ref;
using binding::Result;

// Through the interpreter's __import__, so import hooks apply.
Result<PyObject*> look_up(const char* module_name, const char* attribute) {
    auto name = binding::checked(PyUnicode_FromString(module_name));
    if (!name) return forward_error(name);
    auto module = binding::checked(PyImport_Import(name->get()));
    if (!module) return forward_error(module);
    auto callable = binding::checked(PyObject_GetAttrString(module->get(), attribute));
    if (!callable) return forward_error(callable);
    // Kept for the life of the process.
    return callable->release();
}

}  // namespace

Result<PyObject*> import_yaml_safe_load() {
    // A function-local static, so each callable has one cell for the whole process, made on the
    // first call.
    static binding::OnceCell<PyObject*> cell;
    return cell.get_or_make([] { return look_up("yaml", "safe_load"); });
}

Result<PyObject*> import_gzip_decompress() {
    static binding::OnceCell<PyObject*> cell;
    return cell.get_or_make([] { return look_up("gzip", "decompress"); });
}

Result<PyObject*> import_pickle_loads() {
    static binding::OnceCell<PyObject*> cell;
    return cell.get_or_make([] { return look_up("pickle", "loads"); });
}

}  // namespace velkacq::python
