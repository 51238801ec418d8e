"""Export time of events whose window labels make the window-order merge work
hard, run by hand:

    python bench/bench_merge.py [--baseline DIR] [--repeat N]

Writes one-event acquisitions into a temporary folder:

- 1 MB, samples 0 (and two header words a window, so that each window still
  stores one value), two channels: one channel 0 then 1 .. 1999 rising, each
  label repeated, the other 1000 repeated then 0 (a wrapped list whose head
  the long rising list holds);
- 322 KB, default readout parameters, samples 1, the same shape in 8-bit
  labels;
- 2 MB draxin events (whole 16-bit words as labels) of 128,000 label pairs
  on channel 0 whose kind flips with every label (1, 2000, 2, 2001, ...,
  1499, 2999, 1, ... then the waiting heads, then 1500), a rising channel 1
  holding the waiting heads, and W waiting channels of one wrapped head
  each: the first rising list changes with almost every pass while W lists
  wait. The waiting heads lie one to a word of 64 labels, from word 48 up,
  so that W heads keep W words in use, the case whose cost grows with the
  words of the label range. W = 10, 250, 960 (words 48 to 1007 of the 1024),
  and 240 with eight flipping channels taking turns; beside them an easy
  event of the same size (every channel rising through its labels once);
- the flipping events with W = 10 and 250 at 2^20 labels (8 MB), sixteen
  times the most that the export fuzz target lets one input ask.

Each row also gives the time per window label of the event.

Each is exported in a fresh interpreter with the velkacq on sys.path, and,
with --baseline, with the velkacq installed in DIR (for instance an earlier
build made with `pip install --target DIR <checkout>`), printing both times
and their ratio side by side.
"""

import argparse
import hashlib
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def tavelv3_event(labels_a, labels_b, words_after, header_of):
    """Three header words, packets alternating channel A and B, one trailer word.

    `words_after` words follow each header word."""
    words = [0x5A5A, 0x5A5A, 0x5A5A]
    for a, b in zip(labels_a, labels_b):
        for channel, label in ((0, a), (1, b)):
            words.append(header_of(channel, label))
            words.extend([0x0123] * words_after)
    words.append(0xA5A5)
    return struct.pack(f">{len(words)}H", *words)


def shape(count, top, middle):
    """0 then 1 .. top - 1 rising, each repeated alike; `middle` repeated then 0.

    The first list rises until its end and holds `middle` until its front
    passes it, the second is wrapped with `middle` as its head."""
    rising = [0] + [1 + i * (top - 1) // (count - 1) for i in range(count - 1)]
    wrapped = [middle] * (count - 1) + [0]
    return rising, wrapped


def write_acquisition(folder, event, params):
    folder.mkdir(parents=True)
    lines = ["params:"] + [f"  {k}: {v}" for k, v in params.items()] + ["registers:"]
    (folder / "metadata.yml").write_text("\n".join(lines) + "\n")
    (folder / "0.bin").write_bytes(event)
    (folder / "0.idx").write_bytes(struct.pack("<II", 0, len(event)))


def cases():
    # 1 MB, samples 0: 16-bit headers, channel in the top bit, label below.
    count = (1_000_000 // 2 - 4) // 4
    a, b = shape(count, 2000, 1000)
    wide = tavelv3_event(a, b, 1, lambda c, l: (c << 15) | l)
    yield ("tavelv3 1 MB, samples 0", wide,
           {"model": "tavelv3", "channels": 2, "windows": 2000, "samples": 0,
            "chanmask": 0x8000, "chan_shift": 15, "windmask": 0x7FFF, "n_last_bits": 0,
            "n_window_headers": 2}, count * 2)
    # 322 KB, defaults: channel in bits 9-10, label in bits 1-8.
    count = (322_000 // 2 - 4) // 4
    a, b = shape(count, 255, 128)
    narrow = tavelv3_event(a, b, 1, lambda c, l: (c << 9) | (l << 1))
    yield ("tavelv3 322 KB, samples 1", narrow,
           {"model": "tavelv3", "channels": 2, "windows": 256, "samples": 1}, count * 2)
    hard = flipping_lists(128_000, 250)
    for name, lists in [
        ("draxin flipping, W = 10", flipping_lists(128_000, 10)),
        ("draxin flipping, W = 250", hard),
        ("draxin flipping, W = 960", flipping_lists(128_000, 960)),
        ("draxin 8 flipping, W = 240", flipping_lists(128_000, 240, flippers=8)),
        ("draxin easy, same size", easy_lists(labels_in(hard))),
    ]:
        yield name, draxin_event(lists), draxin_params(lists), labels_in(lists)
    for waiting in (10, 250):
        lists = flipping_lists(pairs_for(1 << 20, waiting), waiting)
        yield f"draxin flipping 2^20, W = {waiting}", draxin_event(lists), draxin_params(lists), labels_in(lists)


def draxin_params(lists):
    return {"model": "draxin", "channels": max(lists) + 1, "windows": 65536, "samples": 1,
            "n_event_headers": 1, "n_window_headers": 2, "n_footer_words": 1}


def draxin_event(lists):
    """Chunks of 15 words: a header word naming channel base 0, four packets
    (label, channel, one sample), a footer word and the word after it. The
    packets go channel after channel; the last channel's last label repeats
    to fill the last chunk."""
    packets = [(label, channel) for channel in sorted(lists) for label in lists[channel]]
    packets += [packets[-1]] * (-len(packets) % 4)
    words = []
    for at in range(0, len(packets), 4):
        words.append(0)
        for label, channel in packets[at:at + 4]:
            words.extend((label, channel, 0x0123))
        words.extend((0, 0))
    return struct.pack(f">{len(words)}H", *words)


def flipping_lists(pairs, waiting, flippers=1):
    # One head a word, none of the flipping labels (words 0 to 46).
    heads = [64 * (48 + k) + 17 for k in range(waiting)]
    lists = {}
    for f in range(flippers):
        channel = 0 if f == 0 else 1 + waiting + f
        # Below and above the last label 1500, never one of the waiting heads.
        lists[channel] = [label for i in range(pairs // flippers)
                          for label in (1 + (i + f) % 1499, 2000 + (i + f) % 1000)]
        lists[channel] += heads + [1500]
    lists[1] = [0] + heads + [65535]
    for k, head in enumerate(heads):
        lists[2 + k] = [head, 0]
    return lists


def pairs_for(labels, waiting):
    """The most pairs for which flipping_lists(pairs, waiting) has at most `labels` labels."""
    return (labels - 4 * waiting - 3) // 2


def easy_lists(labels):
    per = labels // 256
    return {c: [(c + i) % 4096 for i in range(per)] for c in range(256)}


def labels_in(lists):
    return sum(len(v) for v in lists.values())


def child(folder, out_dir):
    import velkacq

    acq = velkacq.Acquisition(folder)
    start = time.perf_counter()
    velkacq.export_csv(acq, [0], out_dir, False)
    seconds = time.perf_counter() - start
    files = sorted(pathlib.Path(out_dir).iterdir())
    digest = hashlib.sha256(b"".join(p.name.encode() + b"\0" + p.read_bytes() for p in files)).hexdigest()
    written = sum(p.stat().st_size for p in files)
    print(json.dumps({"seconds": seconds, "bytes": written, "sha256": digest, "module": velkacq.__file__}))


def measure(folder, work, module_dir, repeat):
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    best = None
    for _ in range(repeat):
        out_dir = work / "out"
        shutil.rmtree(out_dir, ignore_errors=True)
        out_dir.mkdir()
        done = subprocess.run([sys.executable, __file__, "--child", str(folder), str(out_dir)],
                              capture_output=True, text=True, check=True, env=env)
        # The export may print lines of its own before the figures.
        r = json.loads(done.stdout.strip().splitlines()[-1])
        if best is None or r["seconds"] < best["seconds"]:
            best = r
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline", help="folder holding an earlier velkacq to compare with")
    parser.add_argument("--repeat", type=int, default=3, help="runs per export; the fastest counts")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    work = pathlib.Path(tempfile.mkdtemp(prefix="velkacq-bench-merge-"))
    try:
        rows = []
        for k, (label, event, params, labels) in enumerate(cases()):
            folder = work / f"acq{k}"
            write_acquisition(folder, event, params)
            new = measure(folder, work, None, args.repeat)
            old = measure(folder, work, args.baseline, 1) if args.baseline else None
            if old and old["sha256"] != new["sha256"]:
                print(f"warning: {label}: the CSV differs from the baseline's", file=sys.stderr)
            rows.append((label, len(event) / 1e3, labels, old and old["seconds"], new["seconds"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'event':<28} {'KB':>7} {'labels':>8} {'old s':>9} {'new s':>9} {'old ns/l':>9} {'new ns/l':>9}"
          f" {'old/new':>8}")
    for label, kb, labels, old_s, new_s in rows:
        if old_s is None:
            old_s_text, old_per_label, ratio = "-", "-", "-"
        else:
            old_s_text, old_per_label, ratio = f"{old_s:.3f}", f"{old_s / labels * 1e9:.0f}", f"{old_s / new_s:.1f}"
        print(f"{label:<28} {kb:7.0f} {labels:8d} {old_s_text:>9} {new_s:9.3f} {old_per_label:>9}"
              f" {new_s / labels * 1e9:9.0f} {ratio:>8}")


if __name__ == "__main__":
    main()
