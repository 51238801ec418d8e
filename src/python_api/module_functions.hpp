// The module functions that test and list acquisition folders.
#pragma once

#include "python_api/binding/python.hpp"

namespace velkacq::python {

// Definitions for the module's namespace; they live for the process.
PyMethodDef* list_acquisitions_definition();
PyMethodDef* is_acquisition_definition();

}  // namespace velkacq::python
