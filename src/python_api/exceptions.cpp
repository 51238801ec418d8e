/*
 * Maps the system's error kinds to binding::Error values and owns the three exception classes this
 * module raises itself. The custom kinds name a create_..._error_type function rather than a type
 * object, so the class is looked up or built only when the error is raised, once per process
 * through a static cell. Each message gets a fixed prefix naming the failed step.
 */
#include "python_api/exceptions.hpp"

#include <string>

#include "python_api/binding/once.hpp"
#include "python_api/binding/types.hpp"

namespace velkacq::python {

using binding::Error;

PyObject* create_metadata_error_type() {
    // A function-local static, so the cell is constructed on the first call under the language's
    // thread-safe static initialisation, and every caller shares it.
    static binding::OnceCell<PyObject*> cell;
    return binding::exception_type_once(cell, "acquisition.MetadataError");
}

PyObject* create_parsing_error_type() {
    static binding::OnceCell<PyObject*> cell;
    return binding::exception_type_once(cell, "acquisition.ParsingError");
}

PyObject* create_export_error_type() {
    static binding::OnceCell<PyObject*> cell;
    return binding::exception_type_once(cell, "acquisition.ExportError");
}

Error acquisition_error_to_exception(AcquisitionError error) {
    switch (error.kind) {
        case AcquisitionErrorKind::InvalidPath:
            // Each known kind picks a built-in class, for example InvalidPath becomes
            // FileNotFoundError, and keeps the error's own message.
            return Error(binding::exc::file_not_found_error, error.message());
        case AcquisitionErrorKind::ReadFailed: return Error(binding::exc::os_error, error.message());
        case AcquisitionErrorKind::IndexOutOfBounds: return Error(binding::exc::index_error, error.message());
        case AcquisitionErrorKind::NoSuchMiscData: return Error(binding::exc::value_error, error.message());
    }
    // Reached only when kind holds a value outside the four cases; it falls back to OSError.
    return Error(binding::exc::os_error, error.message());
}

Error metadata_error_to_exception(MetadataError error) {
    return Error(create_metadata_error_type,
                 binding::concat({"Could not process metadata: ", error.message()}));
}

Error parsing_error_to_exception(ParsingError kind) {
    // The message is the prefix followed by message(kind), the text for that parsing failure.
    return Error(create_parsing_error_type, binding::concat({"Failed to parse event: ", message(kind)}));
}

Error export_error_to_exception(ExportError error) {
    return Error(create_export_error_type, binding::concat({"Could not export: ", error.message()}));
}

}  // namespace velkacq::python
