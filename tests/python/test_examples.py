"""The shipped example: its files are what its script writes, and the
reading script runs."""

import contextlib
import gzip
import importlib.util
import io
import os
import pickle
import subprocess
import sys

import pytest

import velkacq
from conftest import REPO

EXAMPLES = REPO / "examples"


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The example folders as make_example.py writes them now."""
    spec = importlib.util.spec_from_file_location("make_example", EXAMPLES / "make_example.py")
    script = importlib.util.module_from_spec(spec)
    # No __pycache__ in examples/: the tree stays as it is, and the README's
    # tests, which may run meanwhile, see that it does.
    writes_bytecode = sys.dont_write_bytecode
    sys.dont_write_bytecode = True
    try:
        spec.loader.exec_module(script)
    finally:
        sys.dont_write_bytecode = writes_bytecode
    out = tmp_path_factory.mktemp("examples")
    script.FOLDER = out / script.FOLDER.name
    script.FULL_FOLDER = out / script.FULL_FOLDER.name
    with contextlib.redirect_stdout(io.StringIO()):
        script.main()
    return out


def content(path):
    """What a file means: a gzip-pickled file's object (the compressor's
    bytes differ between Python versions), any other file's bytes."""
    data = path.read_bytes()
    if data[:2] == b"\x1f\x8b":
        return ("gzip-pickled", pickle.loads(gzip.decompress(data)))
    return data


def as_read(folder):
    acq = velkacq.Acquisition(folder)
    return {
        "metadata": acq.metadata,
        "params": acq.params,
        "readout_metadata": acq.readout_metadata,
        "pedestals_calibration": acq.pedestals_calibration,
        "raw": [acq.raw_event(i) for i in range(len(acq))],
    }


@pytest.mark.parametrize("name", ["example_acquisition", "full_event"])
def test_example_files_match_their_script(written, name):
    made, shipped = written / name, EXAMPLES / name
    assert sorted(p.name for p in made.iterdir()) == sorted(p.name for p in shipped.iterdir())
    for path in shipped.iterdir():
        assert content(made / path.name) == content(path), path.name
    assert as_read(made) == as_read(shipped)


def test_full_event_has_one_correctable_and_one_uncorrectable_word():
    acq = velkacq.Acquisition(EXAMPLES / "full_event")
    raw = acq.raw_event(0)["rawdata"]
    assert len(raw) == 2 + 6 * 131140
    found = velkacq.ecc_check(raw)
    assert [(offset, single) for _, offset, _, _, _, single in found] == [(203, 1), (131140 + 5 * 8196 + 3 + 14, 0)]
    fixed = velkacq.ecc_correct(raw)
    assert [(offset, single) for _, offset, _, _, _, single in velkacq.ecc_check(fixed)] == [(found[1][1], 0)]
    event = acq[0]
    assert len(event["data"][5]) == 4096
    assert max(event["data"][5]) == 105 + 800


def test_read_example_runs_and_leaves_nothing_behind(tmp_path):
    # Its CSV files go to a temporary folder of its own, which it removes.
    here, temp = tmp_path / "here", tmp_path / "temp"
    here.mkdir()
    temp.mkdir()
    done = subprocess.run([sys.executable, str(EXAMPLES / "read_example.py")], capture_output=True,
                          text=True, timeout=60, cwd=here, env=dict(os.environ, TMPDIR=str(temp)))
    assert done.returncode == 0, done.stderr
    assert "name: example_acquisition" in done.stdout
    assert "exported example_acquisition (chunk 0).csv: 64 rows" in done.stdout
    assert os.listdir(here) == [] and os.listdir(temp) == []
    assert "  channel 5: window labels [0, 1, 2, 3]" in done.stdout
    assert "    samples [185.0, 305.0, 425.0, 545.0, 665.0, 785.0, 905.0, 785.0," in done.stdout
    assert "event 4: 0 bytes, does not decode: Failed to parse event: required data missing" in done.stdout
    assert "decoded in a row: 4\nevents: 5\n" in done.stdout
    # Exported pedestal-corrected: the baseline of every channel is gone.
    assert "example_acquisition (chunk 0).csv: 64 rows" in done.stdout
    assert "  row: 0,0,0,0,0,0,0,0 ..." in done.stdout
