"""Every output of the module over the generated acquisitions of
tools/outputs matches the committed record."""

import subprocess
import sys

from conftest import REPO


def test_outputs_match_record():
    # One process: the other tests keep the cores busy, and a pool of
    # workers would only add its own start-up.
    done = subprocess.run([sys.executable, str(REPO / "tools/outputs/run.py"), "compare",
                           str(REPO / "tools/outputs/record.json"), "-j", "1"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]
