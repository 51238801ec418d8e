#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Run it again after changing an input layout; the corpus is committed. Raw
events come from the test suite's encoders (tests/python/events.py), laid
out behind the header that fuzz/fuzz_input.hpp reads.
"""

import pathlib
import pickle
import shutil
import struct
import sys
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import events  # noqa: E402
from acquisitions import metadata_text  # noqa: E402

CORPUS = HERE / "corpus"

# Parser families in BoardParser order (src/parsing/board_model.hpp).
PARSERS = ["draxinv1", "wenlo16", "osmet", "brunev2", "tavelv3", "korrimv3", "tavelv3s", "hurnav1",
           "fintra96"]

# Extra keys in the order of fuzz/parser_keys.hpp, with the parsers' defaults.
KEYS = {
    "fintra96": [("num_chips", 6), ("n_chip_headers", 1), ("n_chip_footers", 3), ("n_window_headers", 1),
                 ("n_window_footers", 1), ("data_mask", 0x3FF), ("chanmask", 0xFF00), ("chan_shift", 8),
                 ("windmask", 0xFF), ("n_event_footers", 2)],
    "wenlo16": [("data_mask", 0x3FF), ("chanmask", 0xFF00), ("chan_shift", 8), ("windmask", 0xFF),
                ("n_chip_headers", 1), ("n_chip_footers", 2), ("n_window_headers", 1),
                ("n_window_footers", 1)],
    "tavelv3s": [("n_channel_headers", 1), ("n_event_headers", 3), ("n_footer_words", 1),
                 ("n_window_headers", 0), ("n_window_footers", 0), ("chanmask", 0x3FF), ("chan_shift", 8),
                 ("windmask", 0xFF), ("datamask", 0x1FFF), ("n_last_bits", 0)],
    "korrimv3": [("n_event_headers", 3), ("n_window_headers", 1), ("n_footer_words", 2), ("n_last_bits", 1),
                 ("chanmask", 0x0C00), ("chan_shift", 10), ("windmask", 0x03FE), ("datamask", 0x1FFF),
                 ("n_channel_headers", 1)],
    "tavelv3": [("databitmask", 0x1FFF), ("chanmask", 0x600), ("chan_shift", 9), ("windmask", 0x1FE),
                ("n_event_headers", 3), ("n_window_headers", 1), ("n_footers", 2), ("n_last_bits", 1)],
    "osmet": [("num_chips", 2), ("databitmask", 0xFFF), ("chanmask", 0x300), ("chan_shift", 8),
              ("windmask", 0xFF), ("chip_stop_word", 0xFFFF), ("n_chip_headers", 3), ("n_window_headers", 1)],
    "hurnav1": [("chanmask", 0x3F), ("abs_wind_mask", 0x3F), ("timing_mask", 0xFFF), ("timing_shift", 12),
                ("packet_size", 72), ("headers", 4), ("$stop_word", "FA5A")],
    "draxinv1": [("n_window_headers", 2), ("n_event_headers", 7), ("n_footer_words", 1)],
}
KEYS["brunev2"] = KEYS["tavelv3"]

FAMILY = {p: ("tavelv3" if p == "brunev2" else p) for p in PARSERS}


def gzip_bytes(data, compresslevel=9):
    """gzip without a time stamp, so that the corpus is the same on every run.
    zlib writes the header, as gzip.compress did before Python 3.13, whose
    own header puts 255 in the OS byte."""
    return zlib.compress(data, level=compresslevel, wbits=31)


def num(v):
    """A number as fuzz::Input::number reads it."""
    if v < 1 << 6:
        return bytes([v])
    if v < 1 << 14:
        return bytes([0x40 | (v >> 8), v & 0xFF])
    if v < 1 << 32:
        return b"\x80" + struct.pack("<I", v)
    return b"\xc0" + struct.pack("<Q", v)


def params(channels, windows, samples, extra=()):
    """The readout-parameter header; `extra` is [(key index, value)], a
    value being an int, or a str for a text key."""
    mask = 0
    values = b""
    for k, v in sorted(extra):
        mask |= 1 << k
        if isinstance(v, str):
            values += bytes([len(v)]) + v.encode()
        else:
            values += num(v)
    return num(channels) + num(windows) + num(samples) + struct.pack("<H", mask) + values


def defaults(family):
    """Every extra key, written explicitly with its default."""
    return list(enumerate(v for _, v in KEYS[family]))


GEOMETRIES = {
    "fintra96": [(96, 4, 2), (96, 2, 1), (12, 3, 2), (6, 1, 1)],
    "wenlo16": [(4, 4, 4), (1, 2, 1), (16, 3, 2), (2, 1, 8)],
    "tavelv3s": [(4, 4, 4), (2, 3, 1), (4, 8, 2), (1, 2, 3)],
    "korrimv3": [(4, 4, 4), (2, 3, 1), (4, 8, 2), (1, 2, 3)],
    "tavelv3": [(4, 4, 4), (2, 3, 1), (4, 8, 2), (1, 2, 3)],
    "osmet": [(4, 4, 4), (2, 3, 1), (8, 4, 2), (2, 1, 5)],
    "hurnav1": [(4, 4, 32), (1, 1, 1), (8, 2, 16), (2, 3, 4)],
    "draxinv1": [(8, 4, 4), (4, 1, 1), (12, 2, 3), (4, 3, 2)],
}


class Writer:
    def __init__(self):
        self.total = 0

    def put(self, target, name, data):
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
        self.total += len(data)


def family_events(family):
    for i, (c, w, s) in enumerate(GEOMETRIES[family]):
        yield i, (c, w, s), events.BUILDERS[family](c, w, s, seed=i)


def parser_seeds(out):
    for family in ["fintra96", "wenlo16", "tavelv3s", "korrimv3", "tavelv3", "osmet", "hurnav1", "draxinv1"]:
        target = f"parse_{family}"
        for i, (c, w, s), event in family_events(family):
            extra = defaults(family) if i % 2 else []
            body = params(c, w, s, extra) + event.raw
            if family == "tavelv3":
                out.put(target, f"tavelv3-{i}", b"\x00" + body)
                out.put(target, f"brunev2-{i}", b"\x01" + body)
            else:
                out.put(target, f"event-{i}", body)
        # Counts far beyond the event, and 64-bit extremes.
        c, w, s = GEOMETRIES[family][0]
        raw = events.BUILDERS[family](c, w, s).raw
        huge = (1 << 64) - 1
        out.put(target, "huge-counts", (b"\x00" if family == "tavelv3" else b"") + params(huge, huge, huge) + raw)
        out.put(target, "zero-counts", (b"\x00" if family == "tavelv3" else b"") + params(0, 0, 0) + raw)


def metadata_seeds(out):
    texts = {
        "minimal": metadata_text("fintra96", 96, 64, 32),
        "extra": metadata_text("osmet_brune", 4, 4, 4, extra={
            "num_chips": "2", "chanmask": "0x300", "chip_stop_word": "0xFFFF", "label": "'text'",
            "ratio": "1.5", "neg": "-4", "big": "0o17", "flag": "true", "none": "~",
            "list": "[1, 2.5, x, null]", "map": "{a: 1, b: [2, 3]}", "tagged": "!!int 7",
            "float_tag": "!!float 7", "str_tag": "!!str 12", "inf": ".inf", "lead": "007"}),
        "registers": metadata_text("korrimv3", 4, 4, 4, registers={
            "r0": "1", "r1": "!local 5", "0x10": "[1, 2]", "? [a, b]": "c", "nested": "{x: {y: z}}"}),
        "anchors": ("base: &b {k: 1}\nparams:\n  model: &m tavelv3\n  channels: &c 4\n  windows: *c\n"
                    "  samples: 0x4\n  copy: *b\n  seq: &s [*c, *c]\n  twice: [*s, *s]\nregisters: {}\n"),
        "block": ("params:\n  model: |\n    multi\n  channels: !!int |\n    8\n  windows: +8\n  samples: 0b101\n"
                  "  text: >\n    folded\n    lines\nregisters:\n  a: !!binary aGVsbG8=\n"),
        "flow": '{params: {model: "hurnav2_eval", channels: 4, windows: 4, samples: 32}, registers: {}}\n',
        "other-keys": ("comment: !whatever [1, 2]\nparams:\n  10: ten\n  model: wenlo16\n  channels: 4\n"
                       "  windows: 4\n  samples: 4\n  true: yes\nregisters:\n"),
        "unicode": "params:\n  model: \"fïntra\\u0039\\x36\"\n  channels: 96\n  windows: 1\n  samples: 1\n"
                   "  name: 'naïve ✓'\nregisters:\n  é: ü\n",
    }
    for name, text in texts.items():
        out.put("metadata", name, text.encode())


def pickles():
    data = [[[1.0, 2.0], [3.0, 4.0]], [[5, 6], [7, 8]]]
    shared_row = [0.5, 1.5, 2.5]
    shared = [[shared_row, shared_row], [shared_row]]
    objects = {
        "dict": {"data": data},
        "bytes-key": {b"data": data, "other": {"x": [1, 2]}},
        "tuple": (data, "anything"),
        "list": [data],
        "sets": {"data": [[frozenset({1.0, 2.0})], ({3, 4},)]},
        "shared": {"data": shared},
        "none": None,
        "scalars": [True, False, 0, -1, 2**63 - 1, -2**63, 2**64, -2**100, 1.5e300, float("inf"), "s\u00e9",
                    b"\x00\xff", (), [], {}, set(), frozenset()],
        "nested": {"a": {"b": {"c": [1, (2, 3), {4: 5}]}}},
        "bytearray": {"data": data, "raw": bytearray(b"\x00\xff" * 40), "again": shared_row},
    }
    for name, obj in objects.items():
        for protocol in (0, 2, 4, 5):
            yield f"{name}-p{protocol}", pickle.dumps(obj, protocol=protocol)
    yield "large-int-p1", pickle.dumps([10**40, -(10**40)], protocol=1)
    yield "long-text-p3", pickle.dumps({"data": [[list(range(200))]], "t": "x" * 300}, protocol=3)
    # FLOAT lines far longer than picklers write them, meaning the same.
    p0 = pickle.dumps({"data": data}, protocol=0)
    long_lines = p0.replace(b"F1.0\n", b"F" + b"0" * 300 + b"1." + b"0" * 700 + b"1e" + b"0" * 200 + b"0\n")
    assert pickle.loads(long_lines) == pickle.loads(p0)
    yield "long-float-lines-p0", long_lines


def pickle_seeds(out):
    for name, p in pickles():
        out.put("pickle", name, b"\x00" + p)
    out.put("pickle", "pieces-of-1", b"\x01" + pickle.dumps({"data": [[[1.0, 2.0]]]}, protocol=2))
    # Every pickle names its protocol: the default is 4 up to Python 3.13 and
    # 5 from 3.14 on, and the corpus keeps the bytes it was written with.
    out.put("pickle", "two-pickles", b"\x03" + pickle.dumps([1, 2], protocol=4) + pickle.dumps({"a": None}, protocol=4))
    out.put("pickle", "source-fails", b"\x10" + pickle.dumps([1, 2], protocol=4)[:-3])


def pedestal_seeds(out):
    for name, p in pickles():
        if name.endswith(("-p0", "-p5")) or name.startswith(("dict", "shared", "sets")):
            # Compressed here (bit 0), with a second member (bit 4) half the time.
            mode = 0x01 | (0x10 if name.endswith("p4") else 0) | (6 << 1)
            out.put("pedestals", f"pickle-{name}", bytes([mode, 0x03, 2, 5]) + p)
    stored = gzip_bytes(pickle.dumps({"data": [[[1.0, 2.0], [3.0, 4.0]]]}, protocol=4))
    out.put("pedestals", "stored-file", bytes([0x00, 0x00, 2, 1]) + stored)
    out.put("pedestals", "stored-two-members", bytes([0x00, 0x08, 2, 2]) + stored + gzip_bytes(b"junk"))
    bad_crc = bytearray(stored)
    bad_crc[-6] ^= 1
    out.put("pedestals", "stored-bad-crc", bytes([0x00, 0x00, 2, 1]) + bytes(bad_crc))
    trailing = gzip_bytes(pickle.dumps({"data": [[[1.0]]]}, protocol=4) + b"\x00")
    out.put("pedestals", "stored-trailing-byte", bytes([0x00, 0x00, 1, 1]) + trailing)


def gzip_seeds(out):
    samples = {
        "empty": gzip_bytes(b""),
        "text": gzip_bytes(b"pedestals " * 50),
        "two-members": gzip_bytes(b"first") + gzip_bytes(b"second"),
        "stored": gzip_bytes(bytes(range(256)) * 4, compresslevel=0),
        "truncated": gzip_bytes(b"abc" * 100)[:-5],
    }
    for i, (name, data) in enumerate(samples.items()):
        out.put("gzip_member", name, bytes([i % 16]) + data)


def export_parser_seed(family_index, mode_flags, geometry, raw, repeat=0, head=0, tail=0, extra=()):
    c, w, s = geometry
    return (bytes([family_index | mode_flags, 3]) + params(c, w, s, extra) + num(repeat) + num(head) + num(tail)
            + raw)


def flipping_osmet(waiting):
    """An osmet event (16 channels a chip, 12-bit labels, one-word packets)
    whose bytes 2 to 5 are channel 0's labels 1, 2000, for repeating."""
    heads = [3000 + k for k in range(waiting)]
    lists = {0: heads + [1500], 1: [0] + heads + [4000]}
    for k, head in enumerate(heads):
        lists[2 + k] = [head, 0]
    words = [0, 1, 2000]
    for chip in range(16):
        if chip:
            words.append(chip << 12)
        for channel in range(16 * chip, 16 * chip + 16):
            words += [((channel % 16) << 12) | label for label in lists.get(channel, ())]
        words.append(0xFFFF)
    return struct.pack(f">{len(words)}H", *words)


def export_seeds(out):
    for index, name in enumerate(PARSERS):
        family = FAMILY[name]
        geometry = GEOMETRIES[family][0]
        raw = events.BUILDERS[family](*geometry, seed=1).raw
        out.put("export_event", f"{name}", export_parser_seed(index, 0, geometry, raw))
        out.put("export_event", f"{name}-pedestals", export_parser_seed(index, 0x10, geometry, raw))
    # Events that repeat their middle: many windows from a few bytes.
    hurnav = events.hurnav1_event(4, 64, 8, seed=2).raw
    # Thirteen copies of the 18,944-byte event: the harness's 256 KiB.
    out.put("export_event", "hurnav1-repeated", export_parser_seed(7, 0, (4, 64, 8), hurnav, repeat=12))
    drax = events.draxinv1_event(8, 4, 4).raw
    out.put("export_event", "draxinv1-repeated",
            export_parser_seed(0, 0x10, (8, 4, 4), drax, repeat=300, tail=4))
    tav = events.tavelv3_event(4, 200, 2).raw
    out.put("export_event", "tavelv3-wide", export_parser_seed(4, 0, (4, 200, 2), tav))
    # Built events: channels, labels, windows, samples, stride, pattern.
    built = [
        ("built-small", 9, 4, 8, 8, 2, 3, bytes([1, 1, 2, 1])),
        ("built-wrapping", 9, 6, 40, 16, 1, 5, bytes([1, 3, 0x21, 1, 2])),
        ("built-timing", 9 | 0x20, 3, 10, 512, 3, 100, bytes([1, 0x41])),
        ("built-overrun", 9 | 0x40, 5, 6, 10, 2, 1, bytes([3, 1, 2, 1])),
        ("built-pedestals", 9 | 0x10, 4, 12, 12, 4, 2, bytes([2, 1, 1, 3])),
        ("built-many-channels", 9, 2048, 32, 512, 1, 37, bytes([1, 2, 3, 0x25])),
        ("built-long-lists", 9, 16, 4096, 1024, 1, 64, bytes([1])),
        # 4096 channels of 16 labels, the harness's 2^16, their starts spread
        # over the whole label range so that the lists that pass 65535 wrap
        # with heads in every word of it.
        ("built-many-wrapped", 9, 4096, 16, 65536, 1, 4099, bytes([1, 2, 3, 0x1F])),
    ]
    for name, mode, c, labels, windows, samples, stride, pattern in built:
        data = bytes([mode, 0]) + num(c) + num(labels) + num(windows) + num(samples) + num(stride) + pattern
        out.put("export_event", name, data)
    # Every count at its largest: 65536 channels, their labels cut to the
    # harness's bound, a merge that once stalled while each pass walked
    # every list.
    out.put("export_event", "merge-many-lists", b"\x49" + b"\xff" * 102 + bytes([0, 5, 6, 10, 2, 3, 1, 2, 1]))
    # Channel 0 turns from rising to wrapped and back with every label while
    # many channels wait with distinct wrapped heads, which channel 0's end
    # and channel 1 hold: the first rising list changes with every pass,
    # which once made each pass look at every waiting head again.
    # The long one fills the harness's 2^16 labels (64,000 on channel 0).
    for name, waiting, repeat in [("merge-flipping", 40, 150), ("merge-flipping-long", 250, 32000)]:
        raw = flipping_osmet(waiting)
        extra = [(0, 16), (2, 0xF000), (3, 12), (4, 0x0FFF), (6, 1), (7, 1)]
        out.put("export_event", name, export_parser_seed(2, 0, (256, 4096, 0), raw, repeat=repeat, head=2,
                                                         tail=len(raw) - 6, extra=extra))


def ecc_seeds(out):
    for blocks in range(7):
        out.put("ecc_scan", f"zeros-{blocks}", bytes([blocks, 0, 0]))
    # The zero word is intact: one bit set is a single error, two a double one.
    singles = b"".join(struct.pack("<H", 1 << b) for b in range(16))
    out.put("ecc_scan", "single-errors-1", bytes([1, 0, 0]) + singles)
    doubles = b"".join(struct.pack("<H", (1 << b) | (1 << ((b + 5) % 16))) for b in range(16))
    out.put("ecc_scan", "double-errors-2", bytes([2, 3, 0x80]) + doubles)
    out.put("ecc_scan", "short-6", bytes([6, 7, 0xC0]) + b"\x00\x00\x03\x00\x01\x00")


def main():
    if CORPUS.exists():
        shutil.rmtree(CORPUS)
    out = Writer()
    parser_seeds(out)
    metadata_seeds(out)
    pickle_seeds(out)
    pedestal_seeds(out)
    gzip_seeds(out)
    export_seeds(out)
    ecc_seeds(out)
    print(f"corpus: {out.total} bytes in {CORPUS}")


if __name__ == "__main__":
    main()
