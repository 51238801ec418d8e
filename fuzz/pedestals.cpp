// The pedestals file: gzip, the pickle inside it and the shape of its value,
// then the subtraction from a small event made to fit (or not) the loaded
// pedestals.
//
// Byte 0: bit 0 set: the payload is a pickle that is gzip-compressed here
// (level from bits 1-3), so that mutations reach the pickle and the shape
// checks; clear: the payload is the file as stored. Bit 4: bytes after the
// gzip member, which must not change the outcome. Bytes 1-3 shape the event.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "calibration/pedestals.hpp"
#include "fuzz_input.hpp"
#include "gzip_util.hpp"

namespace {

using velkacq::DecodedEvent;
using velkacq::Pedestals;
using velkacq::fuzz::require;

bool same(const Pedestals& a, const Pedestals& b) {
    if (a.data.size() != b.data.size()) return false;
    for (std::size_t c = 0; c < a.data.size(); ++c) {
        if (a.data[c].size() != b.data[c].size()) return false;
        for (std::size_t l = 0; l < a.data[c].size(); ++l) {
            const auto& x = a.data[c][l];
            const auto& y = b.data[c][l];
            if (x.size() != y.size()) return false;
            for (std::size_t k = 0; k < x.size(); ++k)
                if (std::bit_cast<std::uint32_t>(x[k]) != std::bit_cast<std::uint32_t>(y[k])) return false;
        }
    }
    return true;
}

// Channels around the pedestal count, a few windows each, labels that mostly
// fall inside the pedestal rows, sample counts that sometimes overrun.
void subtract(const Pedestals& pedestals, std::uint8_t shape, std::uint8_t samples, std::uint8_t seed) {
    velkacq::Params params;
    params.channels = pedestals.data.size() + (shape & 3);
    if (shape & 4) params.channels = params.channels > 0 ? params.channels - 1 : 0;
    params.samples = samples & 0x0F;
    const std::size_t channels = params.channels < 64 ? static_cast<std::size_t>(params.channels) : 64;
    DecodedEvent event = velkacq::make_decoded_event(channels + ((shape >> 3) & 1));
    for (std::size_t c = 0; c < event.data.size(); ++c) {
        const std::size_t rows = c < pedestals.data.size() ? pedestals.data[c].size() : 1;
        const std::size_t windows = (seed + c) % 4;
        for (std::size_t w = 0; w < windows; ++w)
            event.window_labels[c].push_back(static_cast<std::uint16_t>((seed * 31 + c * 7 + w) % (rows + 1)));
        std::size_t values = windows * params.samples;
        if ((shape & 0x10) && values > 0) {
            if (seed & 1)
                ++values;
            else
                --values;
        }
        for (std::size_t j = 0; j < values; ++j) event.data[c].push_back(static_cast<float>(j));
    }
    (void)velkacq::subtract_pedestals(pedestals, event, params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velkacq::fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::uint8_t shape = in.byte();
    const std::uint8_t samples = in.byte();
    const std::uint8_t seed = in.byte();
    std::vector<std::uint8_t> file;
    if (mode & 1) {
        file = velkacq::fuzz::gzip_compress(in.rest(), (mode >> 1) & 7);
        if (file.empty()) return 0;
    } else {
        file.assign(in.rest().begin(), in.rest().end());
    }
    const auto loaded = velkacq::load_pedestals(file);
    if ((mode & 0x11) == 0x11) {
        // A second member, or any bytes after the first one, are never looked at.
        std::vector<std::uint8_t> longer = file;
        longer.insert(longer.end(), file.begin(), file.end());
        longer.push_back(mode);
        const auto again = velkacq::load_pedestals(longer);
        require(loaded.has_value() == again.has_value(), "bytes after the member do not change the outcome");
        if (loaded) require(same(*loaded, *again), "bytes after the member do not change the pedestals");
    }
    if (loaded) subtract(*loaded, shape, samples, seed);
    return 0;
}
