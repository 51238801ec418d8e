"""Memory and time of loading the pedestals for an export, run by hand:

    python bench/bench_pedestals_memory.py [--quick] [--against OTHER_PYTHON] [--limit-gib N]

Writes a small wenlo16 acquisition and, in turn, three pedestals files: a
small valid one followed by a long tail of other bytes, a large valid one
(the pedestals themselves are big), and a tail alone (not gzip). Each runs
export_csv(..., True) of one event in a fresh interpreter, which prints the
growth of its peak resident memory and the time of the call.

A second table takes small files that would take gigabytes to hold (memo
references, tiny opcodes, skipped padding) and tables written by Python's
own pickler, and prints the peak of the whole process, the time of the
call, what it returned and whether the CSV is that of an export without
correction ("as plain": a file that is not loaded gives yes). Its children
run under an address-space limit of N GiB (default 4) above their start,
so that a build which does not stop at its ceiling shows a peak near the
limit instead of taking the machine's memory.

With --against, the same files are also run under another interpreter (e.g.
a build from before a change) and the two are printed side by side.
"""

import argparse
import gzip
import json
import pathlib
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from acquisitions import make_acquisition  # noqa: E402
from pedestal_files import empty_lists, fintra96_table, gzip_runs, padded_row, row_by_memo, shared_rows  # noqa: E402
from bench_export_memory import status_kib  # noqa: E402  (this folder)
from events import Case  # noqa: E402

CASE = Case("wenlo16", 4, 4, 4)


def child(folder, out_dir):
    import velkacq

    acq = velkacq.Acquisition(folder)
    before = status_kib("VmRSS")
    # Resets VmHWM to the present size, so the peak is the export's own.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    start = time.perf_counter()
    velkacq.export_csv(acq, [0], out_dir, True)
    seconds = time.perf_counter() - start
    print(json.dumps({"growth": status_kib("VmHWM") - before, "seconds": seconds}))


def whole_child(folder, out_dir, limit_gib):
    import resource

    import velkacq

    limit = status_kib("VmSize") * 1024 + int(limit_gib) * 2**30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    acq = velkacq.Acquisition(folder)
    plain = pathlib.Path(out_dir) / "plain"
    plain.mkdir()
    velkacq.export_csv(acq, [0], str(plain), False)
    start = time.perf_counter()
    result = velkacq.export_csv(acq, [0], out_dir, True)
    seconds = time.perf_counter() - start
    name = next(plain.iterdir()).name
    as_plain = (pathlib.Path(out_dir) / name).read_bytes() == (plain / name).read_bytes()
    print(json.dumps({"peak": status_kib("VmHWM"), "seconds": seconds, "result": repr(result),
                      "as_plain": as_plain}))


def small_files():
    return [
        ("40,000,000 empty lists in a list", empty_lists(40_000_000)),
        ("100,000,000 empty lists in a list", empty_lists(100_000_000)),
        ("[ch] * 6000, ch = [row] * 6000, by memo", row_by_memo(6000)),
        ("80 MiB pad, 750-float row x 1,000,000", padded_row(80 << 20, 1_000_000)),
        ("460 MiB pad, 750-float row x 4,000,000", padded_row(460 << 20, 4_000_000)),
        ("[[row] * 512 for 96], 64-float row", [pickle.dumps(shared_rows(), protocol=4)]),
        ("96 x 64 x 64 floats written out", [pickle.dumps(fintra96_table(), protocol=5)]),
    ]


def run_small_files(pythons, work, folder, limit_gib):
    target = folder / "pedestals_calibration"
    header = f"{'small pedestals file':<42}{'file KB':>9}"
    for name, _ in pythons:
        header += f"{name + ' peak MiB':>18}{name + ' s':>10}{'returns':>9}{'as plain':>10}"
    print()
    print(header)
    for label, parts in small_files():
        target.write_bytes(gzip_runs(parts))
        line = f"{label:<42}{target.stat().st_size / 1000:>9.0f}"
        for _, python in pythons:
            out_dir = work / "out"
            shutil.rmtree(out_dir, ignore_errors=True)
            out_dir.mkdir()
            done = subprocess.run([python, __file__, "--whole-child", str(folder), str(out_dir), str(limit_gib)],
                                  capture_output=True, text=True, check=True)
            r = json.loads(done.stdout)
            line += (f"{r['peak'] / 1024:>18.0f}{r['seconds']:>10.2f}{r['result']:>9}"
                     f"{'yes' if r['as_plain'] else 'no':>10}")
        print(line, flush=True)


def pedestals(labels, samples):
    return {"data": [[[0.25 + s for s in range(samples)] for _ in range(labels)] for _ in range(CASE.channels)]}


def write_tail(path, mib):
    """Appends `mib` MiB of bytes that are not gzip (and do not compress)."""
    block = bytes((k * 2654435761 >> 13) & 0xFF for k in range(1 << 20))
    with open(path, "ab") as f:
        for _ in range(mib):
            f.write(block)


def files(tail_mib, big_labels):
    small = gzip.compress(pickle.dumps(pedestals(CASE.windows, CASE.samples)), mtime=0)
    big = gzip.compress(pickle.dumps(pedestals(big_labels, 1024)), mtime=0)
    return [
        (f"small member + {tail_mib} MiB tail", small, tail_mib),
        (f"large member ({CASE.channels}x{big_labels}x1024 floats)", big, 0),
        (f"{tail_mib} MiB, not gzip", b"", tail_mib),
    ]


def run(python, folder, out_dir):
    done = subprocess.run([python, __file__, "--child", str(folder), str(out_dir)], capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a 64 MiB tail instead of 512 MiB")
    parser.add_argument("--against", help="another interpreter to run the same files with")
    parser.add_argument("--limit-gib", type=int, default=4,
                        help="address-space limit of the small-file children above their start")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--whole-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if args.whole_child:
        whole_child(*args.whole_child)
        return

    tail_mib = 64 if args.quick else 512
    pythons = [("this", sys.executable)] + ([("against", args.against)] if args.against else [])
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkacq-bench-pedestals-"))
    try:
        folder = make_acquisition(work, "acq", metadata=CASE.metadata(), chunks=[[CASE.event(seed=1).raw]])
        target = folder / "pedestals_calibration"
        header = f"{'pedestals file':<40}{'file MiB':>10}"
        for name, _ in pythons:
            header += f"{name + ' peak MiB':>18}{name + ' s':>12}"
        print(header)
        for label, head, tail in files(tail_mib, 256 if args.quick else 2048):
            target.write_bytes(head)
            write_tail(target, tail)
            line = f"{label:<40}{target.stat().st_size / 2**20:>10.1f}"
            for _, python in pythons:
                out_dir = work / "out"
                shutil.rmtree(out_dir, ignore_errors=True)
                out_dir.mkdir()
                r = run(python, folder, out_dir)
                line += f"{r['growth'] / 1024:>18.1f}{r['seconds']:>12.3f}"
            print(line, flush=True)
        run_small_files(pythons, work, folder, args.limit_gib)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
