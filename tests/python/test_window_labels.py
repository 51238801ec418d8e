"""Window labels end to end: windows of no samples keep their labels, and the
export lays an event's rows along the merged window order."""

import csv
import io
import random
import struct

import pytest

import velkacq
from conftest import make_acquisition, metadata_text


def le(words):
    return struct.pack(f"<{len(words)}H", *words)


def be(words):
    return struct.pack(f">{len(words)}H", *words)


# ---- windows of no samples --------------------------------------------------

def fintra96_event(chip_blocks):
    """Chip packets (chip id, [block headers]) of header and footer words
    only, with the default layout."""
    out = b""
    for chip, headers in chip_blocks:
        out += bytes([chip]) + b"".join(le([h, 0x5A5A]) for h in headers) + b"\xa5" * 3
    return out + b"\xa5\xa5"


def wenlo16_event(headers):
    return b"\xc3" + b"".join(le([h, 0x5A5A]) for h in headers) + b"\xee\xee"


def cycle(first, windows):
    return [(first + i) % windows for i in range(windows)]


SAMPLES_ZERO = [
    # six chips of one block each: 48 labels in a 50-byte event
    pytest.param("fintra96", 9, 8, fintra96_event([(k, [0x0000]) for k in range(6)]),
                 {k: cycle(0, 8) for k in range(6)}, id="fintra96-six-chips"),
    pytest.param("fintra96", 96, 1000, fintra96_event([(0, [c << 8 | 7 for c in range(16)])]),
                 {c: cycle(7, 1000) for c in range(16)}, id="fintra96-1000-windows"),
    pytest.param("wenlo16", 4, 4, wenlo16_event([c << 8 | c for c in range(4)]),
                 {c: cycle(c, 4) for c in range(4)}, id="wenlo16-four-channels"),
    pytest.param("wenlo16", 2, 65535, wenlo16_event([0x0000, 0x0100]),
                 {0: cycle(0, 65535), 1: cycle(0, 65535)}, id="wenlo16-65535-windows"),
]


@pytest.mark.parametrize("model, channels, windows, event, labels", SAMPLES_ZERO)
def test_windows_of_no_samples_keep_their_labels(tmp_path, model, channels, windows, event, labels):
    path = make_acquisition(tmp_path, metadata=metadata_text(model, channels, windows, 0), chunks=[[event]])
    parsed = velkacq.Acquisition(path)[0]
    width = 96 if model == "fintra96" else channels
    assert parsed["window_labels"] == [labels.get(c, []) for c in range(width)]
    assert parsed["data"] == [[] for _ in range(width)]
    assert parsed["time"] == [[] for _ in range(width)]


@pytest.mark.parametrize("model, channels, event", [
    # 32 blocks of 65535 labels: beyond both the words and 2^20
    ("fintra96", 96, fintra96_event([(0, [c << 8 for c in range(16)])] * 2)),
    ("wenlo16", 17, wenlo16_event([c << 8 for c in range(17)])),
])
def test_labels_beyond_the_bound_are_refused(tmp_path, model, channels, event):
    path = make_acquisition(tmp_path, metadata=metadata_text(model, channels, 65535, 0), chunks=[[event]])
    with pytest.raises(Exception) as caught:
        velkacq.Acquisition(path)[0]
    assert type(caught.value).__qualname__ == "ParsingError"
    assert caught.value.args == ("Failed to parse event: unexpected length of data",)


# ---- rows along the merged window order ---------------------------------------

def merged_order(lists):
    """The window-order merge, step by step."""
    work = [list(l) for l in lists if l]
    order = []
    while work:
        wrapped = [l[0] for l in work if l[-1] < l[0]]
        rising = next((l for l in work if l[0] < l[-1]), None)
        candidates = [w for w in wrapped if rising is not None and w not in rising]
        if not candidates:
            candidates = [l[0] for l in work]
        h = min(candidates)
        if not order or order[-1] != h:
            order.append(h)
        work = [l[1:] if l[0] == h else l for l in work]
        work = [l for l in work if l]
    return order


def osmet_event(packets, samples):
    """One chip packet (chip 0) of (channel field, label) window packets."""
    words = [0x0000, 0x0000, 0x0000]
    for field, label in packets:
        words.append(field << 8 | label)
        words.extend([field * 16 + 1] * samples)
    return be(words + [0xFFFF])


def label_lists(rng, shape):
    if shape == "wraps":
        windows = rng.randrange(2, 12)
        return [[(s + i) % windows for i in range(rng.randrange(0, 2 * windows))]
                for s in (rng.randrange(windows) for _ in range(4))]
    if shape == "few":
        return [[rng.randrange(3) for _ in range(rng.randrange(0, 20))] for _ in range(4)]
    if shape == "rising-and-repeated":
        top = rng.randrange(5, 60)
        return [[0] + sorted(rng.randrange(1, top) for _ in range(rng.randrange(1, 60))) + [top],
                [top // 2] * rng.randrange(1, 60) + [0],
                [rng.randrange(top)] * rng.randrange(0, 3),
                []]
    return [[rng.randrange(256) for _ in range(rng.randrange(0, 15))] for _ in range(4)]


@pytest.mark.parametrize("shape", ["wraps", "few", "rising-and-repeated", "any"])
def test_rows_follow_the_merged_window_order(tmp_path, capfd, shape):
    rng = random.Random(shape)
    samples = 2
    events, lists_of_event = [], []
    for _ in range(25):
        lists = label_lists(rng, shape)
        packets = [(c, label) for c, labels in enumerate(lists) for label in labels]
        # interleave the channels' packets, keeping each channel's own order
        queues = [[p for p in packets if p[0] == c] for c in range(4)]
        mixed = []
        while any(queues):
            q = rng.choice([q for q in queues if q])
            mixed.append(q.pop(0))
        events.append(osmet_event(mixed, samples))
        lists_of_event.append(lists)
    meta = metadata_text("osmet_brune", 4, 256, samples, extra={"num_chips": 1})
    path = make_acquisition(tmp_path, metadata=meta, chunks=[events])
    out = tmp_path / "out"
    out.mkdir()
    capfd.readouterr()
    velkacq.export_csv(velkacq.Acquisition(path), list(range(len(events))), str(out), False)
    bad_lines = capfd.readouterr().out.splitlines()

    (document,) = out.iterdir()
    rows = list(csv.reader(io.StringIO(document.read_text())))
    header, rows = rows[0], rows[1:]
    channels = [int(name[len("windnum_ch"):]) for name in header if name.startswith("windnum_ch")]
    expected_bad = []
    for n, lists in enumerate(lists_of_event):
        order = merged_order(lists)
        mine = [r for r in rows if r[1] == str(n)]
        assert len(mine) == len(order) * samples, (n, lists)
        for k, c in enumerate(channels):
            labels = lists[c]
            cells = [r[2 + 3 * k] for r in mine]
            if not labels:  # nor data: the cells stay empty, silently
                assert all(cell == "" for cell in cells), (n, c, lists)
                continue
            start = order.index(labels[0]) * samples
            if start + len(labels) * samples > len(mine):
                expected_bad.append(f"Bad channel {c} at Event {n}")
                assert all(cell == "" for cell in cells), (n, c, lists)
                continue
            filled = [i for i, cell in enumerate(cells) if cell != ""]
            assert filled == list(range(start, start + len(labels) * samples)), (n, c, lists)
            assert [int(cells[start + i * samples]) for i in range(len(labels))] == labels
    assert bad_lines == expected_bad
