"""Writes the small example acquisition in examples/example_acquisition/.

Run it from anywhere; it replaces the folder's files with the same bytes
every time (the gzip headers carry no time stamp).
"""

import gzip
import pathlib
import pickle
import struct

FOLDER = pathlib.Path(__file__).resolve().parent / "example_acquisition"

CHANNELS, WINDOWS, SAMPLES = 96, 4, 4
CHIPS = 6

METADATA = f"""\
# Example acquisition written by examples/make_example.py
params:
  model: fintra96
  channels: {CHANNELS}
  windows: {WINDOWS}
  samples: {SAMPLES}
registers:
  trigger_delay: 12
  test_pattern: false
"""

READOUT_METADATA = {"board": "example", "run": 1, "temperature_c": [31.5, 32.0]}


def baseline(channel):
    return 100 + channel % 8


# Pedestals indexed [channel][window label][sample]: each channel's baseline.
PEDESTALS = {"data": [[[float(baseline(c))] * SAMPLES for _ in range(WINDOWS)]
                      for c in range(CHANNELS)]}


def sample(event, channel, i):
    """A flat baseline per channel; one channel per event carries a pulse."""
    if channel != (event * 17 + 5) % CHANNELS:
        return baseline(channel)
    return baseline(channel) + max(0, 800 - 120 * abs(i - 6))


def make_event(number):
    """A fintra96 event: per chip its id byte, one block per channel of the
    chip (header word with the channel and the first window, the samples
    stored inverted, a footer word; little-endian), three footer bytes; then
    two bytes ending the event."""
    per_chip = CHANNELS // CHIPS
    first_window = number % WINDOWS
    event = bytearray()
    for chip in range(CHIPS):
        event.append(chip)
        for field in range(per_chip):
            channel = chip * per_chip + field
            values = [sample(number, channel, i) for i in range(WINDOWS * SAMPLES)]
            words = [(field << 8) | first_window] + [~v & 0xFFFF for v in values] + [0]
            event += struct.pack(f"<{len(words)}H", *words)
        event += bytes(3)
    event += bytes(2)
    return bytes(event)


# Two chunks: three events, then one more and an empty one, which does not
# decode.
CHUNKS = [
    [make_event(0), make_event(1), make_event(2)],
    [make_event(3), b""],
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
    for name, value in (("readout_metadata", READOUT_METADATA), ("pedestals_calibration", PEDESTALS)):
        pickled = pickle.dumps(value, protocol=4)
        (FOLDER / name).write_bytes(gzip.compress(pickled, mtime=0))
    print(f"wrote {FOLDER}")


if __name__ == "__main__":
    main()
