// The class Acquisition: one acquisition folder seen from Python.
#pragma once

#include <filesystem>

#include "acquisition/metadata.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"
#include "python_api/binding/types.hpp"

namespace velkacq::python {

// Fixed when the object is made; nothing changes it afterwards.
struct AcquisitionState {
    std::filesystem::path path;  // exactly as the caller gave it
    Params params;
    binding::Ref metadata;  // what yaml.safe_load made of metadata.yml

    // Same path and Params, the same metadata object.
    AcquisitionState copy() const { return {path, params, metadata.copy()}; }
};

using AcquisitionObject = binding::Instance<AcquisitionState>;

// Tests the folder, reads metadata.yml as text for yaml.safe_load and again
// into Metadata. The interpreter's error indicator is clear afterwards.
binding::Result<AcquisitionState> open_acquisition(std::filesystem::path path);

// The type, made on first call. For module initialisation.
binding::Result<PyTypeObject*> acquisition_type_object();
// The same for entries; a failure to make it is a fault.
PyTypeObject* acquisition_type();

// A new Acquisition that takes over `state`.
binding::Result<binding::Ref> new_acquisition(AcquisitionState state);

// The conversion target "Acquisition".
binding::Result<AcquisitionObject*> to_acquisition(PyObject* object);

// Adds the class to the module as "Acquisition".
binding::Result<void> add_acquisition_class(PyObject* module);

}  // namespace velkacq::python
