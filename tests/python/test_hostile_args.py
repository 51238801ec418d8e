"""Arguments and files that ask for more memory than any call needs: a
pedestals pickle holding a gigabyte that nobody reads, index sequences too
long to hold, allocations that fail. Each runs in a subprocess under an
address-space limit, so that a regression fails fast instead of taking the
machine's memory."""

import gzip
import os
import pickle
import struct
import textwrap

import pytest

from conftest import make_acquisition, run_python
from pedestal_files import BLOCK, gzip_runs
from test_export import CORRECTED, WENLO16_METADATA, numbered_document, numbered_event, pedestals

# The sanitizer build reserves terabytes of address space up front.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELKACQ_ASAN")),
                                reason="address-space limits do not work under the sanitizer")

GIB = 1 << 30
# What the child may allocate beyond what it holds after start-up.
HEADROOM = 128 << 20


def run_limited(body, headroom=HEADROOM, timeout=120):
    """Runs `body` in a fresh interpreter whose address space may grow by
    `headroom` bytes after importing velkacq and yaml; returns its stdout."""
    code = textwrap.dedent("""
        import resource, sys
        import velkacq, yaml

        def vm_size():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        limit = vm_size() + {headroom}
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """).format(headroom=headroom) + textwrap.dedent(body)
    done = run_python(code, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_gzip_runs_is_one_gzip_member():
    parts = [b"head", 2 * len(BLOCK) + 3, b"tail"]
    assert gzip.decompress(gzip_runs(parts)) == b"head" + bytes(2 * len(BLOCK) + 3) + b"tail"


# ---- pickles with a gigabyte in them ------------------------------------------------

PLACEHOLDER = 1 << 17  # long enough to be written outside any frame
BYTES_MARK = b"Z" * PLACEHOLDER
STR_MARK = "Z" * PLACEHOLDER


def spliced(value, size, opcode=None, protocol=4):
    """The pickle of `value` cut around its one placeholder, which becomes a
    run of `size` zero bytes (NUL characters for a str): [head, size, tail].
    `opcode` replaces the placeholder's own opcode and length field."""
    p = pickle.dumps(value, protocol=protocol)
    for op in (b"B", b"X"):
        mark = op + struct.pack("<I", PLACEHOLDER) + b"Z" * PLACEHOLDER
        if mark in p:
            break
    assert p.count(mark) == 1
    at = p.index(mark)
    length = opcode or op + struct.pack("<I", size)
    return [p[:at] + length, size, p[at + len(mark):]]


TABLE = pedestals(0.25)["data"]
UNCORRECTED = numbered_document([1])
BINBYTES8 = b"\x8e" + struct.pack("<Q", GIB)


@pytest.mark.parametrize("parts, expected", [
    (spliced({"note": BYTES_MARK, "data": TABLE}, GIB), CORRECTED),
    (spliced({"note": BYTES_MARK, "data": TABLE}, GIB, opcode=BINBYTES8), CORRECTED),
    (spliced({"note": STR_MARK, "data": TABLE}, GIB), CORRECTED),
    (spliced({STR_MARK: None, "data": TABLE}, GIB), CORRECTED),
    (spliced((TABLE, BYTES_MARK), GIB, protocol=5), CORRECTED),
    (spliced(BYTES_MARK, GIB), UNCORRECTED),
    (spliced({"data": BYTES_MARK}, GIB), UNCORRECTED),
], ids=["skipped-bytes", "skipped-bytes8", "skipped-str", "str-key", "second-element", "top-level", "as-data"])
def test_a_gigabyte_nobody_reads_is_not_held(tmp_path, parts, expected):
    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA, chunks=[[numbered_event(0), numbered_event(1)]],
                              files={"pedestals_calibration": gzip_runs(parts)})
    out = tmp_path / "out"
    out.mkdir()
    assert run_limited(f"""
        acq = velkacq.Acquisition({str(folder)!r})
        velkacq.export_csv(acq, [1], {str(out)!r}, True)
        print("exported")
    """) == "exported\n"
    assert (out / "run7 (chunk 0).csv").read_text() == expected


# ---- index sequences and byte sequences too long to hold ----------------------------

@pytest.mark.parametrize("call", [
    "velkacq.export_csv(acq, {seq}, out, False)",
    "velkacq.ecc_check({seq})",
    "velkacq.ecc_correct({seq})",
], ids=["export_csv", "ecc_check", "ecc_correct"])
def test_sequences_too_long_to_hold_are_refused_before_the_walk(tmp_path, call):
    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA, chunks=[[numbered_event(0)]])
    out = tmp_path / "out"
    out.mkdir()
    seen = run_limited(f"""
        acq = velkacq.Acquisition({str(folder)!r})
        out = {str(out)!r}
        for seq in (range(2**63), range(10**12)):
            try:
                list(seq)
            except (OverflowError, MemoryError) as expected:
                wanted = (type(expected), expected.args)
            try:
                {call.format(seq="seq")}
            except (OverflowError, MemoryError) as error:
                print(type(error).__name__, (type(error), error.args) == wanted)
        # The interpreter goes on as before.
        velkacq.export_csv(acq, [0], out, False)
        print("exported")
    """)
    assert seen == "OverflowError True\nMemoryError True\nexported\n"
    assert os.listdir(out) == ["run7 (chunk 0).csv"]


def test_an_allocation_that_fails_is_a_memory_error(tmp_path):
    # A sequence whose length says 3 but whose elements never end: the walk
    # grows the vector until the address-space limit refuses it.
    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA, chunks=[[numbered_event(0)]])
    out = tmp_path / "out"
    out.mkdir()
    seen = run_limited(f"""
        class Endless:
            def __len__(self):
                return 3
            def __getitem__(self, i):
                return 1

        acq = velkacq.Acquisition({str(folder)!r})
        try:
            velkacq.export_csv(acq, Endless(), {str(out)!r}, False)
        except MemoryError as error:
            print("MemoryError", error.args)
        velkacq.export_csv(acq, [0], {str(out)!r}, False)
        print("exported")
    """, headroom=64 << 20)
    assert seen == "MemoryError ()\nexported\n"


def test_an_allocation_that_fails_without_the_lock_is_a_memory_error(tmp_path):
    # The export reads metadata.yml with the interpreter lock released; a
    # file larger than the address space allows fails there.
    folder = make_acquisition(tmp_path, name="run7", metadata=WENLO16_METADATA, chunks=[[numbered_event(0)]])
    huge = tmp_path / "huge.yml"
    with open(huge, "wb") as f:
        f.truncate(GIB)  # sparse: no disk is used
    out = tmp_path / "out"
    out.mkdir()
    seen = run_limited(f"""
        import os, threading
        acq = velkacq.Acquisition({str(folder)!r})
        os.replace({str(folder / "metadata.yml")!r}, {str(tmp_path / "small.yml")!r})
        os.symlink({str(huge)!r}, {str(folder / "metadata.yml")!r})
        try:
            velkacq.export_csv(acq, [0], {str(out)!r}, False)
        except MemoryError as error:
            print("MemoryError", error.args, threading.current_thread() is threading.main_thread())
        os.remove({str(folder / "metadata.yml")!r})
        os.replace({str(tmp_path / "small.yml")!r}, {str(folder / "metadata.yml")!r})
        velkacq.export_csv(acq, [0], {str(out)!r}, False)
        print("exported")
    """, headroom=64 << 20)
    assert seen == "MemoryError () True\nexported\n"
    assert os.listdir(out) == ["run7 (chunk 0).csv"]


# ---- a buffer far beyond what the word-code scan takes -------------------------------

def test_a_mapped_gigabyte_is_refused_without_a_copy(tmp_path):
    # Read in place, the buffer is refused by its length at once; a copy of
    # its elements would take a gigabyte that the address space lacks.
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate(GIB)  # sparse: no disk is used
    done = run_python(f"""
        import mmap, resource
        import velkacq

        def vm_size():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        with open({str(huge)!r}, "rb") as f:
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        limit = vm_size() + {HEADROOM}
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for argument in (mapped, memoryview(mapped)):
            for function in (velkacq.ecc_check, velkacq.ecc_correct):
                try:
                    function(argument)
                except ValueError as error:
                    print(error)
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"ECC buffer of {GIB} bytes is longer than the maximum of 786842 bytes"
                           " (6 blocks of 131140 bytes and a 2-byte footer)\n") * 4
