"""Valid raw events of the eight board families, written from their byte
formats with the default readout parameters, each with the decoded content
it must give.

Every builder takes the acquisition's channels, windows and samples (as
metadata.yml states them) and a seed that varies the samples and labels, and
returns an Event. The models come from the module's own board-model table,
each with the builder of its parser's family; `Case` ties a model string to a
geometry that suits it.
"""

import inspect
import re
import struct
from dataclasses import dataclass

from acquisitions import REPO, metadata_text


@dataclass
class Event:
    raw: bytes
    data: list            # per channel, floats
    window_labels: list   # per channel, ints
    time: list            # per channel, ints
    timing: list = None   # per channel, ints (hurnav1 family only)
    ecc_channels: int = None  # 96 for fintra96

    def parsed(self):
        """The parsed-event dict of this event."""
        return {
            "data": self.data,
            "window_labels": self.window_labels,
            "time": self.time,
            "timing": self.timing,
            "ecc_errors": None if self.ecc_channels is None else [[] for _ in range(self.ecc_channels)],
        }


def be(words):
    return struct.pack(f">{len(words)}H", *words)


def le(words):
    return struct.pack(f"<{len(words)}H", *words)


def pattern(seed, channel, i, modulus):
    return (seed * 7919 + channel * 131 + i * 17) % modulus


def time_axis(labels, windows, samples):
    """Time indices of one channel: labels relative to the first, with one wrap."""
    if not labels:
        return []
    first = labels[0]
    out = []
    for label in labels:
        r = label - first if label >= first else label + windows - first
        out.extend((r * samples + s) % 65536 for s in range(samples))
    return out


def empty(channels):
    return [[] for _ in range(channels)], [[] for _ in range(channels)], [[] for _ in range(channels)]


def finish(data, labels, windows, samples, timed_channels):
    time = [time_axis(labels[c], windows, samples) if c < timed_channels else [] for c in range(len(labels))]
    return data, labels, time


BUILDERS = {}  # family: builder
SMALL = {}     # family: a small geometry (channels, windows, samples) that it decodes


def builder(family):
    """Registers the decorated function as the builder of `family`; its
    default geometry is the family's small geometry."""
    def register(build):
        defaults = inspect.signature(build).parameters
        BUILDERS[family] = build
        SMALL[family] = tuple(defaults[key].default for key in ("channels", "windows", "samples"))
        return build
    return register


# ---- fintra96 and wenlo16: channel blocks of inverted 10-bit samples ----

def inverted_block(field, first_window, values):
    """Header word, samples stored inverted, one footer word (little-endian)."""
    return le([(field << 8) | first_window] + [~v & 0xFFFF for v in values] + [0])


def block_labels(first_window, windows):
    return [(first_window + i) % windows for i in range(windows)] if windows else []


@builder("fintra96")
def fintra96_event(channels=96, windows=4, samples=2, seed=0, chips=range(6)):
    """Chip packets (chip byte, channels/6 blocks, 3 footer bytes), then 2 bytes."""
    per_chip = channels // 6
    data, labels, _ = empty(96)
    raw = bytearray()
    for chip in chips:
        raw.append(chip)
        for field in range(per_chip):
            channel = chip * per_chip + field
            first = (seed + channel) % 256
            values = [pattern(seed, channel, i, 1024) for i in range(windows * samples)]
            raw += inverted_block(field, first, values)
            data[channel] += [float(v) for v in values]
            labels[channel] += block_labels(first, windows)
        raw += b"\x00" * 3
    raw += b"\x00" * 2
    data, labels, time = finish(data, labels, windows, samples, min(channels, 96))
    return Event(bytes(raw), data, labels, time, ecc_channels=96)


@builder("wenlo16")
def wenlo16_event(channels=4, windows=4, samples=4, seed=0):
    """One unread byte, a block per channel, two footer bytes."""
    data, labels, _ = empty(channels)
    raw = bytearray(b"\x00")
    for channel in range(channels):
        first = (seed + channel) % 256
        values = [pattern(seed, channel, i, 1024) for i in range(windows * samples)]
        raw += inverted_block(channel, first, values)
        data[channel] += [float(v) for v in values]
        labels[channel] += block_labels(first, windows)
    raw += b"\x00" * 2
    data, labels, time = finish(data, labels, windows, samples, channels)
    return Event(bytes(raw), data, labels, time)


# ---- tavelv3s, korrimv3, tavelv3: big-endian packets with bit fields ----

def label_of(seed, window, windows):
    return (seed + window) % windows


def packet_family(channels, windows, samples, seed, blocks, header, sample_word, closing_words,
                  head_words, tail_words, value_modulus):
    data, labels, _ = empty(channels)
    words = [0] * head_words
    for window in range(blocks):
        label = label_of(seed, window, windows)
        for channel in range(channels):
            values = [pattern(seed + window, channel, i, value_modulus) for i in range(samples)]
            words.append(header(channel, label))
            words += [sample_word(v) for v in values]
            data[channel] += [float(v) for v in values]
            labels[channel].append(label)
        words += [0] * closing_words
    words += [0] * tail_words
    data, labels, time = finish(data, labels, windows, samples, channels)
    return Event(be(words), data, labels, time)


@builder("tavelv3s")
def tavelv3s_event(channels=4, windows=4, samples=4, seed=0, blocks=None):
    """3 header words, blocks of one packet per channel, 1 footer word. The
    event holds `blocks` windows, below `windows` (the geometry table stops
    there); channels 0 to 3."""
    assert channels <= 4 and windows <= 256
    blocks = windows - 1 if blocks is None else blocks
    return packet_family(channels, windows, samples, seed, blocks,
                         header=lambda c, label: (c << 8) | label, sample_word=lambda v: v,
                         closing_words=0, head_words=3, tail_words=1, value_modulus=8192)


@builder("korrimv3")
def korrimv3_event(channels=4, windows=4, samples=4, seed=0, blocks=None):
    """3 header words, blocks of one packet per channel and a closing word,
    1 trailer word; fields shifted left by one."""
    assert channels <= 4 and windows <= 512
    blocks = windows - 1 if blocks is None else blocks
    return packet_family(channels, windows, samples, seed, blocks,
                         header=lambda c, label: (c << 10) | (label << 1), sample_word=lambda v: v << 1,
                         closing_words=1, head_words=3, tail_words=1, value_modulus=4096)


@builder("tavelv3")
def tavelv3_event(channels=4, windows=4, samples=4, seed=0):
    """3 header words, one packet per channel and window, 1 trailer word."""
    assert channels <= 4 and windows <= 256
    return packet_family(channels, windows, samples, seed, windows,
                         header=lambda c, label: (c << 9) | (label << 1), sample_word=lambda v: v << 1,
                         closing_words=0, head_words=3, tail_words=1, value_modulus=4096)


# ---- osmet: two chip packets separated by stop words ----

@builder("osmet")
def osmet_event(channels=4, windows=4, samples=4, seed=0):
    """Per chip: 3 header words (chip number in the top bits), one packet per
    channel of the chip and window, then 0xFFFF."""
    per_chip = channels // 2
    assert channels % 2 == 0 and per_chip <= 4 and windows <= 256
    data, labels, _ = empty(channels)
    words = []
    for chip in range(2):
        words += [chip << 12, 0, 0]
        for window in range(windows):
            label = label_of(seed, window, windows)
            for field in range(per_chip):
                channel = chip * per_chip + field
                values = [pattern(seed + window, channel, i, 4096) for i in range(samples)]
                words.append((field << 8) | label)
                words += values
                data[channel] += [float(v) for v in values]
                labels[channel].append(label)
        words.append(0xFFFF)
    data, labels, time = finish(data, labels, windows, samples, channels)
    return Event(be(words), data, labels, time)


# ---- hurnav1: 37-word packets ended by 0xFA5A, timed per window ----

@builder("hurnav1")
def hurnav1_event(channels=4, windows=4, samples=32, seed=0):
    """One packet per window and channel: channel, timing in two 12-bit
    halves, label, the samples (never 0, never the stop word), stop word."""
    assert channels <= 64 and windows <= 64 and 0 < samples <= 32
    data, labels, _ = empty(channels)
    timing = [[] for _ in range(channels)]
    words = []
    for window in range(windows):
        label = label_of(seed, window, windows)
        for channel in range(channels):
            t = 1000 * seed + 3 * channel + window
            values = [1 + pattern(seed + window, channel, i, 60000) for i in range(samples)]
            words += [channel, t >> 12, t & 0xFFF, label] + values + [1] * (32 - samples) + [0xFA5A]
            data[channel] += [float(v) for v in values]
            labels[channel].append(label)
            timing[channel].append(t)
    firsts = [timing[c][0] for c in range(channels) if timing[c]]
    t0 = min(firsts) if firsts else 0
    time = []
    for c in range(channels):
        if not labels[c]:
            time.append([])
            continue
        start = ((timing[c][0] - t0) * samples) % 65536
        end = ((timing[c][0] - t0 + len(labels[c])) * samples) % 65536
        time.append(list(range(start, end)))
    return Event(be(words), data, labels, time, timing=timing)


# ---- draxinv1: chunks of four window packets, 4 bytes at the end ----

@builder("draxinv1")
def draxinv1_event(channels=8, windows=4, samples=4, seed=0):
    """Per window and group of four channels, one chunk: 7 header words (the
    first the group), four packets (label, channel offset, samples), 2 words."""
    assert channels % 4 == 0
    data, labels, _ = empty(channels)
    words = []
    for window in range(windows):
        label = label_of(seed, window, windows)
        for group in range(channels // 4):
            words += [group] + [0] * 6
            for offset in range(4):
                channel = 4 * group + offset
                values = [pattern(seed + window, channel, i, 65536) for i in range(samples)]
                words += [label, offset] + values
                data[channel] += [float(v) for v in values]
                labels[channel].append(label)
            words += [0, 0]
    data, labels, time = finish(data, labels, windows, samples, channels)
    return Event(be(words) + b"\x00" * 4, data, labels, time)


# ---- models ----

BOARD_MODELS = REPO / "src" / "parsing" / "board_model.hpp"

# Parsers that read another family's format.
SAME_FORMAT = {"brunev2": "tavelv3"}


def board_models(header=BOARD_MODELS):
    """(model, parser) of every row of the board-model table, in table order:
    the rows {"model", &parse_PARSER} of kBoardModels, or
    {"model", &parse_PARSER, &parse_PARSER_into} for a parser that also
    decodes into a kept record."""
    text = header.read_text()
    start = text.index("kBoardModels")
    table = text[start:text.index("});", start)]
    rows = re.findall(r'\{\s*"([^"\\]*)"\s*,\s*&parse_(\w+)\s*(?:,\s*&parse_\2_into\s*)?\}', table)
    # A row of another shape would otherwise drop its model without a word.
    assert rows and len(rows) == len(re.findall(r'\{\s*"', table)), f"unreadable board-model rows in {header}"
    return rows


FAMILY_OF_MODEL = {model: SAME_FORMAT.get(parser, parser) for model, parser in board_models()}


@dataclass
class Case:
    model: str
    channels: int
    windows: int
    samples: int

    @property
    def family(self):
        return FAMILY_OF_MODEL[self.model]

    def metadata(self):
        return metadata_text(self.model, self.channels, self.windows, self.samples)

    def event(self, seed=0, **options):
        return BUILDERS[self.family](self.channels, self.windows, self.samples, seed=seed, **options)


def case(model, geometry=None):
    """A Case of `model` with its family's small geometry, or `geometry`."""
    return Case(model, *(geometry or SMALL[FAMILY_OF_MODEL[model]]))
