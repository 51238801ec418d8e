"""For every readout parameter of every board family: a value other than the
default, an event laid out for that value and what it decodes to under it.

test_readme.py sets each key of the README's tables to this value, to the
default the README states, and leaves it out, and compares the decodes; a
mask's sweep gives the events on which a default with other bits than the
module's would show. The events build on those of events.py (seed 0): a
layout knob turned here gives the same content as the shared event, so most
effects decode to it.
"""

from dataclasses import dataclass

from events import (BUILDERS, Event, be, block_labels, label_of, le, packet_family, pattern,
                    time_axis)

# A geometry (channels, windows, samples) per family that every key's
# effect shows in; a case may bring its own. An odd number of windows lets
# every bit of a block's first window show in its labels, taken modulo it.
GEOMETRY = {
    "draxinv1": (8, 4, 4),
    "wenlo16": (4, 5, 4),
    "osmet": (4, 4, 4),
    "tavelv3": (2, 5, 4),
    "korrimv3": (2, 4, 4),
    "tavelv3s": (2, 4, 4),
    "hurnav1": (4, 4, 32),
    "fintra96": (96, 5, 2),
}


def shared_event(family, geometry=None, **options):
    return BUILDERS[family](*(geometry or GEOMETRY[family]), **options)


@dataclass
class Effect:
    value: object           # an int, or a str of hexadecimal digits
    event: Event            # laid out for the value, with its decode under it
    geometry: tuple = None  # (channels, windows, samples), when not the family's
    period: int = None      # a shift amount counts only modulo this
    sweep: object = None    # a mask's: bits -> the family's event with `bits` set in the word it masks


def remapped(event, windows, samples, value=lambda v: v, label=lambda x: x, labels=None):
    """`event` with each sample and label mapped (or the labels given per
    channel) and the time indices that the new labels give."""
    labels = labels or [[label(x) for x in channel] for channel in event.window_labels]
    data = [[float(value(int(v))) for v in channel] for channel in event.data]
    time = [time_axis(channel, windows, samples) for channel in labels]
    return Event(event.raw, data, labels, time, event.timing, event.ecc_channels)


def relaid(event, raw):
    return Event(raw, event.data, event.window_labels, event.time, event.timing, event.ecc_channels)


# ---- layouts with the knobs that the keys turn (at their defaults, the shared events) ----

def draxinv1_raw(channels, windows, samples, event_headers=7, after_samples=0, chunk_tail=()):
    words = []
    for window in range(windows):
        label = label_of(0, window, windows)
        for group in range(channels // 4):
            words += [group] + [0] * (event_headers - 1)
            for offset in range(4):
                channel = 4 * group + offset
                words += [label, offset] + [pattern(window, channel, i, 65536) for i in range(samples)]
                words += [0x7777] * after_samples
            words += list(chunk_tail) + [0, 0]
    return be(words) + bytes(4)


def inverted(header, headers, values, footers):
    return le([header] + [0x5555] * (headers - 1) + [~v & 0xFFFF for v in values] + [0] * footers)


def first_window(channel):
    return channel % 256


def wenlo16_raw(channels, windows, samples, header=lambda c, s: (c << 8) | s, window_headers=1,
                window_footers=1, tail=b"", sample=lambda v: v):
    raw = bytearray(b"\x00")
    for channel in range(channels):
        values = [sample(pattern(0, channel, i, 1024)) for i in range(windows * samples)]
        raw += inverted(header(channel, first_window(channel)), window_headers, values, window_footers)
    return bytes(raw + b"\x00\x00" + tail)


def fintra96_raw(channels, windows, samples, chips=6, header=lambda f, s: (f << 8) | s, chip_headers=1,
                 chip_footers=3, window_headers=1, window_footers=1, event_footers=2, sample=lambda v: v):
    per_chip = channels // chips
    raw = bytearray()
    for chip in range(chips):
        raw += bytes([chip]) + bytes(chip_headers - 1)
        for f in range(per_chip):
            channel = chip * per_chip + f
            values = [sample(pattern(0, channel, i, 1024)) for i in range(windows * samples)]
            raw += inverted(header(f, first_window(channel)), window_headers, values, window_footers)
        raw += bytes(chip_footers)
    return bytes(raw + bytes(event_footers))


def osmet_raw(channels, windows, samples, chips=2, header=lambda f, label: (f << 8) | label,
              chip_headers=3, window_headers=1, stop=0xFFFF, sample=lambda v: v):
    per_chip = channels // chips
    words = []
    for chip in range(chips):
        words += [chip << 12] + [0] * (chip_headers - 1)
        for window in range(windows):
            label = label_of(0, window, windows)
            for f in range(per_chip):
                channel = chip * per_chip + f
                words += [header(f, label)] + [0] * (window_headers - 1)
                words += [sample(pattern(window, channel, i, 4096)) for i in range(samples)]
        words.append(stop)
    return be(words)


def hurnav1_raw(channels, windows, samples, channel_word=lambda c: c, timing=lambda t: (t >> 12, t & 0xFFF),
                label_word=lambda x: x, headers=4, packet_words=37, stop=0xFA5A):
    words = []
    for window in range(windows):
        label = label_of(0, window, windows)
        for channel in range(channels):
            high, low = timing(3 * channel + window)
            values = [1 + pattern(window, channel, i, 60000) for i in range(samples)]
            words += [channel_word(channel), high, low, label_word(label)] + [1] * (headers - 4) + values
            words += [1] * (packet_words - 1 - headers - samples) + [stop]
    return be(words)


# The packet families: header(channel, label) and sample word of each.
PACKETS = {
    "tavelv3": dict(header=lambda c, x: (c << 9) | (x << 1), sample_word=lambda v: v << 1, closing_words=0,
                    head_words=3, tail_words=1, value_modulus=4096),
    "korrimv3": dict(header=lambda c, x: (c << 10) | (x << 1), sample_word=lambda v: v << 1, closing_words=1,
                     head_words=3, tail_words=1, value_modulus=4096),
    "tavelv3s": dict(header=lambda c, x: (c << 8) | x, sample_word=lambda v: v, closing_words=0,
                     head_words=3, tail_words=1, value_modulus=8192),
}


def packets(family, geometry=None, blocks=None, samples=None, **knobs):
    """An event of a packet family, `samples` words after each header
    (the geometry's by default), `blocks` windows (all but the last for the
    families that find their geometry from the length)."""
    channels, windows, geometry_samples = geometry or GEOMETRY[family]
    if blocks is None:
        blocks = windows if family == "tavelv3" else windows - 1
    return packet_family(channels, windows, samples or geometry_samples, 0, blocks, **{**PACKETS[family], **knobs})


def with_header(family, extra_bits=0, **fields):
    """The family's packet header with its fields moved (`channel_shift`)
    and `extra_bits` set besides."""
    shift = fields.get("channel_shift")
    base = PACKETS[family]["header"]
    if shift is None:
        return lambda c, x: base(c, x) | extra_bits
    return lambda c, x: base(0, x) | (c << shift) | extra_bits


def header_sweep(family):
    return lambda bits: packets(family, header=with_header(family, bits)).raw


def sample_sweep(family):
    word = PACKETS[family]["sample_word"]
    return lambda bits: packets(family, sample_word=lambda v: word(v) | bits).raw


# ---- the cases ------------------------------------------------------------------

def cases():
    found = {}

    def case(family, key, value, event, **options):
        found.setdefault(family, {})[key] = Effect(value, event, **options)

    # draxinv1: chunks of four window packets
    g = GEOMETRY["draxinv1"]
    base = shared_event("draxinv1")
    case("draxinv1", "n_window_headers", 3, relaid(base, draxinv1_raw(*g, after_samples=1)))
    case("draxinv1", "n_event_headers", 8, relaid(base, draxinv1_raw(*g, event_headers=8)))
    # More footer words lengthen the chunk; the words between the packets and
    # the chunk's last two are read as packets too: here, six more words are
    # one more window (label 0, four zero samples) of each chunk's first channel.
    channels, windows, samples = g
    data, labels = [list(c) for c in base.data], [list(c) for c in base.window_labels]
    for channel in range(0, channels, 4):
        data[channel], labels[channel] = [], []
        for window in range(windows):
            data[channel] += base.data[channel][window * samples:(window + 1) * samples] + [0.0] * samples
            labels[channel] += [base.window_labels[channel][window], 0]
    footer = Event(draxinv1_raw(*g, chunk_tail=[0] * 6), data, labels,
                   [time_axis(c, windows, samples) for c in labels])
    case("draxinv1", "n_footer_words", 7, footer)

    def block_keys(family, raw):
        """The sample mask and the channel and window fields of the block
        header (channel or chip field, then label) of wenlo16 and fintra96."""
        g, base = GEOMETRY[family], shared_event(family)
        case(family, "data_mask", 0xFF, remapped(base, *g[1:], value=lambda v: v & 0xFF),
             sweep=lambda bits: raw(*g, sample=lambda v: v | bits))
        case(family, "chanmask", 0x0F00, relaid(base, raw(*g, header=lambda f, s: 0x1000 | (f << 8) | s)),
             sweep=lambda bits: raw(*g, header=lambda f, s: bits | (f << 8) | s))
        case(family, "chan_shift", 9, relaid(base, raw(*g, header=lambda f, s: (f << 9) | s)), period=16)
        case(family, "windmask", 0xFE,
             remapped(base, *g[1:], labels=[block_labels(first_window(c) & 0xFE, g[1]) for c in range(g[0])]),
             sweep=lambda bits: raw(*g, header=lambda f, s: bits | (f << 8) | s))

    # wenlo16: one block per channel of inverted samples
    g = GEOMETRY["wenlo16"]
    base = shared_event("wenlo16")
    block_keys("wenlo16", wenlo16_raw)
    # The header and footer bytes only count in the expected length.
    case("wenlo16", "n_chip_headers", 2, relaid(base, wenlo16_raw(*g, tail=b"\x00")))
    case("wenlo16", "n_chip_footers", 3, relaid(base, wenlo16_raw(*g, tail=b"\x00")))
    case("wenlo16", "n_window_headers", 2, relaid(base, wenlo16_raw(*g, window_headers=2)))
    case("wenlo16", "n_window_footers", 2, relaid(base, wenlo16_raw(*g, window_footers=2)))

    # osmet: chip packets separated by a stop word
    g = GEOMETRY["osmet"]
    base = shared_event("osmet")
    case("osmet", "num_chips", 4, relaid(base, osmet_raw(*g, chips=4)))
    case("osmet", "databitmask", 0xFF, remapped(base, *g[1:], value=lambda v: v & 0xFF),
         sweep=lambda bits, g=g: osmet_raw(*g, sample=lambda v: v | bits))
    case("osmet", "chanmask", 0x100, relaid(base, osmet_raw(*g, header=lambda f, x: 0x200 | (f << 8) | x)),
         sweep=lambda bits, g=g: osmet_raw(*g, header=lambda f, x: bits | (f << 8) | x))
    case("osmet", "chan_shift", 9, relaid(base, osmet_raw(*g, header=lambda f, x: (f << 9) | x)), period=16)
    case("osmet", "windmask", 0x03, relaid(base, osmet_raw(*g, header=lambda f, x: 0x40 | (f << 8) | x)),
         sweep=lambda bits, g=g: osmet_raw(*g, header=lambda f, x: bits | (f << 8) | x))
    case("osmet", "chip_stop_word", 0xABCD, relaid(base, osmet_raw(*g, stop=0xABCD)))
    case("osmet", "n_chip_headers", 4, relaid(base, osmet_raw(*g, chip_headers=4)))
    case("osmet", "n_window_headers", 2, relaid(base, osmet_raw(*g, window_headers=2)))

    # The packet families. A second header word is read as the first sample
    # word: each packet then gives one value more than `samples`.
    def one_more_sample(family):
        longer = packets(family, samples=GEOMETRY[family][2] + 1)
        return remapped(longer, *GEOMETRY[family][1:])

    def header_keys(family, chanmask, channel_bit, chan_shift, windmask, window_bit):
        """A bit beside each mask of the header is dropped; the channel is
        read where the shift moved it."""
        base = shared_event(family)

        def stray(bits):
            return relaid(base, packets(family, header=with_header(family, bits)).raw)

        case(family, "chanmask", chanmask, stray(channel_bit), sweep=header_sweep(family))
        case(family, "chan_shift", chan_shift,
             relaid(base, packets(family, header=with_header(family, channel_shift=chan_shift)).raw), period=16)
        case(family, "windmask", windmask, stray(window_bit), sweep=header_sweep(family))

    def word_keys(family, data_key, data_mask, n_last_bits):
        """The sample mask (its low byte kept) and the bits dropped below the
        label and sample of each word."""
        base, windows_samples = shared_event(family), GEOMETRY[family][1:]
        case(family, data_key, data_mask, remapped(base, *windows_samples, value=lambda v: v & 0xFF),
             sweep=sample_sweep(family))
        case(family, "n_last_bits", n_last_bits,
             remapped(base, *windows_samples, value=lambda v: v >> 1, label=lambda x: x >> 1), period=16)

    # tavelv3: packets dealt out to the channels in turn
    base = shared_event("tavelv3")
    word_keys("tavelv3", "databitmask", 0x1FE, n_last_bits=2)
    header_keys("tavelv3", chanmask=0x200, channel_bit=0x400, chan_shift=10, windmask=0x0E, window_bit=0x100)
    case("tavelv3", "n_event_headers", 4, relaid(base, packets("tavelv3", head_words=4).raw))
    case("tavelv3", "n_window_headers", 2, one_more_sample("tavelv3"))
    # The event's length must also be a multiple of `samples` + 1 after
    # its three header words and one more: six trailing words keep it so.
    case("tavelv3", "n_footers", 7, relaid(base, packets("tavelv3", tail_words=6).raw))

    # korrimv3: its length search counts one closing word a block and four
    # words around the blocks, whatever the keys say.
    base = shared_event("korrimv3")
    two_blocks = shared_event("korrimv3", blocks=2)
    case("korrimv3", "n_channel_headers", 2, one_more_sample("korrimv3"))
    # Four words before the blocks, in an event of the same length: the third
    # block no longer ends a word before the end of the event.
    case("korrimv3", "n_event_headers", 4, relaid(two_blocks, b"\x00\x00" + base.raw[:-2]))
    case("korrimv3", "n_footer_words", 3, relaid(two_blocks, base.raw))
    # Blocks of two closing words, as many as fit the length of one word
    # fewer each: 11 blocks of 12 words are 12 blocks of 11.
    wide = (2, 13, 4)
    case("korrimv3", "n_window_headers", 2, packets("korrimv3", wide, blocks=11, closing_words=2), geometry=wide)
    header_keys("korrimv3", chanmask=0x400, channel_bit=0x800, chan_shift=11, windmask=0x0E, window_bit=0x200)
    word_keys("korrimv3", "datamask", 0x1FE, n_last_bits=2)

    # tavelv3s
    base = shared_event("tavelv3s")
    case("tavelv3s", "n_channel_headers", 2, one_more_sample("tavelv3s"))
    case("tavelv3s", "n_event_headers", 4, relaid(base, packets("tavelv3s", head_words=4).raw))
    case("tavelv3s", "n_footer_words", 2, relaid(base, packets("tavelv3s", tail_words=2).raw))
    # One closing word a block, which the length search does not count: 10
    # blocks of 11 words have the length of 11 blocks of 10.
    wide = (2, 12, 4)
    case("tavelv3s", "n_window_headers", 1, packets("tavelv3s", wide, blocks=10, closing_words=1), geometry=wide)
    # Counted by the length search alone: three more words (one a block)
    # after the blocks, which are not decoded.
    case("tavelv3s", "n_window_footers", 1, relaid(base, base.raw[:-2] + be([0x0155] * 3) + base.raw[-2:]))
    header_keys("tavelv3s", chanmask=0x100, channel_bit=0x200, chan_shift=9, windmask=0x03, window_bit=0x40)
    word_keys("tavelv3s", "datamask", 0xFF, n_last_bits=1)

    # hurnav1: packets of a fixed size ended by a stop word
    g = GEOMETRY["hurnav1"]
    base = shared_event("hurnav1")
    case("hurnav1", "chanmask", 0x0F, relaid(base, hurnav1_raw(*g, channel_word=lambda c: 0x10 | c)),
         sweep=lambda bits, g=g: hurnav1_raw(*g, channel_word=lambda c: bits | c))
    case("hurnav1", "abs_wind_mask", 0x0F, relaid(base, hurnav1_raw(*g, label_word=lambda x: 0x10 | x)),
         sweep=lambda bits, g=g: hurnav1_raw(*g, label_word=lambda x: bits | x))
    case("hurnav1", "timing_mask", 0xFF, relaid(base, hurnav1_raw(*g, timing=lambda t: (0, 0x100 | t))),
         sweep=lambda bits, g=g: hurnav1_raw(*g, timing=lambda t: (bits | t >> 12, bits | t & 0xFFF)))
    # Every high timing word 1: each timing value gains 1 << 13.
    shifted = relaid(base, hurnav1_raw(*g, timing=lambda t: (1, t)))
    shifted.timing = [[(1 << 13) + t for t in channel] for channel in base.timing]
    case("hurnav1", "timing_shift", 13, shifted, period=32)
    case("hurnav1", "packet_size", 74, relaid(base, hurnav1_raw(*g, packet_words=38)))
    short = (4, 4, 31)  # a word of the packet goes to the headers
    case("hurnav1", "headers", 5, relaid(shared_event("hurnav1", short), hurnav1_raw(*short, headers=5)),
         geometry=short)
    case("hurnav1", "stop_word", "FFFF", relaid(base, hurnav1_raw(*g, stop=0xFFFF)))

    # fintra96: chip packets of channel blocks of inverted samples
    g = GEOMETRY["fintra96"]
    base = shared_event("fintra96")
    case("fintra96", "num_chips", 3, relaid(base, fintra96_raw(*g, chips=3)))
    case("fintra96", "n_chip_headers", 2, relaid(base, fintra96_raw(*g, chip_headers=2)))
    case("fintra96", "n_chip_footers", 4, relaid(base, fintra96_raw(*g, chip_footers=4)))
    case("fintra96", "n_window_headers", 2, relaid(base, fintra96_raw(*g, window_headers=2)))
    case("fintra96", "n_window_footers", 2, relaid(base, fintra96_raw(*g, window_footers=2)))
    block_keys("fintra96", fintra96_raw)
    # An odd length is refused before the footer bytes count.
    case("fintra96", "n_event_footers", 4, relaid(base, fintra96_raw(*g, event_footers=4)))
    return found


CASES = cases()

# The layouts above at their defaults, against the shared events.
LAYOUTS = {
    "draxinv1": lambda g: draxinv1_raw(*g),
    "wenlo16": lambda g: wenlo16_raw(*g),
    "osmet": lambda g: osmet_raw(*g),
    "hurnav1": lambda g: hurnav1_raw(*g),
    "fintra96": lambda g: fintra96_raw(*g),
    "tavelv3": lambda g: packets("tavelv3", g).raw,
    "korrimv3": lambda g: packets("korrimv3", g).raw,
    "tavelv3s": lambda g: packets("tavelv3s", g).raw,
}
