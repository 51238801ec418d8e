// The Python callables that the module uses, looked up once per process.
#pragma once

#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"

namespace velkacq::python {

// Each gives the callable (a borrowed reference kept for the process), or
// the error of the import or attribute lookup unchanged; a failed lookup is
// tried again by the next call.
binding::Result<PyObject*> import_yaml_safe_load();
binding::Result<PyObject*> import_gzip_decompress();
binding::Result<PyObject*> import_pickle_loads();

}  // namespace velkacq::python
