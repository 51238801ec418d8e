"""Cost of the word-code scan on a full fintra96 buffer, side by side.

Two interpreters run at once: one with the default pool, one with
VELKACQ_NUM_THREADS=1 (the pool is sized once per process). The parent asks
each in turn for one round of every measurement, so both see the same
machine load; each figure is the median over the rounds.

Printed per worker setting:
- ecc_correct time over the time of copying the buffer (bytearray(buf),
  the copy ecc_correct itself returns), for random words (every word
  damaged) and for a clean buffer;
- ecc_check and ecc_correct throughput on a clean buffer and on one with
  a thousand single errors;
- the time of one call after a pause in which idle workers go to sleep.

Then, for the pool side, the cost of each kind of argument on the clean
buffer: bytes, bytearray, memoryview, array.array('B'), a NumPy uint8
array (when NumPy is there), and a list and a tuple of ints (read item by
item, as a sequence), each also over the cost of bytes. With
--baseline PYTHON, an interpreter whose velkacq is an earlier build (for
instance /work/venv-base/bin/python), a third interpreter with that build
runs in the same rounds and the table gives its figures and the ratio old /
new side by side.

Run by hand:

    python bench/bench_ecc.py [--rounds N] [--seconds S] [--threads N] [--baseline PYTHON]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, random, sys, time
import velkacq

BLOCK = 131140
FULL = 2 + 6 * BLOCK
seconds = float(sys.argv[1])

def range_start(c):
    return (c // 16) * BLOCK + (c % 16) * 8196 + 3

clean = bytes(FULL)
rng = random.Random(1)
noisy = bytearray(FULL)
for at in rng.sample([range_start(c) + j for c in range(96) for j in range(0, 8192, 2)], 1000):
    noisy[at + rng.randrange(2)] = 1 << rng.randrange(8)
noisy = bytes(noisy)
randomw = rng.randbytes(FULL)

def per_call(function, buffer):
    # Best of short bursts: the least disturbed figure of this round.
    best = float("inf")
    deadline = time.perf_counter() + seconds
    while True:
        start = time.perf_counter()
        function(buffer)
        best = min(best, time.perf_counter() - start)
        if time.perf_counter() >= deadline:
            return best

def after_idle(function, buffer):
    # Each call after a pause long enough for idle workers to go to sleep,
    # as when the caller does other work between events.
    times = []
    deadline = time.perf_counter() + seconds
    while True:
        time.sleep(0.002)
        start = time.perf_counter()
        function(buffer)
        times.append(time.perf_counter() - start)
        if time.perf_counter() >= deadline:
            return sorted(times)[len(times) // 2]

cases = {
    "copy": (bytearray, clean),
    "correct random": (velkacq.ecc_correct, randomw),
    "correct clean": (velkacq.ecc_correct, clean),
    "correct 1000": (velkacq.ecc_correct, noisy),
    "check clean": (velkacq.ecc_check, clean),
    "check 1000": (velkacq.ecc_check, noisy),
}

# The same clean buffer as each kind of argument.
import array
kinds = {"bytes": clean, "bytearray": bytearray(clean), "memoryview": memoryview(clean),
         "array.array('B')": array.array("B", clean), "list": list(clean), "tuple": tuple(clean)}
try:
    import numpy
    kinds["numpy uint8"] = numpy.frombuffer(clean, dtype=numpy.uint8)
except ImportError:
    pass
for kind, argument in kinds.items():
    cases["kind check " + kind] = (velkacq.ecc_check, argument)
    cases["kind correct " + kind] = (velkacq.ecc_correct, argument)
for function, buffer in cases.values():
    function(buffer)
print("ready", flush=True)
for line in sys.stdin:
    out = {k: per_call(f, b) for k, (f, b) in cases.items()}
    out["check clean idle"] = after_idle(velkacq.ecc_check, clean)
    out["correct random idle"] = after_idle(velkacq.ecc_correct, randomw)
    print(json.dumps(out), flush=True)
"""


KINDS = ["bytes", "bytearray", "memoryview", "array.array('B')", "numpy uint8", "list", "tuple"]


def start_child(threads, seconds, python=sys.executable):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELKACQ_")}
    if threads is not None:
        env["VELKACQ_NUM_THREADS"] = threads
    child = subprocess.Popen([python, "-c", CHILD, str(seconds)], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if child.stdout.readline().strip() != "ready":
        raise RuntimeError("benchmark child failed to start")
    return child


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7, help="interleaved rounds")
    parser.add_argument("--seconds", type=float, default=0.2, help="time per case per round")
    parser.add_argument("--threads", default=None,
                        help="VELKACQ_NUM_THREADS of the pool side (default: unset)")
    parser.add_argument("--baseline", metavar="PYTHON",
                        help="an interpreter with an earlier velkacq, for the argument kinds")
    args = parser.parse_args()

    full = 2 + 6 * 131140
    pool_label = f"pool ({args.threads or 'default'}; {os.cpu_count()} cpus)"
    sides = {pool_label: args.threads, "one thread": "1"}
    children = {label: start_child(t, args.seconds) for label, t in sides.items()}
    if args.baseline:
        children["baseline"] = start_child(args.threads, args.seconds, args.baseline)
    rounds = {label: [] for label in children}
    for _ in range(args.rounds):
        for label, child in children.items():
            child.stdin.write("go\n")
            child.stdin.flush()
            rounds[label].append(json.loads(child.stdout.readline()))
    for child in children.values():
        child.stdin.close()
        child.wait()

    def median(label, case):
        return statistics.median(r[case] for r in rounds[label])

    labels = list(sides)
    width = max(len(label) for label in labels) + 2
    print(f"full buffer: {full} bytes, {args.rounds} interleaved rounds, median of best-per-round")
    print()
    print(f"{'':<40}" + "".join(f"{label:>{width}}" for label in labels))
    rows = [
        ("copy (bytearray) us", lambda l: f"{median(l, 'copy') * 1e6:.0f}"),
        ("ecc_correct random / copy", lambda l: f"{median(l, 'correct random') / median(l, 'copy'):.1f}x"),
        ("ecc_correct clean / copy", lambda l: f"{median(l, 'correct clean') / median(l, 'copy'):.1f}x"),
        ("ecc_correct 1000 errors / copy", lambda l: f"{median(l, 'correct 1000') / median(l, 'copy'):.1f}x"),
        ("ecc_correct random us", lambda l: f"{median(l, 'correct random') * 1e6:.0f}"),
        ("ecc_check clean GB/s", lambda l: f"{full / median(l, 'check clean') / 1e9:.2f}"),
        ("ecc_check 1000 errors GB/s", lambda l: f"{full / median(l, 'check 1000') / 1e9:.2f}"),
        ("ecc_correct clean GB/s", lambda l: f"{full / median(l, 'correct clean') / 1e9:.2f}"),
        ("after 2 ms idle: ecc_check clean us", lambda l: f"{median(l, 'check clean idle') * 1e6:.0f}"),
        ("after 2 ms idle: ecc_correct random us",
         lambda l: f"{median(l, 'correct random idle') * 1e6:.0f}"),
    ]
    for name, cell in rows:
        print(f"{name:<40}" + "".join(f"{cell(label):>{width}}" for label in labels))

    # Argument kinds, pool side, against the baseline when there is one.
    print()
    columns = ["new us", "new / bytes"]
    if args.baseline:
        columns += ["old us", "old / bytes", "old / new"]
    print(f"clean full buffer by argument kind, pool side{', old build: ' + args.baseline if args.baseline else ''}")
    print(f"{'':<40}" + "".join(f"{c:>13}" for c in columns))
    for function in ("check", "correct"):
        for kind in KINDS:
            case = f"kind {function} {kind}"
            if case not in rounds[pool_label][0]:
                continue
            new = median(pool_label, case)
            cells = [f"{new * 1e6:.0f}", f"{new / median(pool_label, f'kind {function} bytes'):.2f}x"]
            if args.baseline and case in rounds["baseline"][0]:
                old = median("baseline", case)
                cells += [f"{old * 1e6:.0f}", f"{old / median('baseline', f'kind {function} bytes'):.2f}x",
                          f"{old / new:.1f}x"]
            print(f"{'ecc_' + function + ' ' + kind:<40}" + "".join(f"{c:>13}" for c in cells))


if __name__ == "__main__":
    main()
