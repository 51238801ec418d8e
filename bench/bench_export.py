"""Throughput of export_csv against the disk, run by hand:

    python bench/bench_export.py [--quick] [--reps N] [--long] [--memory]

Writes a wenlo16 acquisition (16 channels x 8 windows x 64 samples) and a
fintra96 one (full events: 96 channels x 4096 samples) into a temporary
folder, each with a pedestals file, and exports them with and without
pedestal correction. Every export is timed next to a plain write of the same
CSV bytes to a file of the same folder, 8 KB per write call; the repetitions
of all cases are interleaved so that a change in the machine's speed touches
them alike. The table gives the median of export throughput / write
throughput per case (1.0 would be exporting at the speed of the disk).

--long adds a fintra96 export of 64 events (about 400 MB of CSV per case),
where the per-call costs (reading the metadata, loading the pedestals) weigh
four times less than in the 16-event row.

--memory adds the older table: MB/s, events/s and the peak resident memory of
a fresh exporting interpreter.
"""

import argparse
import gzip
import json
import os
import pathlib
import pickle
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from acquisitions import make_acquisition  # noqa: E402
from events import Case  # noqa: E402


def write_acquisition(folder, model, channels, windows, samples, events, per_chunk=100):
    case = Case(model, channels, windows, samples)
    # A few distinct events repeated: building them in Python is the slow part.
    distinct = [case.event(seed=k).raw for k in range(4)]
    bodies = [distinct[i % len(distinct)] for i in range(events)]
    make_acquisition(folder.parent, folder.name, metadata=case.metadata(),
                     chunks=[bodies[i:i + per_chunk] for i in range(0, events, per_chunk)])
    return len(distinct[0])


def write_pedestals(folder, channels, windows, samples):
    # Fractional offsets, some above the samples, so corrected cells are
    # tenths of either sign rather than whole numbers.
    data = [[[100.37 + 0.013 * k + 0.7 * w + 3.1 * c for k in range(samples)] for w in range(windows)]
            for c in range(channels)]
    (folder / "pedestals_calibration").write_bytes(gzip.compress(pickle.dumps({"data": data})))


WRITE_BLOCK = 8192


def settle(out_dir):
    # An empty folder, and no dirty pages of an earlier step left for the
    # kernel to write back while this one is timed.
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir()
    os.sync()


def timed_export(velkacq, acq, indices, out_dir, correction):
    settle(out_dir)
    start = time.perf_counter()
    velkacq.export_csv(acq, indices, out_dir, correction)
    seconds = time.perf_counter() - start
    return seconds, [p.read_bytes() for p in sorted(out_dir.iterdir())]


def timed_write(contents, out_dir):
    # The same bytes in as many files, each created and closed as the export does.
    settle(out_dir)
    start = time.perf_counter()
    for n, data in enumerate(contents):
        part = memoryview(data)
        fd = os.open(out_dir / f"copy {n}.csv", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            for offset in range(0, len(part), WRITE_BLOCK):
                os.write(fd, part[offset:offset + WRITE_BLOCK])
        finally:
            os.close(fd)
    return time.perf_counter() - start


def ratio_table(work, scale, reps, long):
    import velkacq

    cases = [
        # label, model, channels, windows, samples, events in the folder, indices exported
        ("wenlo16 16ch x 8w x 64s", "wenlo16", 16, 8, 64, 100, max(20, int(500 * scale))),
        ("fintra96 96ch x 4096s", "fintra96", 96, 128, 32, 8, max(2, int(16 * scale))),
    ]
    if long:
        cases.append(("fintra96, 64 events", "fintra96", 96, 128, 32, 8, max(8, int(64 * scale))))
    runs = []
    for label, model, channels, windows, samples, events, count in cases:
        folder = work / f"ratio-{model}-{channels}x{windows}x{samples}-{events}"
        if not folder.exists():
            write_acquisition(folder, model, channels, windows, samples, events)
            write_pedestals(folder, channels, windows, samples)
        acq = velkacq.Acquisition(folder)
        indices = [i % events for i in range(count)]
        for correction in (False, True):
            runs.append({"label": label, "correction": correction, "acq": acq, "indices": indices,
                         "ratios": [], "export_mbs": [], "write_mbs": [], "bytes": 0})
    out_dir = work / "ratio-out"
    for rep in range(reps + 1):
        for run in runs:
            export_s, contents = timed_export(velkacq, run["acq"], run["indices"], out_dir, run["correction"])
            write_s = timed_write(contents, out_dir)
            if rep == 0:
                continue  # warm-up: page cache, allocator, first imports
            size = sum(len(data) for data in contents)
            run["bytes"] = size
            run["ratios"].append(write_s / export_s)
            run["export_mbs"].append(size / 1e6 / export_s)
            run["write_mbs"].append(size / 1e6 / write_s)
    shutil.rmtree(out_dir, ignore_errors=True)

    print(f"export_csv throughput / throughput of writing the same CSV in {WRITE_BLOCK}-byte writes "
          f"(median of {reps} interleaved repetitions)")
    print(f"{'acquisition':<26}{'pedestals':>10}{'CSV MB':>9}{'export MB/s':>13}{'write MB/s':>12}"
          f"{'ratio':>8}{'min':>7}{'max':>7}")
    for run in runs:
        print(f"{run['label']:<26}{'yes' if run['correction'] else 'no':>10}{run['bytes'] / 1e6:>9.1f}"
              f"{statistics.median(run['export_mbs']):>13.1f}{statistics.median(run['write_mbs']):>12.1f}"
              f"{statistics.median(run['ratios']):>8.3f}{min(run['ratios']):>7.3f}{max(run['ratios']):>7.3f}")


def peak_rss_kib():
    # VmHWM belongs to this program alone; ru_maxrss would also count the
    # parent's memory from before the exec.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(folder, events, count, out_dir):
    import velkacq

    acq = velkacq.Acquisition(folder)
    indices = [i % events for i in range(count)]
    before = peak_rss_kib()
    start = time.perf_counter()
    velkacq.export_csv(acq, indices, out_dir, False)
    seconds = time.perf_counter() - start
    peak = peak_rss_kib()
    written = sum(p.stat().st_size for p in pathlib.Path(out_dir).iterdir())
    print(json.dumps({"seconds": seconds, "bytes": written, "rss_before_kib": before, "rss_peak_kib": peak}))


def measure(folder, events, count, work):
    out_dir = work / "out"
    shutil.rmtree(out_dir, ignore_errors=True)
    out_dir.mkdir()
    done = subprocess.run([sys.executable, __file__, "--child", str(folder), str(events), str(count), str(out_dir)],
                          capture_output=True, text=True, check=True)
    shutil.rmtree(out_dir, ignore_errors=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller exports")
    parser.add_argument("--reps", type=int, default=5, help="timed repetitions of each ratio case")
    parser.add_argument("--long", action="store_true", help="also a 64-event fintra96 export")
    parser.add_argument("--memory", action="store_true", help="also the MB/s and peak memory table")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        folder, events, count, out_dir = args.child
        child(folder, int(events), int(count), out_dir)
        return

    scale = 0.2 if args.quick else 1.0
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkacq-bench-"))
    try:
        ratio_table(work, scale, max(1, args.reps), args.long)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.memory:
        print()
        memory_table(scale)


def memory_table(scale):
    cases = [
        # label, model, channels, windows, samples, events in the folder, indices exported
        ("wenlo16 16ch x 1024", "wenlo16", 16, 32, 32, 1000, int(2000 * scale)),
        ("wenlo16 16ch x 1024", "wenlo16", 16, 32, 32, 1000, int(10000 * scale)),
        ("fintra96 96ch x 4096", "fintra96", 96, 128, 32, 100, int(100 * scale)),
        ("fintra96 96ch x 4096", "fintra96", 96, 128, 32, 100, int(300 * scale)),
    ]
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkacq-bench-"))
    try:
        made = {}
        rows = []
        for label, model, channels, windows, samples, events, count in cases:
            key = (model, channels, windows, samples, events)
            if key not in made:
                folder = work / f"{model}-{len(made)}"
                made[key] = (folder, write_acquisition(folder, model, channels, windows, samples, events))
            folder, event_bytes = made[key]
            r = measure(folder, events, count, work)
            rows.append((label, count, event_bytes / 1e6, r["bytes"] / 1e6, r["seconds"],
                         r["bytes"] / 1e6 / r["seconds"], count / r["seconds"],
                         r["rss_before_kib"] / 1024, r["rss_peak_kib"] / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    header = ("acquisition", "indices", "raw MB/evt", "CSV MB", "s", "CSV MB/s", "events/s",
              "RSS before MiB", "peak RSS MiB")
    print(f"{header[0]:<22}{header[1]:>8}{header[2]:>11}{header[3]:>10}{header[4]:>8}{header[5]:>10}"
          f"{header[6]:>10}{header[7]:>16}{header[8]:>14}")
    for row in rows:
        print(f"{row[0]:<22}{row[1]:>8}{row[2]:>11.3f}{row[3]:>10.1f}{row[4]:>8.2f}{row[5]:>10.1f}"
              f"{row[6]:>10.0f}{row[7]:>16.1f}{row[8]:>14.1f}")


if __name__ == "__main__":
    main()
