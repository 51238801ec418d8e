// The system's exception types and the mapping of its error kinds to Python
// errors.
#pragma once

#include "errors.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"

namespace velkacq::python {

// Each made on first call, once per process (a failure is an internal fault).
PyObject* create_metadata_error_type();
PyObject* create_parsing_error_type();
PyObject* create_export_error_type();

// These build the error without touching the interpreter, so they may run
// with the interpreter lock released; the exception is made when raised.
binding::Error acquisition_error_to_exception(AcquisitionError error);
binding::Error metadata_error_to_exception(MetadataError error);
binding::Error parsing_error_to_exception(ParsingError kind);
binding::Error export_error_to_exception(ExportError error);

}  // namespace velkacq::python
