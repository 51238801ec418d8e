"""export_csv end to end: files, chunking, pedestals, errors, argument
conversion and the interpreter lock."""

import gzip
import os
import pickle
import struct
import sys
import threading
import time

import pytest

import velkacq
from conftest import gzip_pickle, make_acquisition, metadata_text, raises_exactly, run_python

EMPTY_DOCUMENT = "acq_num,evt_num\n"
TWO_CHANNEL_HEADER = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"


# ---- event builders ---------------------------------------------------------

def le(*words):
    return b"".join(struct.pack("<H", w & 0xFFFF) for w in words)


def be(*words):
    return b"".join(struct.pack(">H", w & 0xFFFF) for w in words)


def wenlo16_event(blocks):
    """Default layout: a start byte, then per block a header (channel, first
    window 0), the samples stored inverted and a footer word, then 2 bytes."""
    body = b"".join(le(channel << 8, *(~v for v in values), 0xFF5A) for channel, values in blocks)
    return b"\xc3" + body + b"\xee\xee"


def numbered_event(k):
    """Two channels, two windows of two samples: 4k .. 4k+3 on channel 0,
    500 + 4k .. on channel 1."""
    return wenlo16_event([(0, [4 * k + r for r in range(4)]), (1, [500 + 4 * k + r for r in range(4)])])


def numbered_rows(k, n):
    return "".join(f"0,{n},{r // 2},{4 * k + r},{r},{r // 2},{500 + 4 * k + r},{r}\n" for r in range(4))


def numbered_document(events):
    return TWO_CHANNEL_HEADER + "".join(numbered_rows(k, n) for n, k in enumerate(events))


def fintra96_event(chip, windows, samples, value_of):
    """One chip packet of 16 blocks (channels 16*chip + j, first window 0),
    then the event footer; sample s of channel j is value_of(j, s)."""
    packet = bytes([chip])
    for j in range(16):
        packet += le(j << 8, *(~value_of(j, s) for s in range(windows * samples)), 0x5A5A)
    return packet + b"\xa5" * 3 + b"\xa5\xa5"


def hurnav1_packet(channel, timing, label, samples):
    return be(channel, timing >> 12, timing & 0xFFF, label, *samples, 0xFA5A)


def draxin_event(base, label):
    """One chunk of four windows of four samples (channels 4*base + offset),
    then the two-word tail."""
    words = [base] + [0xEEEE] * 6
    for offset in range(4):
        words += [label, offset] + [10 * (offset + 1) + s for s in range(4)]
    words += [0xDDDD] * 2
    return be(*words) + be(0xBBBB, 0xBBBB)


WENLO16_METADATA = metadata_text(model="wenlo16", channels=2, windows=2, samples=2)


def run7(tmp_path, metadata=WENLO16_METADATA, **kwargs):
    """run7: events 0 .. 2 in chunk 0, 3 and 4 in chunk 1."""
    chunks = [[numbered_event(0), numbered_event(1), numbered_event(2)], [numbered_event(3), numbered_event(4)]]
    return make_acquisition(tmp_path, name="run7", metadata=metadata, chunks=chunks, **kwargs)


@pytest.fixture
def out(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


def chunk_file(out, n, name="run7"):
    return out / f"{name} (chunk {n}).csv"


def read(path):
    return path.read_bytes().decode("ascii")


def files(folder):
    return sorted(os.listdir(folder))


# ---- files and chunking -----------------------------------------------------

@pytest.mark.parametrize("count, sizes", [(1000, [1000]), (1001, [1000, 1]), (2500, [1000, 1000, 500])])
def test_file_names_and_chunking(tmp_path, out, count, sizes):
    acq = velkacq.Acquisition(run7(tmp_path))
    indices = [i % 5 for i in range(count)]
    assert velkacq.export_csv(acq, indices, out, False) is None
    assert files(out) == sorted(f"run7 (chunk {n}).csv" for n in range(len(sizes)))
    start = 0
    for n, size in enumerate(sizes):
        assert read(chunk_file(out, n)) == numbered_document(indices[start:start + size])
        start += size


def test_existing_longer_file_is_replaced_whole(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    chunk_file(out, 0).write_text("x" * 100000)
    velkacq.export_csv(acq, [3], out, False)
    assert read(chunk_file(out, 0)) == numbered_document([3])


def test_duplicates_and_order(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    velkacq.export_csv(acq, (4, 0, 4, 4, 1), out, False)
    assert read(chunk_file(out, 0)) == numbered_document([4, 0, 4, 4, 1])


def test_every_index_beyond_the_data(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    velkacq.export_csv(acq, [5, 6, 2**64 - 1] * 400, out, False)
    assert files(out) == ["run7 (chunk 0).csv", "run7 (chunk 1).csv"]
    assert read(chunk_file(out, 0)) == EMPTY_DOCUMENT
    assert read(chunk_file(out, 1)) == EMPTY_DOCUMENT


def test_failing_events_are_skipped_without_gaps(tmp_path, out):
    bad_channel = bytearray(numbered_event(2))
    bad_channel[14] = 7  # second block names channel 7
    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA,
                              chunks=[[numbered_event(0), numbered_event(1)[:-1], bytes(bad_channel), b"",
                                       numbered_event(4)]])
    velkacq.export_csv(velkacq.Acquisition(folder), [0, 1, 2, 3, 99, 4], out, False)
    assert read(chunk_file(out, 0)) == numbered_document([0, 4])


def test_empty_indices_make_no_file(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    assert velkacq.export_csv(acq, [], out, True) is None
    assert files(out) == []


@pytest.mark.parametrize("damage, message", [
    (lambda folder: (folder / "metadata.yml").write_text("params: [unclosed\n"), "failed to serialized"),
    (lambda folder: (folder / "metadata.yml").write_text("params:\n  model: 3\nregisters:\n"),
     "failed to serialized"),
    (lambda folder: (folder / "metadata.yml").unlink(), "invalid metadata format"),
    (lambda folder: (folder / "metadata.yml").write_bytes(b"\xff\xfe"), "invalid metadata format"),
])
@pytest.mark.parametrize("indices", [[], [0, 1]])
def test_metadata_read_at_export(tmp_path, out, damage, message, indices):
    folder = run7(tmp_path)
    acq = velkacq.Acquisition(folder)
    damage(folder)
    with pytest.raises(Exception) as caught:
        velkacq.export_csv(acq, indices, out, False)
    error = caught.value
    assert (type(error).__module__, type(error).__name__) == ("acquisition", "MetadataError")
    assert error.args == ("Could not process metadata: " + message,)
    assert files(out) == []


def test_the_export_reads_the_metadata_afresh(tmp_path, out):
    folder = run7(tmp_path)
    acq = velkacq.Acquisition(folder)
    (folder / "metadata.yml").write_text(metadata_text(model="wenlo16", channels=1, windows=4, samples=1))
    # Every event now has the wrong length for the new geometry.
    velkacq.export_csv(acq, [0, 1], out, False)
    assert read(chunk_file(out, 0)) == EMPTY_DOCUMENT


# ---- pedestals --------------------------------------------------------------

def pedestals(value, channels=2, labels=2, samples=2):
    return {"data": [[[value] * samples for _ in range(labels)] for _ in range(channels)], "note": "x"}


def long_float_lines(value):
    """`value` pickled with protocol 0, each FLOAT line padded with zeros far
    past what a pickler writes; it means the same to pickle.loads."""
    data = pickle.dumps(value, protocol=0)
    padded = data.replace(b"F0.25\n", b"F" + b"0" * 600 + b"0.25" + b"0" * 600 + b"e" + b"0" * 300 + b"0\n")
    assert padded != data and pickle.loads(padded) == value
    return gzip.compress(padded)


def with_bytearray(value):
    """`value` with a bytearray under a further key, pickled with protocol 5."""
    return gzip.compress(pickle.dumps({**value, "raw": bytearray(range(256))}, protocol=5))


CORRECTED = (TWO_CHANNEL_HEADER + "0,0,0,3.8,0,0,503.8,0\n0,0,0,4.8,1,0,504.8,1\n"
             "0,0,1,5.8,2,1,505.8,2\n0,0,1,6.8,3,1,506.8,3\n")


@pytest.mark.parametrize("misc, files_extra, correction, expected", [
    ({}, None, False, numbered_document([1])),
    ({}, None, True, numbered_document([1])),
    ({"pedestals_calibration": pedestals(0.25)}, None, False, numbered_document([1])),
    ({"pedestals_calibration": pedestals(0.25)}, None, True, CORRECTED),
    ({"pedestals_calibration": (pedestals(0.25)["data"], "ignored")}, None, True, CORRECTED),
    # Not loadable: the export runs without correction.
    ({}, {"pedestals_calibration": b"not gzip"}, True, numbered_document([1])),
    ({"pedestals_calibration": None}, None, True, numbered_document([1])),
    # Label 1 lacks its pedestals: every event is rejected.
    ({"pedestals_calibration": pedestals(0.25, labels=1)}, None, True, EMPTY_DOCUMENT),
    ({}, {"pedestals_calibration": long_float_lines(pedestals(0.25))}, True, CORRECTED),
    ({}, {"pedestals_calibration": with_bytearray(pedestals(0.25))}, True, CORRECTED),
], ids=["none-off", "none-on", "file-off", "file-on", "tuple-on", "garbage-on", "pickled-none-on", "mismatch-on",
        "long-float-lines-on", "bytearray-skipped-on"])
def test_pedestal_correction(tmp_path, out, misc, files_extra, correction, expected):
    acq = velkacq.Acquisition(run7(tmp_path, misc=misc, files=files_extra))
    velkacq.export_csv(acq, [1], out, correction)
    assert read(chunk_file(out, 0)) == expected


def test_pedestal_mismatch_leaves_no_gap_in_event_numbers(tmp_path, out):
    # Pedestals for channel 0 alone: events with data on channel 1 are
    # rejected, events whose two blocks both name channel 0 are accepted.
    def on_channel_0(k):
        values = [10 * k + r for r in range(8)]
        return wenlo16_event([(0, values[:4]), (0, values[4:])])

    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA,
                              chunks=[[numbered_event(0), on_channel_0(1), numbered_event(2), on_channel_0(3)]],
                              misc={"pedestals_calibration": pedestals(0.0, channels=1)})
    velkacq.export_csv(velkacq.Acquisition(folder), [0, 1, 2, 3], out, True)
    expected = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
    for n, k in enumerate([1, 3]):
        expected += "".join(f"0,{n},{(r // 2) % 2},{10 * k + r},{r % 4}\n" for r in range(8))
    assert read(chunk_file(out, 0)) == expected


# A pedestals file whose length is far beyond memory: the export reads what
# the gzip member needs and no further, so it is quick either way.
HUGE_LENGTH = 64 << 30


def sparse_pedestals(tmp_path, head):
    """run7 whose pedestals_calibration is `head` followed by a hole up to
    HUGE_LENGTH bytes; skips where the file system will not make the hole."""
    folder = run7(tmp_path)
    target = folder / "pedestals_calibration"
    target.write_bytes(head)
    try:
        os.truncate(target, HUGE_LENGTH)
    except OSError as e:
        pytest.skip(f"no sparse file of {HUGE_LENGTH} bytes here: {e}")
    if os.stat(target).st_blocks * 512 > 1 << 30:
        target.unlink()
        pytest.skip("the file system filled the hole")
    return folder


@pytest.mark.parametrize("head, expected", [
    (b"", numbered_document([1])),
    (gzip_pickle(pedestals(0.25)), CORRECTED),
    (gzip_pickle(pedestals(0.25))[:-4], numbered_document([1])),
], ids=["zeros-only", "member-then-hole", "member-cut-short-then-hole"])
def test_pedestals_file_far_beyond_memory(tmp_path, out, head, expected):
    folder = sparse_pedestals(tmp_path, head)
    done = run_python(f"""
        import velkacq
        velkacq.export_csv(velkacq.Acquisition({str(folder)!r}), [1], {str(out)!r}, True)
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    assert read(chunk_file(out, 0)) == expected


# ---- bad channel ------------------------------------------------------------

def test_bad_channel_goes_to_file_descriptor_1(tmp_path, out, capfd):
    # One window: two blocks on channel 0 give labels [0, 0], which merge to
    # one window, too few rows for their samples.
    metadata = metadata_text(model="wenlo16", channels=2, windows=1, samples=2)
    good = wenlo16_event([(0, [1, 2]), (1, [3, 4])])
    bad = wenlo16_event([(0, [5, 6]), (0, [7, 8])])
    folder = make_acquisition(tmp_path, name="run7", metadata=metadata, chunks=[[good, bad]])
    velkacq.export_csv(velkacq.Acquisition(folder), [0, 1, 1], out, False)
    captured = capfd.readouterr()
    assert captured.out == "Bad channel 0 at Event 1\nBad channel 0 at Event 2\n"
    assert read(chunk_file(out, 0)) == (TWO_CHANNEL_HEADER + "0,0,0,1,0,0,3,0\n0,0,0,2,1,0,4,1\n"
                                        "0,1,,,,,,\n0,1,,,,,,\n0,2,,,,,,\n0,2,,,,,,\n")


def test_bad_channel_bypasses_sys_stdout(tmp_path):
    metadata = metadata_text(model="wenlo16", channels=2, windows=1, samples=2)
    folder = make_acquisition(tmp_path, name="run8", metadata=metadata,
                              chunks=[[wenlo16_event([(1, [5, 6]), (1, [7, 8])])]])
    done = run_python(f"""
        import io, sys, velkacq
        sys.stdout = io.StringIO()
        velkacq.export_csv(velkacq.Acquisition({str(folder)!r}), [0], {str(tmp_path)!r}, False)
        captured = sys.stdout.getvalue()
        sys.stdout = sys.__stdout__
        print("python saw:", repr(captured))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Bad channel 1 at Event 0\npython saw: ''\n"


@pytest.mark.parametrize("closed", [[1], [0, 1, 2]], ids=["stdout", "all-three"])
def test_bad_channel_never_lands_in_a_file_of_the_export(tmp_path, out, closed):
    # With the standard streams closed, the files the export opens would
    # otherwise take their descriptors.
    metadata = metadata_text(model="wenlo16", channels=2, windows=1, samples=2)
    folder = make_acquisition(tmp_path, name="run7", metadata=metadata,
                              chunks=[[wenlo16_event([(1, [5, 6]), (1, [7, 8])])]])
    done = run_python(f"""
        import os, velkacq
        acq = velkacq.Acquisition({str(folder)!r})
        for fd in {closed!r}:
            os.close(fd)
        velkacq.export_csv(acq, [0, 0], {str(out)!r}, False)
    """)
    assert done.returncode == 0, done.stderr
    assert read(chunk_file(out, 0)) == ("acq_num,evt_num,windnum_ch1,data_ch1,time_ch1\n"
                                        "0,0,,,\n0,0,,,\n0,1,,,\n0,1,,,\n")


# ---- hurnav1 channels without time indices ----------------------------------

def hurnav1_packets(packets):
    """Default layout, 32 samples: per packet (channel, timing, label); the
    samples of channel c are 100 * c + 1 .. 100 * c + 32."""
    words = []
    for channel, timing, label in packets:
        words += [channel, timing >> 12, timing & 0xFFF, label]
        words += [100 * channel + 1 + s for s in range(32)] + [0xFA5A]
    return be(*words)


def hurnav1_rows(n, order, channels, bad):
    """The rows of a hurnav1 event of two channels, each (labels, timing)
    with its windows laid end to end from its first label; the channel `bad`
    stays empty."""
    t0 = min(timing[0] for _, timing in channels)
    rows = []
    for r in range(32 * len(order)):
        row = f"0,{n}"
        for c, (labels, timing) in enumerate(channels):
            i = r - 32 * order.index(labels[0])
            if c == bad or not 0 <= i < 32 * len(labels):
                row += ",,,,"
            else:
                time = ((timing[0] - t0) * 32 + i) % 65536
                row += f",{labels[i // 32]},{100 * c + 1 + i % 32},{time},{timing[i // 32]}"
        rows.append(row + "\n")
    return "".join(rows)


HURNAV1_HEADER = ("acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0,"
                  "windnum_ch1,data_ch1,time_ch1,timing_ch1\n")


@pytest.mark.parametrize("channels, order, bad", [
    # channel 0 read across the wrap of the 24-bit counter: its end of time
    # (65537 * 32) wraps below its start (65535 * 32)
    pytest.param([([0, 1], [16777215, 0]), ([0, 1], [0, 1])], [0, 1], 0, id="counter wrap"),
    # 2047 ticks after the first channel at 32 samples: 65504 .. 65536 wraps to 0
    pytest.param([([0], [0]), ([0], [2047])], [0], 1, id="2047 ticks apart"),
    pytest.param([([7], [5]), ([7, 8], [2051, 2052])], [7, 8], 1, id="2046 ticks apart, two windows"),
])
def test_channel_without_time_indices_is_a_bad_channel(tmp_path, out, capfd, channels, order, bad):
    good = hurnav1_packets([(0, 10, 0), (1, 10, 0)])
    packets = [(c, t, label) for c, (labels, timing) in enumerate(channels) for label, t in zip(labels, timing)]
    metadata = metadata_text(model="hurnav1_evalr2", channels=2, windows=64, samples=32)
    folder = make_acquisition(tmp_path, name="run7", metadata=metadata,
                              chunks=[[good, hurnav1_packets(packets)]])
    acq = velkacq.Acquisition(folder)
    assert acq.parsed_event(1)["time"][bad] == []

    # the event sits in the middle of both CSV files of the export
    indices = [0] * 500 + [1] + [0] * 600 + [1] + [0] * 10
    assert velkacq.export_csv(acq, indices, out, False) is None
    assert capfd.readouterr().out == f"Bad channel {bad} at Event 500\nBad channel {bad} at Event 101\n"
    assert files(out) == ["run7 (chunk 0).csv", "run7 (chunk 1).csv"]
    good_channels = [([0], [10]), ([0], [10])]
    for n_file, positions in enumerate([indices[:1000], indices[1000:]]):
        expected = HURNAV1_HEADER + "".join(
            hurnav1_rows(n, order, channels, bad) if k == 1 else hurnav1_rows(n, [0], good_channels, None)
            for n, k in enumerate(positions))
        assert read(chunk_file(out, n_file)) == expected


# ---- failures of the export -------------------------------------------------

def export_error(call):
    with pytest.raises(Exception) as caught:
        call()
    error = caught.value
    assert (type(error).__module__, type(error).__name__) == ("acquisition", "ExportError")
    assert isinstance(error, Exception)
    assert len(error.args) == 1
    return error.args[0]


def test_out_dir_problems(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    assert export_error(lambda: velkacq.export_csv(acq, [0], tmp_path / "missing", False)) == \
        "Could not export: invalid path"
    assert not (tmp_path / "missing").exists()
    (tmp_path / "a_file").write_text("x")
    assert export_error(lambda: velkacq.export_csv(acq, [0], tmp_path / "a_file", False)) == \
        "Could not export: unknown"
    # A NUL byte would otherwise cut the path down to the file "victim" itself.
    (tmp_path / "victim").write_text("keep")
    assert export_error(lambda: velkacq.export_csv(acq, [0], str(tmp_path / "victim") + "\0", False)) == \
        "Could not export: invalid path"
    assert (tmp_path / "victim").read_text() == "keep"


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root ignores permission bits")
def test_unwritable_out_dir(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    out.chmod(0o500)
    try:
        assert export_error(lambda: velkacq.export_csv(acq, [0], out, False)) == \
            "Could not export: file access was denied"
    finally:
        out.chmod(0o700)


def test_later_failure_keeps_earlier_files(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    chunk_file(out, 1).mkdir()
    indices = [i % 5 for i in range(2500)]
    assert export_error(lambda: velkacq.export_csv(acq, indices, out, False)) == "Could not export: unknown"
    assert read(chunk_file(out, 0)) == numbered_document(indices[:1000])
    assert not chunk_file(out, 2).exists()


@pytest.mark.parametrize("model", ["WENLO16", "'wenlo16 '", "unknown", "''"])
def test_model_outside_the_table(tmp_path, out, model):
    acq = velkacq.Acquisition(run7(tmp_path, metadata=metadata_text(model=model, channels=2, windows=2,
                                                                     samples=2)))
    assert export_error(lambda: velkacq.export_csv(acq, [0], out, False)) == \
        "Could not export: error occurred while parsing"
    assert files(out) == []
    assert velkacq.export_csv(acq, [], out, False) is None


def test_folder_path_without_a_name(tmp_path, out):
    folder = run7(tmp_path, files={"sub": None})
    acq = velkacq.Acquisition(os.path.join(str(folder), "sub", ".."))
    assert export_error(lambda: velkacq.export_csv(acq, [0], out, False)) == \
        "Could not export: could not get acquisition name"
    assert velkacq.export_csv(acq, [], out, False) is None
    assert files(out) == []


def test_folder_name_that_is_not_unicode(tmp_path, out):
    name = os.fsdecode(b"run\xff")
    folder = make_acquisition(tmp_path, name=name, metadata=WENLO16_METADATA, chunks=[[numbered_event(0)]])
    acq = velkacq.Acquisition(folder)
    assert export_error(lambda: velkacq.export_csv(acq, [0], out, False)) == \
        "Could not export: invalid acquisition name"
    assert files(out) == []


# ---- argument conversion ----------------------------------------------------

class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Index:
    def __index__(self):
        return 2


def test_accepted_argument_forms(tmp_path, out):
    numpy = pytest.importorskip("numpy")
    acq = velkacq.Acquisition(run7(tmp_path))
    velkacq.export_csv(acq=acq, indices=range(1, 3), out_dir=PathLike(str(out)), pedestals_correction=False)
    assert read(chunk_file(out, 0)) == numbered_document([1, 2])
    velkacq.export_csv(acq, [Index(), True], str(out), numpy.bool_(True))
    assert read(chunk_file(out, 0)) == numbered_document([2, 1])
    velkacq.export_csv(acq, numpy.array([4, 0], dtype=numpy.uint64), out, numpy.bool_(False))
    assert read(chunk_file(out, 0)) == numbered_document([4, 0])


SEQUENCE_STR = "a str cannot be taken as a sequence of values"


@pytest.mark.parametrize("position, value, error_type, message", [
    (0, 5, TypeError, "argument 'acq': 'int' object is not an instance of 'Acquisition'"),
    (0, None, TypeError, "argument 'acq': 'None' is not an instance of 'Acquisition'"),
    (0, "path", TypeError, "argument 'acq': 'str' object is not an instance of 'Acquisition'"),
    (1, "012", TypeError, f"argument 'indices': {SEQUENCE_STR}"),
    (1, 5, TypeError, "argument 'indices': 'int' object is not an instance of 'Sequence'"),
    (1, {0, 1}, TypeError, "argument 'indices': 'set' object is not an instance of 'Sequence'"),
    (1, [0, -1], OverflowError, None),
    (1, [2**64], OverflowError, None),
    (1, [1.5], TypeError, "argument 'indices': 'float' object cannot be interpreted as an integer"),
    (2, b"/tmp", TypeError, "argument 'out_dir': 'bytes' object is not an instance of 'str'"),
    (2, 3, TypeError, "argument 'out_dir': expected str, bytes or os.PathLike object, not int"),
    (2, PathLike(b"/tmp"), TypeError, "argument 'out_dir': 'bytes' object is not an instance of 'str'"),
    (3, 1, TypeError, "argument 'pedestals_correction': 'int' object is not an instance of 'bool'"),
    (3, None, TypeError, "argument 'pedestals_correction': 'None' is not an instance of 'bool'"),
    (3, "yes", TypeError, "argument 'pedestals_correction': 'str' object is not an instance of 'bool'"),
])
def test_argument_conversion_errors(tmp_path, out, position, value, error_type, message):
    folder = run7(tmp_path)
    acq = velkacq.Acquisition(folder)
    # Nothing is read before every argument is converted.
    (folder / "metadata.yml").unlink()
    arguments = [acq, [0], out, False]
    arguments[position] = value
    error = raises_exactly(error_type, lambda: velkacq.export_csv(*arguments))
    if message is not None:
        assert error.args == (message,)
    else:
        assert not str(error).startswith("argument")
    assert files(out) == []


def test_first_bad_argument_is_raised(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    with pytest.raises(TypeError) as caught:
        velkacq.export_csv(5, "x", 3, 1)
    assert caught.value.args == ("argument 'acq': 'int' object is not an instance of 'Acquisition'",)
    with pytest.raises(TypeError) as caught:
        velkacq.export_csv(acq, "x", 3, 1)
    assert caught.value.args == (f"argument 'indices': {SEQUENCE_STR}",)
    with pytest.raises(OverflowError):
        velkacq.export_csv(acq, [-1], 3, 1)
    with pytest.raises(TypeError) as caught:
        velkacq.export_csv(acq, [0], 3, 1)
    assert caught.value.args[0].startswith("argument 'out_dir': ")


def test_bad_calls(tmp_path, out):
    acq = velkacq.Acquisition(run7(tmp_path))
    with pytest.raises(TypeError) as caught:
        velkacq.export_csv(acq, [0], out)
    assert "pedestals_correction" in str(caught.value) and "export_csv" in str(caught.value)
    with pytest.raises(TypeError) as caught:
        velkacq.export_csv(acq, [0], out, False, 1)
    assert "export_csv" in str(caught.value)
    with pytest.raises(TypeError) as caught:
        velkacq.export_csv(acq, [0], out, pedestals=False)
    assert "pedestals" in str(caught.value)
    assert files(out) == []


def sequence_of(indices, **methods):
    """A sequence of `indices` whose named methods raise the exception they
    are given, return what the function they are given returns, or return the
    value they are given."""
    def method(result):
        def call(self):
            if isinstance(result, BaseException):
                raise result
            return result() if callable(result) else result
        return call

    def getitem(self, i):
        return indices[i]
    return type("Indices", (), {"__getitem__": getitem, **{name: method(result)
                                                           for name, result in methods.items()}})()


@pytest.mark.parametrize("indices", [
    sequence_of([1, 2], __len__=TypeError("no length")),
    sequence_of([1, 2], __len__=TypeError("no length"), __length_hint__=ValueError("hint")),
    sequence_of([1, 2], __len__=TypeError("no length"), __length_hint__=TypeError("hint")),
    sequence_of([1, 2], __len__=TypeError("no length"), __length_hint__=NotImplemented),
    sequence_of([1, 2], __len__=TypeError("no length"), __length_hint__=-1),
    sequence_of([1, 2], __len__=TypeError("no length"), __length_hint__="2"),
    sequence_of([1, 2], __len__=TypeError("no length"), __length_hint__=2**62),
    sequence_of([1, 2], __len__=ValueError("length")),
    sequence_of([1, 2], __len__=KeyboardInterrupt("length")),
    sequence_of([1, 2], __len__=2**62),
    sequence_of([1, 2], __len__=2**64),
    sequence_of([1, 2], __len__=-1),
    sequence_of([1, 2], __iter__=RuntimeError("iter"), __len__=ValueError("length")),
    sequence_of([1, 2], __iter__=RuntimeError("iter")),
    sequence_of([1, 2], __iter__=lambda: iter([3, 4]), __len__=5),
], ids=["len-TypeError", "hint-ValueError", "hint-TypeError", "hint-NotImplemented", "hint-negative",
        "hint-str", "hint-huge", "len-ValueError", "len-KeyboardInterrupt", "len-huge", "len-past-ssize",
        "len-negative", "iter-and-len-raise", "iter-raises", "iter-wins"])
def test_indices_are_read_as_list_reads_them(tmp_path, out, indices):
    acq = velkacq.Acquisition(run7(tmp_path))
    try:
        listed = list(indices)
    except BaseException as error:  # noqa: B036 - KeyboardInterrupt is one of the cases
        raised = raises_exactly(type(error), lambda: velkacq.export_csv(acq, indices, out, False))
        # A TypeError names the argument, as every conversion's does.
        named = (f"argument 'indices': {error}",) if type(error) is TypeError else error.args
        assert raised.args == named
        assert files(out) == []
    else:
        velkacq.export_csv(acq, indices, out, False)
        assert read(chunk_file(out, 0)) == numbered_document(listed)


# ---- one event of several families ------------------------------------------

def hurnav1_acquisition(tmp_path):
    event = hurnav1_packet(1, 70000, 3, list(range(1, 33)))
    return make_acquisition(tmp_path, name="hur", metadata=metadata_text(model="hurnav2_eval", channels=2,
                                                                          windows=999, samples=32),
                            chunks=[[event]])


def hurnav1_expected():
    rows = [f"0,0,3,{s + 1},{s},70000" for s in range(32)]
    return "acq_num,evt_num,windnum_ch1,data_ch1,time_ch1,timing_ch1\n" + "".join(r + "\n" for r in rows)


def fintra96_acquisition(tmp_path):
    event = fintra96_event(2, 2, 1, lambda j, s: 10 * j + s)
    return make_acquisition(tmp_path, name="fin", metadata=metadata_text(model="fintra96", channels=96,
                                                                          windows=2, samples=1),
                            chunks=[[event]])


def fintra96_expected():
    header = "acq_num,evt_num" + "".join(f",windnum_ch{c},data_ch{c},time_ch{c}" for c in range(32, 48))
    rows = ["0,0" + "".join(f",{s},{10 * j + s},{s}" for j in range(16)) for s in range(2)]
    return header + "\n" + "".join(r + "\n" for r in rows)


def draxin_acquisition(tmp_path, model):
    return make_acquisition(tmp_path, name="dx", metadata=metadata_text(model=model, channels=8, windows=8,
                                                                         samples=4),
                            chunks=[[draxin_event(1, 6)]])


def draxin_expected():
    header = "acq_num,evt_num" + "".join(f",windnum_ch{c},data_ch{c},time_ch{c}" for c in range(4, 8))
    rows = ["0,0" + "".join(f",6,{10 * (k + 1) + s},{s}" for k in range(4)) for s in range(4)]
    return header + "\n" + "".join(r + "\n" for r in rows)


def wenlo16_acquisition(tmp_path):
    return make_acquisition(tmp_path, name="wen", metadata=WENLO16_METADATA, chunks=[[numbered_event(7)]])


@pytest.mark.parametrize("make, name, expected", [
    (wenlo16_acquisition, "wen", lambda: numbered_document([7])),
    (fintra96_acquisition, "fin", fintra96_expected),
    (hurnav1_acquisition, "hur", hurnav1_expected),
    (lambda tmp_path: draxin_acquisition(tmp_path, "draxin"), "dx", draxin_expected),
    (lambda tmp_path: draxin_acquisition(tmp_path, "zarpa-8"), "dx", draxin_expected),
], ids=["wenlo16", "fintra96", "hurnav1", "draxin", "zarpa-8"])
def test_one_event_per_family(tmp_path, out, make, name, expected):
    acq = velkacq.Acquisition(make(tmp_path))
    velkacq.export_csv(acq, [0], out, False)
    assert read(chunk_file(out, 0, name)) == expected()


# ---- the interpreter lock ---------------------------------------------------

def test_other_threads_run_during_an_export(tmp_path, out):
    # A large export: 3000 fintra96 events over three files.
    event = fintra96_event(0, 2, 16, lambda j, s: (j * 131 + s * 7) % 1024)
    folder = make_acquisition(tmp_path, name="big", metadata=metadata_text(model="fintra96", channels=96,
                                                                            windows=2, samples=16),
                              chunks=[[event] * 50])
    acq = velkacq.Acquisition(folder)
    counter = 0
    started = threading.Event()
    stop = threading.Event()

    def count():
        nonlocal counter
        started.set()
        while not stop.is_set():
            counter += 1
            acq.path  # the object stays usable during the export
            time.sleep(0.001)

    # With a long switch interval this thread keeps the interpreter lock until
    # it gives it up itself, so the counter can only move while the export
    # has released it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=count)
    try:
        thread.start()
        started.wait()
        before = counter
        velkacq.export_csv(acq, [i % 50 for i in range(3000)], out, False)
        during = counter - before
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()
    assert during >= 1
    assert files(out) == ["big (chunk 0).csv", "big (chunk 1).csv", "big (chunk 2).csv"]
