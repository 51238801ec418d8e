"""A FIFO or a device in place of a file of an acquisition: every call returns
in bounded time and treats the entry as a file that cannot be opened. Each
case runs in a child interpreter with a timeout, so a call that blocks fails
the test instead of hanging the suite."""

import json
import os
import pathlib

import pytest

from conftest import make_acquisition, metadata_text, run_python
from test_export import numbered_document, numbered_event

WENLO16_METADATA = metadata_text(model="wenlo16", channels=2, windows=2, samples=2)

# Runs every call the entry could block, recording what each gives.
PROBE = """
import json, sys, velkacq

folder, out = sys.argv[1], sys.argv[2]
parent = str(__import__("pathlib").Path(folder).parent)

def outcome(call):
    try:
        value = call()
    except Exception as error:
        return [type(error).__name__, str(error)]
    return ["ok", value if value is None or isinstance(value, (int, float, str, bool)) else repr(type(value))]

report = {"is_acquisition": outcome(lambda: velkacq.is_acquisition(folder)),
          "listed": outcome(lambda: len(velkacq.list_acquisitions(parent)))}
try:
    acq = velkacq.Acquisition(folder)
except Exception as error:
    report["open"] = [type(error).__name__, str(error)]
else:
    report["open"] = ["ok", None]
    report["len"] = outcome(lambda: len(acq))
    report["first"] = outcome(lambda: acq[0]["data"][0][0])
    report["iterated"] = outcome(lambda: len(list(acq)))
    report["chunk_count"] = outcome(lambda: acq.chunk_count)
    report["raw_event"] = outcome(lambda: len(acq.raw_event(2)["rawdata"]))
    report["pedestals_calibration"] = outcome(lambda: acq.pedestals_calibration)
    report["readout_metadata"] = outcome(lambda: acq.readout_metadata)
    report["export"] = outcome(lambda: velkacq.export_csv(acq, [0, 1, 2], out, True))
print(json.dumps(report))
"""

CANNOT_OPEN_MISC = ["OSError", "Could not read acquisition: Invalid argument (os error 22)"]
INDEX_ERROR = ["IndexError", "Index out of bounds"]


def make_fifo(path):
    os.mkfifo(path)


def make_device_link(path):
    os.symlink("/dev/null", path)


def make_file_link(path):
    moved = path.parent.parent / ("moved-" + path.name)
    path.rename(moved)
    os.symlink(moved, path)


KINDS = {"fifo": make_fifo, "device link": make_device_link}


def build(tmp_path):
    return make_acquisition(tmp_path / "root", name="run", metadata=WENLO16_METADATA,
                            chunks=[[numbered_event(0), numbered_event(1)], [numbered_event(2)]],
                            misc={"readout_metadata": {"run": 7}})


def probe(tmp_path, folder):
    out = tmp_path / "out"
    out.mkdir()
    code = f"import sys; sys.argv[1:] = [{str(folder)!r}, {str(out)!r}]\n" + PROBE
    done = run_python(code, timeout=30)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), out


# What an untouched acquisition gives.
WHOLE = {
    "is_acquisition": ["ok", True], "listed": ["ok", 1], "open": ["ok", None], "len": ["ok", 3],
    "first": ["ok", 0.0], "iterated": ["ok", 3], "chunk_count": ["ok", 2], "raw_event": ["ok", 27],
    "pedestals_calibration": ["ok", None], "readout_metadata": ["ok", "<class 'dict'>"], "export": ["ok", None],
}


# entry replaced -> the changes against an untouched acquisition, and the events exported
CASES = {
    "0.bin": ({"len": ["ok", 0], "first": INDEX_ERROR, "iterated": ["ok", 0], "chunk_count": ["ok", 0],
               "raw_event": INDEX_ERROR}, []),
    "0.idx": ({"len": ["ok", 0], "first": INDEX_ERROR, "iterated": ["ok", 0], "chunk_count": ["ok", 0],
               "raw_event": INDEX_ERROR}, []),
    "1.bin": ({"len": ["ok", 2], "iterated": ["ok", 2], "chunk_count": ["ok", 1], "raw_event": INDEX_ERROR},
              [0, 1]),
    "1.idx": ({"len": ["ok", 2], "iterated": ["ok", 2], "chunk_count": ["ok", 1], "raw_event": INDEX_ERROR},
              [0, 1]),
    "metadata.yml": ({"listed": ["ok", 0],
                      "open": ["OSError", "Could not read acquisition: failed to read metadata"]}, None),
    # The export runs without correction when its pedestals cannot be loaded.
    "pedestals_calibration": ({"pedestals_calibration": CANNOT_OPEN_MISC}, [0, 1, 2]),
    "readout_metadata": ({"readout_metadata": CANNOT_OPEN_MISC}, [0, 1, 2]),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("entry", CASES)
def test_special_file_in_place_of_an_entry(tmp_path, entry, kind):
    folder = build(tmp_path)
    target = folder / entry
    if target.exists():
        target.unlink()
    KINDS[kind](target)
    report, out = probe(tmp_path, folder)

    changes, exported = CASES[entry]
    expected = {**WHOLE, **changes}
    if expected["open"][0] != "ok":
        expected = {key: expected[key] for key in ("is_acquisition", "listed", "open")}
    assert report == expected
    if exported is not None:
        assert (out / "run (chunk 0).csv").read_text() == (
            numbered_document(exported) if exported else "acq_num,evt_num\n")


@pytest.mark.parametrize("entry", ["0.bin", "0.idx", "1.bin", "1.idx", "metadata.yml"])
def test_links_to_regular_files_keep_working(tmp_path, entry):
    folder = build(tmp_path)
    make_file_link(folder / entry)
    report, out = probe(tmp_path, folder)
    assert report == WHOLE
    assert (out / "run (chunk 0).csv").read_text() == numbered_document([0, 1, 2])


def test_fifo_in_place_of_a_folder_entry_of_the_listing(tmp_path):
    """A FIFO beside the acquisitions of a listed folder is no acquisition."""
    folder = build(tmp_path)
    os.mkfifo(folder.parent / "pipe")
    report, _ = probe(tmp_path, folder)
    assert report["listed"] == ["ok", 1]


# A FIFO under the name of the CSV file: the export writes into it when a
# reader holds it open, and fails at once when none does, rather than
# waiting for one without end.
EXPORT_INTO_FIFO = """
import json, os, sys, velkacq

folder, out, read = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
fifo = os.path.join(out, "run (chunk 0).csv")
reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if read else None
try:
    # The document is far smaller than a pipe's buffer: nothing waits for the reader.
    velkacq.export_csv(velkacq.Acquisition(folder), [0, 1, 2], out, False)
except Exception as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = ["ok", None]
received = b""
if reader is not None:
    while chunk := os.read(reader, 65536):
        received += chunk
print(json.dumps({"outcome": outcome, "received": received.decode()}))
"""


@pytest.mark.parametrize("read, outcome", [
    (True, ["ok", None]),
    (False, ["ExportError", "Could not export: unknown"]),
])
def test_fifo_in_place_of_the_csv_file(tmp_path, read, outcome):
    folder = build(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    os.mkfifo(out / "run (chunk 0).csv")
    code = f"import sys; sys.argv[1:] = [{str(folder)!r}, {str(out)!r}, {'1' if read else '0'!r}]\n"
    done = run_python(code + EXPORT_INTO_FIFO, timeout=30)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["outcome"] == outcome
    assert report["received"] == (numbered_document([0, 1, 2]) if read else "")
    assert (out / "run (chunk 0).csv").is_fifo()
