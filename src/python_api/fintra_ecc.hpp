// The word-code functions of the module: one word or syndrome at a time,
// and the check and correction of a whole raw fintra96 event.
#pragma once

#include "python_api/binding/python.hpp"

namespace velkacq::python {

// Definitions for the module's namespace; they live for the process.
PyMethodDef* syndrome_definition();
PyMethodDef* global_parity_definition();
PyMethodDef* syndrome_to_index_definition();
PyMethodDef* ecc_check_definition();
PyMethodDef* ecc_correct_definition();

}  // namespace velkacq::python
