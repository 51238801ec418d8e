"""Throughput of the word-code scan (ecc_check, ecc_correct) on a full
fintra96 buffer, for 1, 2 and all workers, clean and with a thousand errors.

The pool is made once per process, so each worker count runs in a fresh
interpreter with VELKACQ_NUM_THREADS set. Run by hand:

    python bench/bench_ecc.py [--seconds S]
"""

import argparse
import json
import os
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
noisy = bytearray(FULL)
rng = random.Random(1)
for at in rng.sample([range_start(c) + j for c in range(96) for j in range(0, 8192, 2)], 1000):
    noisy[at + rng.randrange(2)] = 1 << rng.randrange(8)
noisy = bytes(noisy)

def rate(function, buffer):
    function(buffer)
    runs, start = 0, time.perf_counter()
    while True:
        function(buffer)
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return runs * len(buffer) / elapsed / 1e6, elapsed / runs * 1e6

out = {}
for name, buffer in (("clean", clean), ("1000 errors", noisy)):
    out[name] = {f.__name__: rate(f, buffer) for f in (velkacq.ecc_check, velkacq.ecc_correct)}
    out[name]["records"] = len(velkacq.ecc_check(buffer))
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    args = parser.parse_args()

    counts = [("1", "1"), ("2", "2"), (f"all ({os.cpu_count()})", "0")]
    print(f"{'workers':<10} {'buffer':<12} {'records':>7} {'ecc_check MB/s':>15} {'us/call':>8} "
          f"{'ecc_correct MB/s':>17} {'us/call':>8}")
    for label, setting in counts:
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELKACQ_")}
        env["VELKACQ_NUM_THREADS"] = setting
        done = subprocess.run([sys.executable, "-c", CHILD, str(args.seconds)], env=env,
                              capture_output=True, text=True, check=True)
        for buffer, r in json.loads(done.stdout).items():
            check, correct = r["ecc_check"], r["ecc_correct"]
            print(f"{label:<10} {buffer:<12} {r['records']:>7} {check[0]:>15.0f} {check[1]:>8.0f} "
                  f"{correct[0]:>17.0f} {correct[1]:>8.0f}")


if __name__ == "__main__":
    main()
