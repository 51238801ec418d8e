"""Cost of many chunk files against one, run by hand:

    python bench/bench_chunks.py [--quick]

Writes the same small wenlo16 events once into a single chunk pair and once
spread over 100 chunk pairs, then times, side by side in one run, an export
of every event, len(), indexing of events spread over the acquisition and
iteration, and prints the 100-chunk / 1-chunk ratio of each. When strace is
on the PATH it also counts the system calls that each chunk pair walked
costs (len and indexing) and the system calls per exported event.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from acquisitions import make_acquisition  # noqa: E402
from events import Case  # noqa: E402


SMALL = Case("wenlo16", 2, 2, 2)


def small_event(k):
    # Two channels, two windows of two samples each.
    return SMALL.event(seed=k).raw


def write_acquisition(folder, events, chunks):
    per_chunk = (events + chunks - 1) // chunks
    make_acquisition(folder.parent, folder.name, metadata=SMALL.metadata(),
                     chunks=[[small_event(k) for k in range(chunk * per_chunk, min(events, (chunk + 1) * per_chunk))]
                             for chunk in range(chunks)])


# ---- what the child process runs -------------------------------------------

def best_of(repeats, work):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def child_time(folder, out_dir, events, iterated, repeats):
    import itertools
    import velkacq

    acq = velkacq.Acquisition(folder)
    assert len(acq) == events
    spread = [(k * 7919) % events for k in range(200)]
    results = {
        "export": best_of(repeats, lambda: velkacq.export_csv(acq, list(range(events)), out_dir, False)),
        "len": best_of(repeats, lambda: [len(acq) for _ in range(200)]) / 200,
        "index": best_of(repeats, lambda: [acq[i] for i in spread]) / len(spread),
        "iteration": best_of(repeats, lambda: sum(1 for _ in itertools.islice(iter(acq), iterated))) / iterated,
    }
    print(json.dumps(results))


def child_calls(folder, out_dir, what, reps):
    import velkacq

    acq = velkacq.Acquisition(folder)
    last = len(acq) - 1
    for _ in range(reps):
        if what == "len":
            len(acq)
        elif what == "index":
            acq[last]
        elif what == "export":
            velkacq.export_csv(acq, list(range(last + 1)), out_dir, False)


# ---- the parent ---------------------------------------------------------------

def run_child(*args):
    done = subprocess.run([sys.executable, __file__, "--child", *map(str, args)],
                          capture_output=True, text=True, check=True)
    return done.stdout


def syscalls(strace, folder, out_dir, what, reps):
    log = pathlib.Path(out_dir) / "strace.txt"
    subprocess.run([strace, "-f", "-c", "-o", str(log), sys.executable, __file__, "--child", "calls",
                    str(folder), str(out_dir), what, str(reps)], check=True, capture_output=True)
    text = log.read_text()
    log.unlink()
    total = re.search(r"^\s*100\.00\s+\S+\s+\S+\s+(\d+)", text, re.MULTILINE)
    if total is None:
        raise RuntimeError("unexpected strace summary:\n" + text)
    return int(total.group(1))


def calls_per_rep(strace, folder, out_dir, what, reps):
    # The difference between two runs drops the interpreter's start-up.
    return (syscalls(strace, folder, out_dir, what, 2 * reps) - syscalls(strace, folder, out_dir, what, reps)) / reps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer events")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        mode, folder, out_dir, *rest = args.child
        if mode == "time":
            child_time(folder, out_dir, int(rest[0]), int(rest[1]), int(rest[2]))
        else:
            child_calls(folder, out_dir, rest[0], int(rest[1]))
        return

    events = 4000 if args.quick else 20000
    iterated = 500 if args.quick else 2000
    repeats = 3
    work = pathlib.Path(tempfile.mkdtemp(prefix="velkacq-bench-chunks-"))
    try:
        folders = {}
        for chunks in (1, 100):
            folders[chunks] = work / f"acq{chunks}"
            write_acquisition(folders[chunks], events, chunks)
        out_dir = work / "out"
        out_dir.mkdir()

        timed = {chunks: json.loads(run_child("time", folders[chunks], out_dir, events, iterated, repeats))
                 for chunks in (1, 100)}
        print(f"{events} events of {len(small_event(0))} bytes; best of {repeats}")
        print(f"{'operation':<26}{'1 chunk':>14}{'100 chunks':>14}{'ratio':>9}")
        labels = {"export": "export_csv (all, s)", "len": "len() (us)", "index": "acq[i] (us)",
                  "iteration": "next(it) (us)"}
        for key, label in labels.items():
            scale = 1 if key == "export" else 1e6
            one, many = timed[1][key] * scale, timed[100][key] * scale
            print(f"{label:<26}{one:>14.4f}{many:>14.4f}{many / one:>9.2f}")

        strace = shutil.which("strace")
        if strace is None:
            print("\nstrace not found: no system call counts")
            return
        # Fewer events: a traced export of the old cost runs for minutes.
        traced_events = 2000
        traced = {}
        for chunks in (1, 100):
            traced[chunks] = work / f"traced{chunks}"
            write_acquisition(traced[chunks], traced_events, chunks)
        print(f"\nsystem calls (strace -c -f), {traced_events} events")
        len_calls = {c: calls_per_rep(strace, traced[c], out_dir, "len", 50) for c in (1, 100)}
        index_calls = {c: calls_per_rep(strace, traced[c], out_dir, "index", 50) for c in (1, 100)}
        export_calls = {c: calls_per_rep(strace, traced[c], out_dir, "export", 1) for c in (1, 100)}
        print(f"{'measure':<40}{'1 chunk':>12}{'100 chunks':>12}")
        print(f"{'per len()':<40}{len_calls[1]:>12.1f}{len_calls[100]:>12.1f}")
        print(f"{'per acq[last]':<40}{index_calls[1]:>12.1f}{index_calls[100]:>12.1f}")
        print(f"{'per exported event':<40}{export_calls[1] / traced_events:>12.2f}{export_calls[100] / traced_events:>12.2f}")
        # len walks 100 pairs against 1; acq[last] counts and reads: 200 against 2.
        print(f"{'per chunk pair walked, len()':<40}{(len_calls[100] - len_calls[1]) / 99:>24.2f}")
        print(f"{'per chunk pair walked, acq[last]':<40}{(index_calls[100] - index_calls[1]) / 198:>24.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
