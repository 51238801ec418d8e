// Each family's <family>_params: every key sets its own field, at the width
// the format gives it, and leaves every other field at its default.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "parsing/draxinv1.hpp"
#include "parsing/fintra96.hpp"
#include "parsing/hurnav1.hpp"
#include "parsing/korrimv3.hpp"
#include "parsing/osmet.hpp"
#include "parsing/tavelv3.hpp"
#include "parsing/tavelv3s.hpp"
#include "parsing/wenlo16.hpp"
#include "raw_event_helpers.hpp"

using namespace velkacq;

namespace {

// The probe has bits set both above and below bit 16, so a field kept at 16 bits reads back as
// kProbe & 0xFFFF = 0x2345 while a 64-bit field reads back the whole value, and a wrong width
// shows up as a mismatch.
constexpr std::uint64_t kProbe = 0xABCD'0000'0001'2345;

// Describes one row of a family's table: the YAML key, a reader that widens the target member to
// uint64, and the width the member is expected to keep.
template <class P>
struct Field {
    std::string key;
    // A plain function pointer, which the capture-less lambda built by FIELD converts to; a
    // capturing lambda would not fit here.
    std::uint64_t (*get)(const P&);
    // Any value other than 16 means the full 64-bit probe must come back unchanged.
    int bits;  // 16: only the low 16 bits are kept
};

// The member is pasted in as text, so nested paths such as fields.chanmask work as well as direct
// members.
#define FIELD(P, key, member, bits)                                     \
    Field<P> {                                                          \
        key, [](const P& p) -> std::uint64_t { return p.member; }, bits \
    }

// Every read uses the same name and sizes, so two Params built here differ only in their extra
// entries and any change in the result comes from those entries.
Params with_extra(std::vector<ExtraEntry> extra) {
    return velkacq::testing::make_params("any", 4, 4, 4, std::move(extra));
}

// Checks that each listed field other than except still equals its default; passing an empty
// except checks every listed field, and why only labels the failure message.
template <class P>
void expect_unmoved(std::initializer_list<Field<P>> fields, const P& p, const P& defaults,
                    const std::string& except, const std::string& why) {
    // Fields are compared through their widened getters, so nested and direct members are checked
    // the same way.
    for (const Field<P>& other : fields) {
        if (other.key == except) continue;
        EXPECT_EQ(other.get(p), other.get(defaults)) << other.key << " moved with " << why;
    }
}

// For each key, the test sets that key alone to the probe, checks its own field at the expected
// width, checks that every other listed field kept its default, and checks that a near-miss
// spelling of the key is ignored.
template <class P>
void expect_each_key_sets_its_field(P (*read)(const Params&), std::initializer_list<Field<P>> fields) {
    // Defaults come from a read with no extra entries and are reused for every key below.
    const P defaults = read(with_extra({}));
    for (const Field<P>& field : fields) {
        // Only this one extra entry is present, so the field under test can only have changed
        // because of this key.
        const P p = read(with_extra({{field.key, YamlValue::of_uint(kProbe)}}));
        // For a 16-bit field this is 0x2345; for any other width it is kProbe itself.
        const std::uint64_t expected = field.bits == 16 ? (kProbe & 0xFFFF) : kProbe;
        EXPECT_EQ(field.get(p), expected) << field.key;
        // This fails if one key writes two fields, or if two keys are routed to the same field.
        expect_unmoved(fields, p, defaults, field.key, field.key);
        // Keys are compared byte for byte.
        const P near = read(with_extra({{field.key + " ", YamlValue::of_uint(kProbe)}}));
        // A trailing space makes the key differ, so the field must stay at its default; only this
        // field is checked here, not the others.
        EXPECT_EQ(field.get(near), field.get(defaults)) << field.key;
    }
}

// Counts are read at 64 bits, while the mask and shift fields keep only their low 16 bits.
TEST(ReadoutParams, Fintra96) {
    using P = Fintra96Params;
    expect_each_key_sets_its_field<P>(fintra96_params, {
                                                           FIELD(P, "num_chips", num_chips, 64),
                                                           FIELD(P, "n_chip_headers", n_chip_headers, 64),
                                                           FIELD(P, "n_chip_footers", n_chip_footers, 64),
                                                           FIELD(P, "n_window_headers", n_window_headers, 64),
                                                           FIELD(P, "n_window_footers", n_window_footers, 64),
                                                           FIELD(P, "data_mask", data_mask, 16),
                                                           FIELD(P, "chanmask", chanmask, 16),
                                                           FIELD(P, "chan_shift", chan_shift, 16),
                                                           FIELD(P, "windmask", windmask, 16),
                                                           FIELD(P, "n_event_footers", n_event_footers, 64),
                                                       });
}

// This family has the same mask and header fields as Fintra96 but no chip-count or event-footer
// keys.
TEST(ReadoutParams, Wenlo16) {
    using P = Wenlo16Params;
    expect_each_key_sets_its_field<P>(wenlo16_params, {
                                                          FIELD(P, "data_mask", data_mask, 16),
                                                          FIELD(P, "chanmask", chanmask, 16),
                                                          FIELD(P, "chan_shift", chan_shift, 16),
                                                          FIELD(P, "windmask", windmask, 16),
                                                          FIELD(P, "n_chip_headers", n_chip_headers, 64),
                                                          FIELD(P, "n_chip_footers", n_chip_footers, 64),
                                                          FIELD(P, "n_window_headers", n_window_headers, 64),
                                                          FIELD(P, "n_window_footers", n_window_footers, 64),
                                                      });
}

// The masks, the shift and n_last_bits sit in the nested fields member, but their keys are flat
// names, so the reader has to map each flat key into the nested struct.
TEST(ReadoutParams, Tavelv3s) {
    using P = Tavelv3sParams;
    expect_each_key_sets_its_field<P>(tavelv3s_params, {
                                                           FIELD(P, "n_channel_headers", n_channel_headers, 64),
                                                           FIELD(P, "chanmask", fields.chanmask, 16),
                                                           FIELD(P, "chan_shift", fields.chan_shift, 16),
                                                           FIELD(P, "windmask", fields.windmask, 16),
                                                           FIELD(P, "datamask", fields.datamask, 16),
                                                           FIELD(P, "n_event_headers", n_event_headers, 64),
                                                           FIELD(P, "n_footer_words", n_footer_words, 64),
                                                           FIELD(P, "n_window_headers", n_window_headers, 64),
                                                           FIELD(P, "n_window_footers", n_window_footers, 64),
                                                           FIELD(P, "n_last_bits", fields.n_last_bits, 16),
                                                       });
}

// Korrimv3 uses the same nested layout as Tavelv3s but has no n_window_footers key.
TEST(ReadoutParams, Korrimv3) {
    using P = Korrimv3Params;
    expect_each_key_sets_its_field<P>(korrimv3_params, {
                                                           FIELD(P, "n_channel_headers", n_channel_headers, 64),
                                                           FIELD(P, "chanmask", fields.chanmask, 16),
                                                           FIELD(P, "chan_shift", fields.chan_shift, 16),
                                                           FIELD(P, "windmask", fields.windmask, 16),
                                                           FIELD(P, "datamask", fields.datamask, 16),
                                                           FIELD(P, "n_event_headers", n_event_headers, 64),
                                                           FIELD(P, "n_window_headers", n_window_headers, 64),
                                                           FIELD(P, "n_footer_words", n_footer_words, 64),
                                                           FIELD(P, "n_last_bits", fields.n_last_bits, 16),
                                                       });
}

// Here the data mask key is databitmask and every field is a direct member, unlike the nested
// layout in Tavelv3s.
TEST(ReadoutParams, Tavelv3) {
    using P = Tavelv3Params;
    expect_each_key_sets_its_field<P>(tavelv3_params, {
                                                          FIELD(P, "databitmask", databitmask, 16),
                                                          FIELD(P, "chanmask", chanmask, 16),
                                                          FIELD(P, "chan_shift", chan_shift, 16),
                                                          FIELD(P, "windmask", windmask, 16),
                                                          FIELD(P, "n_event_headers", n_event_headers, 64),
                                                          FIELD(P, "n_window_headers", n_window_headers, 64),
                                                          FIELD(P, "n_footers", n_footers, 64),
                                                          FIELD(P, "n_last_bits", n_last_bits, 16),
                                                      });
}

// chip_stop_word is a 16-bit field read from an integer like the masks, unlike the text-only
// stop_word in Hurnav1.
TEST(ReadoutParams, Osmet) {
    using P = OsmetParams;
    expect_each_key_sets_its_field<P>(osmet_params, {
                                                        FIELD(P, "num_chips", num_chips, 64),
                                                        FIELD(P, "databitmask", databitmask, 16),
                                                        FIELD(P, "chanmask", chanmask, 16),
                                                        FIELD(P, "chan_shift", chan_shift, 16),
                                                        FIELD(P, "windmask", windmask, 16),
                                                        FIELD(P, "chip_stop_word", chip_stop_word, 16),
                                                        FIELD(P, "n_chip_headers", n_chip_headers, 64),
                                                        FIELD(P, "n_window_headers", n_window_headers, 64),
                                                    });
}

// The list is kept in a named variable because it is used twice: first for the per-key checks,
// then for the stop_word check below.
TEST(ReadoutParams, Hurnav1) {
    using P = Hurnav1Params;
    const std::initializer_list<Field<P>> fields = {
        FIELD(P, "chanmask", chanmask, 16),       FIELD(P, "abs_wind_mask", abs_wind_mask, 16),
        FIELD(P, "timing_mask", timing_mask, 16), FIELD(P, "timing_shift", timing_shift, 64),
        FIELD(P, "packet_size", packet_size, 64), FIELD(P, "headers", headers, 64),
    };
    expect_each_key_sets_its_field<P>(hurnav1_params, fields);

    // The stop word is read from text only (its hex rule is tested with the
    // parser); an integer leaves the default.
    const P defaults = hurnav1_params(with_extra({}));
    // A string value is the only form that sets stop_word here; the expected result is 0xABCD.
    const P text = hurnav1_params(with_extra({{"stop_word", YamlValue::of_string("1abcd")}}));
    EXPECT_EQ(text.stop_word, 0xABCD);
    // The except key is empty, so all six listed fields must stay at their defaults; stop_word is
    // not in the list and is checked on its own above.
    expect_unmoved(fields, text, defaults, "", "stop_word");
    // An integer value for stop_word is ignored and the default stays in place.
    EXPECT_EQ(hurnav1_params(with_extra({{"stop_word", YamlValue::of_uint(0x1234)}})).stop_word,
              defaults.stop_word);
}

// The three counts are all read at full 64-bit width.
TEST(ReadoutParams, Draxinv1) {
    using P = Draxinv1Params;
    expect_each_key_sets_its_field<P>(draxinv1_params, {
                                                           FIELD(P, "n_window_headers", n_window_headers, 64),
                                                           FIELD(P, "n_event_headers", n_event_headers, 64),
                                                           FIELD(P, "n_footer_words", n_footer_words, 64),
                                                       });
}

}  // namespace
