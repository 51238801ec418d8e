"""Memory of one export chunk of large events, run by hand:

    python bench/bench_export_memory.py [--quick]

Writes a fintra96 acquisition (96 channels x 4096 samples per event, about
0.75 MiB of raw bytes each) and exports 300 of its events (one export chunk)
in a fresh interpreter. Prints the growth of the peak resident memory during
the export against the raw bytes of the exported events, and how much of it
the process still holds once export_csv has returned.
"""

import argparse
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from acquisitions import make_acquisition  # noqa: E402
from events import Case  # noqa: E402


def write_acquisition(folder, events, windows=128, samples=32):
    case = Case("fintra96", 96, windows, samples)
    # A few distinct events repeated: building them in Python is the slow part.
    distinct = [case.event(seed=k).raw for k in range(4)]
    bodies = [distinct[k % len(distinct)] for k in range(events)]
    make_acquisition(folder.parent, folder.name, metadata=case.metadata(), chunks=[bodies])
    return sum(map(len, bodies))


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(folder, events, out_dir):
    import velkacq

    acq = velkacq.Acquisition(folder)
    before = status_kib("VmRSS")
    # Resets VmHWM to the present size, so the peak is the export's own.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    start = time.perf_counter()
    velkacq.export_csv(acq, list(range(events)), out_dir, False)
    seconds = time.perf_counter() - start
    print(json.dumps({"before": before, "peak": status_kib("VmHWM"), "after": status_kib("VmRSS"),
                      "seconds": seconds}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="60 events instead of 300")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        folder, events, out_dir = args.child
        child(folder, int(events), out_dir)
        return

    events = 60 if args.quick else 300
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkacq-bench-memory-"))
    try:
        folder = work / "fintra"
        raw = write_acquisition(folder, events)
        out_dir = work / "out"
        out_dir.mkdir()
        done = subprocess.run([sys.executable, __file__, "--child", str(folder), str(events), str(out_dir)],
                              capture_output=True, text=True, check=True)
        r = json.loads(done.stdout)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    mib = 1024.0
    growth = (r["peak"] - r["before"]) * 1024
    retained = (r["after"] - r["before"]) / mib
    print(f"{'events':>7}{'raw MiB':>10}{'RSS before':>12}{'peak':>10}{'after':>10}"
          f"{'peak growth/raw':>17}{'kept after (MiB)':>18}{'s':>8}")
    print(f"{events:>7}{raw / 2**20:>10.1f}{r['before'] / mib:>12.1f}{r['peak'] / mib:>10.1f}"
          f"{r['after'] / mib:>10.1f}{growth / raw:>17.2f}{retained:>18.1f}{r['seconds']:>8.1f}")


if __name__ == "__main__":
    main()
