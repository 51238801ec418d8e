// The module function export_csv.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"

namespace velkacq::python {

// The whole export, run with the interpreter lock released from its first
// step to its last; the error it hands back was built without the lock.
binding::Result<void> export_csv_body(std::filesystem::path path, std::vector<std::uint64_t> indices,
                                      std::filesystem::path out_dir, bool pedestals_correction);

// The definition for the module's namespace; it lives for the process.
PyMethodDef* export_csv_definition();

}  // namespace velkacq::python
