"""Throughput of Acquisition.parsed_event for each parser family.

Run by hand after installing the module:

    python bench/bench_parsed_event.py [--seconds S]

Each row writes an acquisition of realistic events of one family to a
temporary folder and decodes them in a loop; the families are those of the
board-model table, each through one of its models. Columns: the event size, events
decoded per second, megabytes of raw data per second, and millions of
numbers (samples, labels, time indices, timing values) put into the dicts per
second. Two references: raw_event alone (reading the event, no decoding), and
pickle.loads of the same dict, which makes the same Python objects from C
code and so bounds what building the dict can cost.
"""

import argparse
import pathlib
import pickle
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import velkacq  # noqa: E402
from acquisitions import make_acquisition  # noqa: E402
from events import FAMILY_OF_MODEL, SMALL, Case  # noqa: E402

# Realistic (channels, windows, samples) of each family; a family missing
# here runs with the small geometry of the tests.
GEOMETRY = {
    "fintra96": (96, 128, 32),
    "wenlo16": (16, 32, 64),
    "tavelv3s": (4, 64, 32),
    "korrimv3": (4, 64, 32),
    "tavelv3": (4, 64, 32),
    "osmet": (8, 64, 64),
    "hurnav1": (64, 64, 32),
    "draxinv1": (32, 64, 64),
}

EVENTS_PER_ACQUISITION = 4


def rows():
    """(family, model, channels, windows, samples) of every family in table
    order, through the model named after it or else its first model."""
    models = {}
    for model, family in FAMILY_OF_MODEL.items():
        models.setdefault(family, []).append(model)
    for family, names in models.items():
        model = family if family in names else names[0]
        yield (family, model, *GEOMETRY.get(family, SMALL[family]))


def numbers_in(parsed):
    count = 0
    for key in ("data", "window_labels", "time", "timing"):
        if parsed[key] is not None:
            count += sum(len(channel) for channel in parsed[key])
    return count


def rate(call, seconds):
    """Calls per second of `call(i)`, over at least `seconds`."""
    calls = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for i in range(EVENTS_PER_ACQUISITION):
            call(i)
        calls += EVENTS_PER_ACQUISITION
        now = time.perf_counter()
        if now >= deadline:
            return calls / (now - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time spent decoding per row (2)")
    seconds = parser.parse_args().seconds
    header = (f"{'family':<10} {'model':<13} {'geometry':>14} {'bytes/event':>12} {'events/s':>10} "
              f"{'MB/s':>8} {'Mnum/s':>8} {'raw_event/s':>12} {'pickle/s':>10} {'vs pickle':>10}")
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory() as root:
        for family, model, channels, windows, samples in rows():
            case = Case(model, channels, windows, samples)
            events = [case.event(seed) for seed in range(2)]
            raws = [events[i % 2].raw for i in range(EVENTS_PER_ACQUISITION)]
            folder = make_acquisition(root, name=family, metadata=case.metadata(), chunks=[raws])
            acq = velkacq.Acquisition(folder)
            parsed = acq.parsed_event(0)
            assert parsed == events[0].parsed(), family
            size = sum(len(raw) for raw in raws) / len(raws)
            numbers = numbers_in(parsed)
            blobs = [pickle.dumps(events[i % 2].parsed(), protocol=5) for i in range(EVENTS_PER_ACQUISITION)]
            del parsed

            parsed_rate = rate(acq.parsed_event, seconds)
            raw_rate = rate(acq.raw_event, seconds / 2)
            pickle_rate = rate(lambda i: pickle.loads(blobs[i]), seconds / 2)
            geometry = f"{channels}x{windows}x{samples}"
            print(f"{family:<10} {model:<13} {geometry:>14} {size:>12.0f} {parsed_rate:>10.1f} "
                  f"{parsed_rate * size / 1e6:>8.1f} {parsed_rate * numbers / 1e6:>8.1f} "
                  f"{raw_rate:>12.1f} {pickle_rate:>10.1f} {parsed_rate / pickle_rate:>9.2f}x")


if __name__ == "__main__":
    main()
