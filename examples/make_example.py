"""Writes the example acquisitions in examples/:

- example_acquisition/: five small fintra96 events in two chunks, the last
  one empty (it does not decode), with pedestals and readout metadata;
- full_event/: one fintra96 event of the board's full size (six chips of
  sixteen channels of 4096 samples), whose sample words carry the word code,
  with one correctable and one uncorrectable error in it.

Run it from anywhere; it replaces the folders' files with the same content
every time, whichever Python runs it: zlib writes the gzip headers (no time
stamp; the system's code in the OS byte, where gzip.compress writes 255 from
Python 3.13 on).
"""

import pathlib
import pickle
import struct
import zlib

EXAMPLES = pathlib.Path(__file__).resolve().parent
FOLDER = EXAMPLES / "example_acquisition"
FULL_FOLDER = EXAMPLES / "full_event"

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


def make_event(number, windows=WINDOWS, samples=SAMPLES, encode=lambda word: word):
    """A fintra96 event: per chip its id byte, one block per channel of the
    chip (header word with the channel and the first window, the samples
    stored inverted, a footer word; little-endian), three footer bytes; then
    two bytes ending the event. `encode` turns each sample word into the
    word stored."""
    per_chip = CHANNELS // CHIPS
    first_window = number % windows
    event = bytearray()
    for chip in range(CHIPS):
        event.append(chip)
        for field in range(per_chip):
            channel = chip * per_chip + field
            values = [sample(number, channel, i) for i in range(windows * samples)]
            words = [(field << 8) | first_window] + [encode(~v & 0xFFFF) for v in values] + [0]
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


# The full-size event: 64 windows of 64 samples, 4096 words per channel.
FULL_WINDOWS, FULL_SAMPLES = 64, 64

FULL_METADATA = f"""\
# Example acquisition written by examples/make_example.py
params:
  model: fintra96
  channels: {CHANNELS}
  windows: {FULL_WINDOWS}
  samples: {FULL_SAMPLES}
registers: {{}}
"""

# Bits of the word that each of the four syndrome bits covers; bits 10 to 13
# are the check bits, bit 15 makes the parity of the whole word even.
SYNDROME_BITS = [(0, 1, 3, 4, 6, 8, 10), (0, 2, 3, 5, 6, 9, 11),
                 (1, 2, 3, 7, 8, 9, 12), (4, 5, 6, 7, 8, 9, 13)]


def parity(word, bits=range(16)):
    return sum(word >> b & 1 for b in bits) & 1


def with_code(word):
    """The 10 data bits of `word` with check and parity bits set: an intact
    word (syndrome 0, even parity)."""
    word &= 0x3FF
    for check, bits in enumerate(SYNDROME_BITS):
        word |= parity(word, bits) << (10 + check)
    return word | parity(word) << 15


# Flipped bits: (byte offset of the word, bits). One bit is a correctable
# error, two bits in one word are not.
FULL_ERRORS = [(3 + 2 * 100, (4,)), (131140 + 5 * 8196 + 3 + 2 * 7, (2, 9))]


def make_full_event():
    event = bytearray(make_event(0, FULL_WINDOWS, FULL_SAMPLES, with_code))
    for offset, bits in FULL_ERRORS:
        for bit in bits:
            event[offset + bit // 8] ^= 1 << bit % 8
    return bytes(event)


def write_chunk(folder, number, events):
    records = []
    offset = 0
    for event in events:
        records.append(struct.pack("<II", offset, len(event)))
        offset += len(event)
    (folder / f"{number}.bin").write_bytes(b"".join(events))
    (folder / f"{number}.idx").write_bytes(b"".join(records))


def main():
    FOLDER.mkdir(exist_ok=True)
    (FOLDER / "metadata.yml").write_text(METADATA)
    for number, events in enumerate(CHUNKS):
        write_chunk(FOLDER, number, events)
    for name, value in (("readout_metadata", READOUT_METADATA), ("pedestals_calibration", PEDESTALS)):
        pickled = pickle.dumps(value, protocol=4)
        (FOLDER / name).write_bytes(zlib.compress(pickled, level=9, wbits=31))
    print(f"wrote {FOLDER}")

    FULL_FOLDER.mkdir(exist_ok=True)
    (FULL_FOLDER / "metadata.yml").write_text(FULL_METADATA)
    write_chunk(FULL_FOLDER, 0, [make_full_event()])
    print(f"wrote {FULL_FOLDER}")


if __name__ == "__main__":
    main()
