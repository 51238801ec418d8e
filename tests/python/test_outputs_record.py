"""Every output of the module over the generated acquisitions of
tools/outputs matches the committed record."""

import subprocess
import sys

from conftest import REPO


def test_outputs_match_record():
    done = subprocess.run([sys.executable, str(REPO / "tools/outputs/run.py"), "compare",
                           str(REPO / "tools/outputs/record.json")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]
