"""Arguments of the word-code functions that export a buffer: plain bytes in
one piece are read in place and stay exported for the whole call; every
other buffer is read element by element, as before. Kept apart from
test_ecc.py, which child interpreters import (NumPy would add its threads to
theirs)."""

import array
import ctypes
import json

import pytest

import velkacq
from conftest import raises_exactly, run_python

try:
    import numpy
except ImportError:  # the NumPy rows need it
    numpy = None


BLOCK = 131140
OUT_OF_RANGE = "integer out of range for the target type"
SAME = "read as the bytes"
# One block with a single error at byte 3: one record, corrected to zeros.
BLOCK_DATA = bytes(3) + b"\x01" + bytes(BLOCK - 2)
BLOCK_RECORDS = [(0, 3, 1, 0, 0, 1)]
# syndrome_to_index gives 8 for these.
FOUR = bytes([1, 0, 1, 1])


def length_refused(n):
    return (ValueError, f"expected a sequence of length 4 (got {n})")


def zero_dim_length_refused():
    """The interpreter's own len() of a 0-dim view decides: 1 on 3.11, a
    TypeError from 3.12 on, which the argument's name then prefixes."""
    try:
        n = len(memoryview(b"\x00").cast("B", ()))
    except TypeError as error:
        return (TypeError, "argument '{}': " + str(error))
    return length_refused(n)


def interleaved(data):
    """`data` at the even offsets of a buffer twice as long."""
    doubled = bytearray(2 * len(data))
    doubled[::2] = data
    return bytes(doubled)


def released(view):
    view.release()
    return view


class BytesChild(bytes):
    pass


class BytearrayChild(bytearray):
    pass


class BytearrayReadingOthers(bytearray):
    """Iterates other values than its bytes: a bytearray is taken whole all the same."""

    def __iter__(self):
        return iter([7] * len(self))


class ArrayChild(array.array):
    pass


class FlippedArray(array.array):
    """Elements read as its bytes with the lowest bit inverted."""

    def __getitem__(self, i):
        return super().__getitem__(i) ^ 1

    def __iter__(self):
        return (self[i] for i in range(len(self)))


def flipped(data):
    return FlippedArray("B", bytes(b ^ 1 for b in data))


NO_BYTES = (ValueError, "ECC buffer of 0 bytes is shorter than the minimum of 2 bytes")
NOT_AN_INDEX = (TypeError, "argument '{}': 'bytes' object cannot be interpreted as an integer")
SUB_VIEWS = (NotImplementedError, "multi-dimensional sub-views are not implemented")

# (id, make(data, probe), result of ecc_check and ecc_correct, result of
# syndrome_to_index). make gives an object whose elements, read one by one,
# are `data` (or ignores `data`). A result is SAME (that of `data` as bytes)
# or (exception type, message with "{}" for the parameter's name, or None for
# the type alone). Every result is that of the build before buffers were read
# in place: only plain bytes in one piece (format "B" or none, items of one
# byte, one dimension, C-contiguous) are read in place, which gives the same.
BUFFER_ROWS = [
    # Read in place.
    ("bytes child", lambda d, p: BytesChild(d), SAME, SAME),
    ("bytearray", lambda d, p: bytearray(d), SAME, SAME),
    ("bytearray child", lambda d, p: BytearrayChild(d), SAME, SAME),
    ("bytearray child iterating other values", lambda d, p: BytearrayReadingOthers(d), SAME, SAME),
    ("memoryview", lambda d, p: memoryview(d), SAME, SAME),
    ("memoryview of a bytearray", lambda d, p: memoryview(bytearray(d)), SAME, SAME),
    ("memoryview of an exporter without format", lambda d, p: memoryview(p.Exporter(d, None)), SAME, SAME),
    ("memoryview B one item stride 5", lambda d, p: memoryview(p.Exporter(d[:1], shape=(1,), strides=(5,))),
     (ValueError, "ECC buffer of 1 byte is shorter than the minimum of 2 bytes"), length_refused(1)),
    ("array B", lambda d, p: array.array("B", d), SAME, SAME),
    ("array B child", lambda d, p: ArrayChild("B", d), SAME, SAME),
    ("sequence exporter B", lambda d, p: p.SequenceExporter(d), SAME, SAME),
    ("sequence exporter without format", lambda d, p: p.SequenceExporter(d, None), SAME, SAME),
    # Element by element.
    ("list", lambda d, p: list(d), SAME, SAME),
    ("memoryview b", lambda d, p: memoryview(d).cast("b"), SAME, SAME),
    ("memoryview b negative", lambda d, p: memoryview(b"\x00\xff").cast("b"),
     (OverflowError, OUT_OF_RANGE), length_refused(2)),
    ("memoryview c", lambda d, p: memoryview(d).cast("c"), NOT_AN_INDEX, NOT_AN_INDEX),
    ("memoryview ?", lambda d, p: memoryview(d).cast("?"), SAME, SAME),
    ("memoryview H", lambda d, p: memoryview(array.array("H", list(d))), SAME, SAME),
    ("memoryview H above 255", lambda d, p: memoryview(array.array("H", [1, 300])),
     (OverflowError, OUT_OF_RANGE), length_refused(2)),
    ("memoryview <B", lambda d, p: memoryview(p.Exporter(d, "<B")),
     (NotImplementedError, "memoryview: unsupported format <B"),
     (NotImplementedError, "memoryview: unsupported format <B")),
    ("memoryview =B", lambda d, p: memoryview(p.Exporter(d, "=B")),
     (NotImplementedError, "memoryview: unsupported format =B"),
     (NotImplementedError, "memoryview: unsupported format =B")),
    ("memoryview @B", lambda d, p: memoryview(p.Exporter(d, "@B")), SAME, SAME),
    ("memoryview <B of ctypes", lambda d, p: memoryview((ctypes.c_ubyte * len(d)).from_buffer_copy(d)),
     (NotImplementedError, "memoryview: unsupported format <B"),
     (NotImplementedError, "memoryview: unsupported format <B")),
    ("memoryview strided", lambda d, p: memoryview(interleaved(d))[::2], SAME, SAME),
    ("memoryview reversed", lambda d, p: memoryview(d[::-1])[::-1], SAME, SAME),
    ("memoryview 2-D", lambda d, p: memoryview(d).cast("B", (2, len(d) // 2)), SUB_VIEWS, length_refused(2)),
    ("memoryview 1xN", lambda d, p: memoryview(d).cast("B", (1, len(d))), SUB_VIEWS, length_refused(1)),
    ("memoryview 2-D empty", lambda d, p: memoryview(p.Exporter(b"", shape=(0, 4))), SUB_VIEWS,
     length_refused(0)),
    ("memoryview 0-dim", lambda d, p: memoryview(d[:1]).cast("B", ()),
     (TypeError, "argument '{}': invalid indexing of 0-dim memory"), zero_dim_length_refused()),
    ("memoryview empty", lambda d, p: memoryview(b""), NO_BYTES, length_refused(0)),
    ("memoryview empty b", lambda d, p: memoryview(b"").cast("b"), NO_BYTES, length_refused(0)),
    ("memoryview empty c", lambda d, p: memoryview(b"").cast("c"), NO_BYTES, length_refused(0)),
    ("memoryview released", lambda d, p: released(memoryview(d)),
     (ValueError, "operation forbidden on released memoryview object"),
     (ValueError, "operation forbidden on released memoryview object")),
    ("ctypes array <B", lambda d, p: (ctypes.c_ubyte * len(d)).from_buffer_copy(d), SAME, SAME),
    ("array b", lambda d, p: array.array("b", list(d)), SAME, SAME),
    ("array B child reading its elements its own way", lambda d, p: flipped(d), SAME, SAME),
    ("array H", lambda d, p: array.array("H", list(d)), SAME, SAME),
    ("sequence exporter =B", lambda d, p: p.SequenceExporter(d, "=B"), SAME, SAME),
    ("sequence exporter 2-D", lambda d, p: p.SequenceExporter(d, shape=(2, len(d) // 2)), SAME, SAME),
    ("sequence exporter refusing the export", lambda d, p: p.SequenceExporter(d, refuse=BufferError), SAME, SAME),
    ("exporter, not a sequence", lambda d, p: p.Exporter(d),
     (TypeError, "argument '{}': 'Exporter' object is not an instance of 'Sequence'"),
     (TypeError, "argument '{}': 'Exporter' object is not an instance of 'Sequence'")),
]

if numpy is not None:
    def uint8(d):
        return numpy.frombuffer(d, dtype=numpy.uint8)

    class NumpyChild(numpy.ndarray):
        pass

    NUMPY_SCALAR_INDEX = (TypeError, "argument '{}': only integer scalar arrays can be converted to a scalar index")
    BUFFER_ROWS += [
        ("numpy uint8", lambda d, p: uint8(d), SAME, SAME),
        ("numpy uint8 copy", lambda d, p: uint8(d).copy(), SAME, SAME),
        ("numpy uint8 subclass", lambda d, p: uint8(d).view(NumpyChild), SAME, SAME),
        ("numpy masked uint8", lambda d, p: numpy.ma.masked_array(uint8(d)), SAME, SAME),
        ("numpy masked uint8, one element masked",
         lambda d, p: numpy.ma.masked_array(uint8(d), mask=[i == 1 for i in range(len(d))]),
         (TypeError, None), (TypeError, None)),
        ("numpy uint8 strided", lambda d, p: uint8(interleaved(d))[::2], SAME, SAME),
        ("numpy uint8 reversed", lambda d, p: uint8(d[::-1])[::-1], SAME, SAME),
        ("numpy uint8 2-D", lambda d, p: uint8(d).reshape(2, -1), NUMPY_SCALAR_INDEX, length_refused(2)),
        ("numpy uint8 1xN", lambda d, p: uint8(d).reshape(1, -1), NUMPY_SCALAR_INDEX, length_refused(1)),
        ("numpy uint8 0-dim", lambda d, p: numpy.array(d[0], dtype=numpy.uint8),
         (TypeError, "argument '{}': iteration over a 0-d array"),
         (TypeError, "argument '{}': len() of unsized object")),
        ("numpy int8", lambda d, p: uint8(d).astype(numpy.int8), SAME, SAME),
        ("numpy int16", lambda d, p: uint8(d).astype(numpy.int16), SAME, SAME),
        ("numpy int16 above 255", lambda d, p: numpy.array([1, 300], dtype=numpy.int16),
         (OverflowError, OUT_OF_RANGE), length_refused(2)),
        ("numpy bool", lambda d, p: uint8(d).astype(bool), (TypeError, None), (TypeError, None)),
    ]


def check_row(call, name, argument, data, expected):
    if expected == SAME:
        assert call(argument) == call(data)
        return
    kind, message = expected
    error = raises_exactly(kind, lambda: call(argument))
    if message is not None:
        assert error.args == (message.format(name),)


@pytest.mark.parametrize("make, ecc_result, index_result", [row[1:] for row in BUFFER_ROWS],
                         ids=[row[0] for row in BUFFER_ROWS])
def test_buffer_arguments_give_the_results_of_their_elements(probe, make, ecc_result, index_result):
    for function in (velkacq.ecc_check, velkacq.ecc_correct):
        argument = make(BLOCK_DATA, probe)
        check_row(function, "raw_bytes", argument, BLOCK_DATA, ecc_result)
        if hasattr(argument, "counts"):
            assert argument.counts()[0] == 0
    argument = make(FOUR, probe)
    check_row(velkacq.syndrome_to_index, "s", argument, FOUR, index_result)
    if hasattr(argument, "counts"):
        assert argument.counts()[0] == 0
    assert velkacq.ecc_check(BLOCK_DATA) == BLOCK_RECORDS
    assert velkacq.syndrome_to_index(FOUR) == 8


@pytest.mark.parametrize("function, result", [
    (velkacq.ecc_check, BLOCK_RECORDS),
    (velkacq.ecc_correct, bytearray(BLOCK + 2)),
])
def test_the_buffer_stays_exported_until_the_result_is_made(probe, function, result):
    # The exporter overwrites its bytes once its last export is released: a
    # scan or a correction that read them after the release would see it.
    exporter = probe.SequenceExporter(BLOCK_DATA, poison=0x01)
    assert function(exporter) == result
    assert exporter.counts() == (0, 1)
    refused = probe.SequenceExporter(bytes(1), poison=0x01)
    with pytest.raises(ValueError, match="minimum of 2 bytes"):
        function(refused)
    assert refused.counts() == (0, 1)


def test_a_bytearray_under_the_scan_cannot_be_resized(probe_dir):
    # The release of the export calls the hook while the export is still
    # held: another thread's resizes fail, then the hook overwrites the
    # bytes, which a read after the release would see.
    done = run_python(f"""
        import json, sys, threading
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe
        import velkacq

        def resizes(target, seen):
            for name, resize in [("append", lambda: target.append(0)), ("extend", lambda: target.extend(b"xy")),
                                 ("pop", target.pop), ("clear", target.clear),
                                 ("del", lambda: target.__delitem__(slice(0, 2)))]:
                try:
                    resize()
                    seen.append(name + " resized")
                except BufferError:
                    seen.append(name + " refused")

        def on_release(target):
            seen = []
            thread = threading.Thread(target=resizes, args=(target, seen))
            thread.start()
            thread.join()
            outcomes.append(seen)
            target[:] = b"\\x01" * len(target)

        outcomes = []
        results = []
        probe.set_release_hook(on_release)
        block = bytes(3) + b"\\x01" + bytes(131138)
        for function in (velkacq.ecc_check, velkacq.ecc_correct):
            target = probe.HookedBytearray(block)
            results.append(list(function(target)))
            target.append(0)  # released
            try:
                function(probe.HookedBytearray(5))
            except ValueError:
                pass
        counts = probe.hooked_counts()
        probe.set_release_hook(None)
        print(json.dumps({{"outcomes": outcomes, "records": results[0], "corrected": results[1] == [0] * len(block),
                          "counts": counts}}))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    refused = ["append refused", "extend refused", "pop refused", "clear refused", "del refused"]
    assert out["outcomes"] == [refused] * 4
    assert out["records"] == [list(r) for r in BLOCK_RECORDS]
    assert out["corrected"]
    assert out["counts"] == [4, 4]
