"""Writes the small example acquisition in examples/example_acquisition/.

Run it from anywhere; it replaces the folder's files with the same bytes
every time (the gzip headers carry no time stamp).
"""

import gzip
import pathlib
import pickle
import struct

FOLDER = pathlib.Path(__file__).resolve().parent / "example_acquisition"

METADATA = """\
# Example acquisition written by examples/make_example.py
params:
  model: fintra96
  channels: 96
  windows: 64
  samples: 32
registers:
  trigger_delay: 12
  test_pattern: false
"""

READOUT_METADATA = {"board": "example", "run": 1, "temperature_c": [31.5, 32.0]}


def make_event(number, length):
    """Stand-in event bytes: a counter pattern that differs per event."""
    return bytes((number * 31 + i) % 256 for i in range(length))


# Two chunks: three events, then two (one of them empty).
CHUNKS = [
    [make_event(0, 16), make_event(1, 24), make_event(2, 8)],
    [make_event(3, 32), b""],
]


def write_chunk(number, events):
    records = []
    offset = 0
    for event in events:
        records.append(struct.pack("<II", offset, len(event)))
        offset += len(event)
    (FOLDER / f"{number}.bin").write_bytes(b"".join(events))
    (FOLDER / f"{number}.idx").write_bytes(b"".join(records))


def main():
    FOLDER.mkdir(exist_ok=True)
    (FOLDER / "metadata.yml").write_text(METADATA)
    for number, events in enumerate(CHUNKS):
        write_chunk(number, events)
    pickled = pickle.dumps(READOUT_METADATA, protocol=4)
    (FOLDER / "readout_metadata").write_bytes(gzip.compress(pickled, mtime=0))
    print(f"wrote {FOLDER}")


if __name__ == "__main__":
    main()
