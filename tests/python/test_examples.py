"""The shipped example: its files are what its script writes, and the
reading script runs."""

import importlib.util
import subprocess
import sys

from conftest import REPO

EXAMPLES = REPO / "examples"


def test_example_files_match_their_script(tmp_path, capsys):
    spec = importlib.util.spec_from_file_location("make_example", EXAMPLES / "make_example.py")
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    script.FOLDER = tmp_path / "example_acquisition"
    script.main()
    written = {p.name: p.read_bytes() for p in script.FOLDER.iterdir()}
    shipped = {p.name: p.read_bytes() for p in (EXAMPLES / "example_acquisition").iterdir()}
    assert written == shipped


def test_read_example_runs():
    done = subprocess.run([sys.executable, str(EXAMPLES / "read_example.py")], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "name: example_acquisition" in done.stdout
    assert "  channel 5: window labels [0, 1, 2, 3]" in done.stdout
    assert "    samples [185.0, 305.0, 425.0, 545.0, 665.0, 785.0, 905.0, 785.0," in done.stdout
    assert "event 4: 0 bytes, does not decode: Failed to parse event: required data missing" in done.stdout
    assert "decoded in a row: 4\nevents: 5\n" in done.stdout
    # Exported pedestal-corrected: the baseline of every channel is gone.
    assert "example_acquisition (chunk 0).csv: 64 rows" in done.stdout
    assert "  row: 0,0,0,0,0,0,0,0 ..." in done.stdout
