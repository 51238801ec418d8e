// A raw event decoded by its board model's parser and handed to Python as
// the parsed-event dict.
#pragma once

#include <cstdint>
#include <vector>

#include "acquisition/metadata.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::python {

// Selects the parser by params.model. The dict holds "data", "window_labels",
// "time", "timing" and "ecc_errors", in that order. A decoding failure is
// "acquisition.ParsingError". `raw` is released before the call returns.
binding::Result<binding::Ref> parse_event_dict(const Params& params, std::vector<std::uint8_t> raw);

}  // namespace velkacq::python
