"""Throughput and peak memory of export_csv, run by hand:

    python bench/bench_export.py [--quick]

Writes a wenlo16 and a fintra96 acquisition (96 channels x 4096 samples per
event) into a temporary folder, exports them in a fresh interpreter each, and
prints MB/s of CSV written, events per second and the peak resident memory of
the exporting process (before the export and at its peak).
"""

import argparse
import json
import os
import pathlib
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def le_words(words):
    return struct.pack(f"<{len(words)}H", *words)


def wenlo16_event(channels, window_samples, seed):
    out = [b"\xc3"]
    for c in range(channels):
        samples = [~((seed * 7 + c * 13 + s) % 1024) & 0xFFFF for s in range(window_samples)]
        out.append(le_words([c << 8, *samples, 0xFF5A]))
    out.append(b"\xee\xee")
    return b"".join(out)


def fintra96_event(window_samples, seed):
    out = []
    for chip in range(6):
        out.append(bytes([chip]))
        for j in range(16):
            samples = [~((seed * 5 + chip * 16 + j + s) % 1024) & 0xFFFF for s in range(window_samples)]
            out.append(le_words([j << 8, *samples, 0x5A5A]))
        out.append(b"\xa5" * 3)
    out.append(b"\xa5\xa5")
    return b"".join(out)


def write_acquisition(folder, model, channels, windows, samples, events, per_chunk=100):
    folder.mkdir(parents=True)
    (folder / "metadata.yml").write_text(
        f"params:\n  model: {model}\n  channels: {channels}\n  windows: {windows}\n  samples: {samples}\n"
        "registers:\n")
    # A few distinct events repeated: building them in Python is the slow part.
    distinct = [wenlo16_event(channels, windows * samples, k) if model == "wenlo16"
                else fintra96_event(windows * samples, k) for k in range(4)]
    for chunk in range((events + per_chunk - 1) // per_chunk):
        count = min(per_chunk, events - chunk * per_chunk)
        bodies = [distinct[(chunk * per_chunk + i) % len(distinct)] for i in range(count)]
        offset = 0
        index = []
        for body in bodies:
            index.append(struct.pack("<II", offset, len(body)))
            offset += len(body)
        (folder / f"{chunk}.bin").write_bytes(b"".join(bodies))
        (folder / f"{chunk}.idx").write_bytes(b"".join(index))
    return len(distinct[0])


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
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        folder, events, count, out_dir = args.child
        child(folder, int(events), int(count), out_dir)
        return

    scale = 0.2 if args.quick else 1.0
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
