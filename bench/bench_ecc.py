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

Run by hand:

    python bench/bench_ecc.py [--rounds N] [--seconds S] [--threads N]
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
for function, buffer in cases.values():
    function(buffer)
print("ready", flush=True)
for line in sys.stdin:
    out = {k: per_call(f, b) for k, (f, b) in cases.items()}
    out["check clean idle"] = after_idle(velkacq.ecc_check, clean)
    out["correct random idle"] = after_idle(velkacq.ecc_correct, randomw)
    print(json.dumps(out), flush=True)
"""


def start_child(threads, seconds):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELKACQ_")}
    if threads is not None:
        env["VELKACQ_NUM_THREADS"] = threads
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(seconds)], env=env,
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
    args = parser.parse_args()

    full = 2 + 6 * 131140
    pool_label = f"pool ({args.threads or 'default'}; {os.cpu_count()} cpus)"
    sides = {pool_label: args.threads, "one thread": "1"}
    children = {label: start_child(t, args.seconds) for label, t in sides.items()}
    rounds = {label: [] for label in sides}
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


if __name__ == "__main__":
    main()
