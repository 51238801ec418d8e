/*
 * Writes the CSV header that names each listed channel's columns, and instantiates it for every
 * record type to satisfy the extern declarations in the header.
 */
#include "export/csv.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "export/rows.hpp"

namespace velkacq {

namespace {

std::string column_name(std::string_view prefix, std::size_t channel) {
    char digits[24];
    // The 24-byte buffer holds any 64-bit value's decimal digits, so prefix "data_ch" and channel
    // 12 give "data_ch12".
    const auto end = std::to_chars(digits, digits + sizeof digits, channel).ptr;
    std::string name(prefix);
    name.append(digits, end);
    return name;
}

}  // namespace

template <class Record>
std::expected<void, ExportError> write_header(CsvWriter& writer, std::span<const Record>,
                                              std::span<const std::size_t> channel_list) {
    constexpr bool kTiming = RecordTraits<Record>::kTiming;
    std::vector<std::string> names{"acq_num", "evt_num"};
    // Two fixed columns plus three or four per channel, so five channels with timing reserve 22
    // names.
    names.reserve(2 + channel_list.size() * (kTiming ? 4 : 3));
    for (std::size_t c : channel_list) {
        names.push_back(column_name("windnum_ch", c));
        names.push_back(column_name("data_ch", c));
        names.push_back(column_name("time_ch", c));
        if constexpr (kTiming) names.push_back(column_name("timing_ch", c));
    }
    // The views point into `names`, which must outlive the write_record call; the unnamed events
    // span serves only to pick Record.
    const std::vector<std::string_view> fields(names.begin(), names.end());
    if (auto written = writer.write_record(fields); !written)
        return std::unexpected(ExportError::csv(std::move(written.error())));
    return {};
}

#define VELKACQ_CSV_TEMPLATES(Record)                                                           \
    template std::expected<void, ExportError> write_header(CsvWriter&, std::span<const Record>, \
                                                           std::span<const std::size_t>);
VELKACQ_DECLARE_FOR_EACH_RECORD(VELKACQ_CSV_TEMPLATES);
#undef VELKACQ_CSV_TEMPLATES

}  // namespace velkacq
