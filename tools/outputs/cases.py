"""Deterministic acquisition folders for the output record.

`build(root)` writes every acquisition folder under `root` and returns the
list of `Case`s that say what to read from each. Everything is derived from
fixed seeds: two builds give byte-identical folders.
"""

import gzip
import pathlib
import pickle
import pickletools
import random
import struct
import sys
import dataclasses
from dataclasses import dataclass

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python"))

import events  # noqa: E402  (the encoders of the test suite)
from acquisitions import make_acquisition, metadata_text, write_chunk  # noqa: E402

U64_MAX = 2**64 - 1


@dataclass
class Case:
    name: str            # also the folder name under the root
    reads: list = None   # indices for raw_event/parsed_event/[i]; None: all events + a few beyond
    slices: list = dataclasses.field(default_factory=list)   # (start, stop, step) triples
    exports: list = dataclasses.field(default_factory=list)  # (label, indices); None indices: all events
    path: str = None     # path relative to root passed to Acquisition (default: name)
    light: bool = False  # only the events, len, and one export with pedestals


# ---- encoders with free layout ---------------------------------------------

def be(words):
    return struct.pack(f">{len(words)}H", *[w & 0xFFFF for w in words])


def le(words):
    return struct.pack(f"<{len(words)}H", *[w & 0xFFFF for w in words])


def tavelv3_packets(packets, samples):
    """tavelv3/brunev2 default layout from (channel field, label, values)."""
    words = [0x1111, 0x2222, 0x3333]
    for channel, label, values in packets:
        assert len(values) == samples
        words.append((channel << 9) | (label << 1))
        words += [v << 1 for v in values]
    words.append(0x4444)
    return be(words)


def wenlo16_blocks(blocks, tail=b"\x00\x00"):
    """wenlo16 default layout from (channel field, first window, values)."""
    body = b"".join(le([(c << 8) | first] + [~v for v in values] + [0xFF5A]) for c, first, values in blocks)
    return b"\xc3" + body + tail


def hurnav1_packets(packets, samples, stop=0xFA5A):
    words = []
    for channel, timing, label, values in packets:
        assert len(values) == samples
        words += [channel, timing >> 12, timing & 0xFFF, label] + values + [1] * (32 - samples) + [stop]
    return be(words)


# ---- helpers -----------------------------------------------------------------

def rand_event(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def good(case, seed, **options):
    try:
        return case.event(seed=seed, **options).raw
    except (AssertionError, ZeroDivisionError, ValueError):
        return None


def pedestals_obj(channels, labels, samples, seed, special=False):
    """Pedestal rows with values of two decimals ending in 5, so that the
    export rounds ties."""
    data = [[[((seed * 7919 + c * 131 + lab * 17 + k * 3) % 2000 - 1000) / 20 + 0.05 for k in range(samples)]
             for lab in range(labels)] for c in range(channels)]
    if special and channels and labels and samples:
        data[0][0][0] = float("nan")
        if samples > 1:
            data[0][0][1] = float("inf")
        if labels > 1:
            data[0][1][0] = -0.0
            data[0][1][-1] = 1e30
    return {"data": data}


def pedestal_files(kind, channels, labels, samples, seed):
    """The files dict for make_acquisition's `files` by pedestals kind."""
    if kind is None:
        return {}
    if kind == "valid":
        obj = pedestals_obj(channels, labels, samples, seed)
    elif kind == "special":
        obj = pedestals_obj(channels, labels, samples, seed, special=True)
    elif kind == "tuple":
        obj = (pedestals_obj(channels, labels, samples, seed)["data"], "ignored")
    elif kind == "few_channels":
        obj = pedestals_obj(max(channels - 1, 0), labels, samples, seed)
    elif kind == "few_labels":
        obj = pedestals_obj(channels, 1, samples, seed)
    elif kind == "short_rows":
        obj = pedestals_obj(channels, labels, max(samples - 1, 0), seed)
    elif kind == "none":
        obj = None
    elif kind == "bad_gzip":
        return {"pedestals_calibration": b"not gzip at all"}
    elif kind == "bad_leaf":
        obj = pedestals_obj(channels, labels, samples, seed)
        obj["data"][0][0][0] = "1" if obj["data"] and obj["data"][0] and obj["data"][0][0] else None
        obj["data"].append([[True]])
    elif kind == "trailing":
        data = gzip.compress(pickle.dumps(pedestals_obj(channels, labels, samples, seed), protocol=4) + b"x", compresslevel=1, mtime=0)
        return {"pedestals_calibration": data}
    else:
        raise ValueError(kind)
    return {"pedestals_calibration": gzip.compress(pickle.dumps(obj, protocol=4), compresslevel=1, mtime=0)}


def deterministic_gzip_pickle(obj):
    return gzip.compress(pickle.dumps(obj, protocol=4), compresslevel=1, mtime=0)


def mix(rng, goods, bad_every=3):
    """Good events with failing ones mixed in: truncated, extended, random,
    empty."""
    out = []
    for n, event in enumerate(goods):
        out.append(event)
        if n % bad_every == bad_every - 1:
            choice = rng.randrange(5)
            if choice == 0 and event:
                out.append(event[:-1])
            elif choice == 1:
                out.append(event + b"\x00\x00")
            elif choice == 2:
                out.append(rand_event(rng, rng.randrange(1, 200)))
            elif choice == 3:
                out.append(b"")
            else:
                out.append(event[: len(event) // 2])
    return out


def mutate(rng, event, flips):
    """`event` with `flips` random bits inverted (same length)."""
    if not event:
        return event
    b = bytearray(event)
    for _ in range(flips):
        j = rng.randrange(len(b))
        b[j] ^= 1 << rng.randrange(8)
    return bytes(b)


def mutants(rng, goods, count):
    return [mutate(rng, rng.choice(goods), rng.choice((1, 1, 2, 3))) for _ in range(count)] if goods else []


def split_chunks(rng, evs, empty_chunk=True):
    chunks = []
    i = 0
    while i < len(evs):
        k = rng.randrange(1, 4)
        chunks.append(evs[i:i + k])
        i += k
        if empty_chunk and len(chunks) == 1:
            chunks.append([])
    return chunks


# ---- the families' geometries ------------------------------------------------

GEOMETRIES = {
    "fintra96": [(96, 4, 2), (96, 8, 3), (48, 2, 4), (12, 3, 1)],
    "wenlo16": [(4, 4, 4), (16, 8, 2), (1, 256, 1), (3, 5, 3)],
    "tavelv3s": [(4, 4, 4), (4, 8, 8), (2, 16, 3), (1, 2, 1)],
    "korrimv3": [(4, 4, 4), (4, 8, 8), (2, 16, 3), (1, 2, 1)],
    "tavelv3": [(4, 4, 4), (4, 8, 8), (2, 3, 5), (1, 1, 1)],
    "osmet": [(4, 4, 4), (8, 8, 4), (2, 3, 2), (6, 2, 1)],
    "hurnav1": [(4, 4, 32), (64, 2, 8), (1, 64, 1), (8, 16, 20)],
    "draxinv1": [(8, 4, 4), (4, 2, 1), (16, 8, 6), (12, 3, 2)],
}

PEDESTAL_KINDS = [None, "valid", "special", "few_channels", "few_labels", "short_rows", "bad_gzip",
                  "none", "tuple", "bad_leaf", "trailing"]

# Odd readout parameters per family (YAML text values).
ODD_PARAMS = {
    "fintra96": [{"num_chips": 3}, {"data_mask": "0x1FF", "chan_shift": 24, "windmask": 3},
                 {"n_chip_headers": 0, "n_chip_footers": 4, "n_event_footers": -1},
                 {"n_window_headers": 2, "n_window_footers": 0, "chanmask": "0x0F00"},
                 {"num_chips": 0}, {"data_mask": "\"0x3FF\"", "windmask": 1.5}],
    "wenlo16": [{"data_mask": 255, "windmask": 1}, {"n_chip_headers": 2, "n_chip_footers": 1},
                {"n_window_headers": 0, "n_window_footers": 2}, {"chan_shift": 9, "chanmask": "0xFE00"},
                {"n_chip_headers": "!!int 5", "data_mask": 70000}],
    "tavelv3s": [{"n_window_headers": 1}, {"n_channel_headers": 2}, {"n_last_bits": 2, "datamask": "0xFFFF"},
                 {"n_event_headers": 2, "n_footer_words": 2}, {"n_window_footers": 1, "n_window_headers": 1},
                 {"chan_shift": 7, "chanmask": "0x300"}],
    "korrimv3": [{"n_event_headers": 4}, {"n_footer_words": 1}, {"n_last_bits": 0, "windmask": "0x3FF"},
                 {"n_channel_headers": 2}, {"n_window_headers": 0}, {"n_footer_words": 0}],
    "tavelv3": [{"n_window_headers": 2}, {"n_last_bits": 0}, {"n_event_headers": 1, "n_footers": 4},
                {"chan_shift": 8, "chanmask": "0x700"}, {"databitmask": 7, "windmask": "0xFFFF"},
                {"n_footers": 0}],
    "osmet": [{"num_chips": 1}, {"chip_stop_word": 0}, {"n_chip_headers": 1}, {"n_window_headers": 2},
              {"databitmask": 255, "chan_shift": 4}, {"num_chips": 4, "chanmask": "0xF00"}],
    "hurnav1": [{"stop_word": "fa5a"}, {"stop_word": "abcd"}, {"stop_word": "\"1234\""}, {"stop_word": 1234},
                {"packet_size": 70}, {"headers": 3}, {"timing_shift": 40, "timing_mask": "0xFF"},
                {"chanmask": 1, "abs_wind_mask": 3}, {"stop_word": "+FA5A", "packet_size": 74}],
    "draxinv1": [{"n_window_headers": 3}, {"n_event_headers": 6}, {"n_footer_words": 0},
                 {"n_footer_words": 3, "n_event_headers": 8}],
}


def family_models():
    by_family = {}
    for model, family in events.FAMILY_OF_MODEL.items():
        by_family.setdefault(family, []).append(model)
    return by_family


def model_cases(root, out):
    """Every model with several geometries, failing events mixed in, chunk
    splits and pedestals files of every kind."""
    n = 0
    for model, family in events.FAMILY_OF_MODEL.items():
        for g, (channels, windows, samples) in enumerate(GEOMETRIES[family]):
            n += 1
            rng = random.Random(f"model-{model}-{g}")
            case = events.Case(model, channels, windows, samples)
            goods = [e for e in (good(case, seed) for seed in range(rng.randrange(3, 7))) if e is not None]
            evs = mix(rng, goods) + mutants(rng, goods, 4)
            kind = PEDESTAL_KINDS[n % len(PEDESTAL_KINDS)]
            labels = max(windows, 1)
            name = f"{model}-g{g}"
            make_acquisition(root, name, metadata=case.metadata(), chunks=split_chunks(rng, evs),
                             files=pedestal_files(kind, channels, labels, samples, n))
            count = len(evs)
            out.append(Case(name, slices=[(None, None, None), (1, 3, None), (None, None, 2), (count - 2, None, None)],
                            exports=[("all", None),
                                     ("shuffled", shuffled(rng, count))]))


def shuffled(rng, count):
    idx = list(range(count)) * 2 + [count, count + 5]
    rng.shuffle(idx)
    return idx


def edge_geometry_cases(root, out):
    """samples 0 and windows 0 for every model, and the models' events read
    with the other geometry values."""
    for model, family in events.FAMILY_OF_MODEL.items():
        base = events.case(model)
        for tag, (channels, windows, samples) in [
            ("s0", (base.channels, base.windows, 0)),
            ("w0", (base.channels, 0, base.samples)),
            ("c0", (0, base.windows, base.samples)),
            ("w1", (base.channels, 1, base.samples)),
        ]:
            rng = random.Random(f"edge-{model}-{tag}")
            case = events.Case(model, channels, windows, samples)
            evs = [e for e in (good(case, seed) for seed in range(3)) if e is not None]
            evs += [base.event(seed=1).raw, b"", rand_event(rng, 64)]
            name = f"{model}-{tag}"
            make_acquisition(root, name, metadata=case.metadata(), chunks=[evs],
                             files=pedestal_files("valid", max(channels, 1), max(windows, 1), max(samples, 1), 7))
            out.append(Case(name, exports=[("all", None)]))


# ---- encoders that follow the readout parameters ----------------------------

def param_values(params):
    """The integer readout parameters as the YAML reader resolves them."""
    import yaml
    out = {}
    for key, value in params.items():
        try:
            v = yaml.safe_load(str(value))
        except yaml.YAMLError:
            continue
        if isinstance(v, int) and not isinstance(v, bool) and v >= 0:
            out[key] = v
    return out


def inverted_blocks(rng, blocks, nwh, nwf, n_values, chanmask, shift, windmask):
    """Channel blocks (little-endian words) of (channel field, first window)."""
    words = []
    for field, first in blocks:
        h = ((field << shift) & chanmask) | (first & windmask)
        values = [~rng.randrange(1024) & 0xFFFF for _ in range(n_values)]
        if nwh:
            words += [h] + [0x5A5A] * (nwh - 1) + values
        else:
            words += [h] + values[1:] if values else [h]
        words += [0xA5A5] * nwf
    return le(words)


def fintra96_by_params(p, channels, windows, samples, rng):
    chips = p.get("num_chips", 6)
    cpc = channels // chips if chips else 0
    nch, ncf, nef = p.get("n_chip_headers", 1), p.get("n_chip_footers", 3), p.get("n_event_footers", 2)
    out = bytearray()
    for chip in range(min(chips, 6)):
        blocks = [(field, rng.randrange(256)) for field in range(cpc)]
        body = inverted_blocks(rng, blocks, p.get("n_window_headers", 1), p.get("n_window_footers", 1), windows * samples,
                               p.get("chanmask", 0xFF00), p.get("chan_shift", 8) & 15, p.get("windmask", 0xFF))
        out += bytes([chip] + [0xC3] * (nch - 1))[:nch] + body + b"\xee" * ncf
    return bytes(out) + b"\xdd" * nef


def wenlo16_by_params(p, channels, windows, samples, rng):
    nch, ncf = p.get("n_chip_headers", 1), p.get("n_chip_footers", 2)
    blocks = [(c, rng.randrange(256)) for c in range(channels)]
    body = inverted_blocks(rng, blocks, p.get("n_window_headers", 1), p.get("n_window_footers", 1), windows * samples,
                           p.get("chanmask", 0xFF00), p.get("chan_shift", 8) & 15, p.get("windmask", 0xFF))
    # The words start at byte 1 whatever the header count says.
    return b"\xc3" + body + b"\xee" * max(nch + ncf - 1, 0)


def osmet_by_params(p, channels, windows, samples, rng):
    chips = p.get("num_chips", 2)
    cpc = channels // chips if chips else 0
    nch, nwh, stop = p.get("n_chip_headers", 3), p.get("n_window_headers", 1), p.get("chip_stop_word", 0xFFFF) & 0xFFFF
    chanmask, shift, windmask = p.get("chanmask", 0x300), p.get("chan_shift", 8) & 15, p.get("windmask", 0xFF)
    words = []
    for chip in range(chips):
        words += ([chip << 12] + [0x0101] * (nch - 1))[:nch]
        for window in range(windows):
            for field in range(cpc):
                h = ((field << shift) & chanmask) | ((window + chip) % 256 & windmask)
                words += [h] + [0x0202] * (nwh - 1) + [rng.randrange(1, 4096) for _ in range(samples)]
        words.append(stop)
    return be(words)


def tavelv3_by_params(p, channels, windows, samples, rng):
    neh, nwh, nf = p.get("n_event_headers", 3), p.get("n_window_headers", 1), p.get("n_footers", 2)
    chanmask, shift, windmask = p.get("chanmask", 0x600), p.get("chan_shift", 9) & 15, p.get("windmask", 0x1FE)
    last = p.get("n_last_bits", 1) & 15
    words = [0x1111] * neh
    for window in range(windows):
        for c in range(channels):
            label = (window + rng.randrange(2)) % 256
            h = ((c << shift) & chanmask) | ((label << last) & windmask)
            words += [h] + [0x0303] * (nwh - 1) + [(rng.randrange(4096) << last) & 0xFFFF for _ in range(samples)]
    words += [0x4444] * max(nf - 1, 0)
    return be(words)


def draxin_by_params(p, channels, windows, samples, rng):
    neh, nwh, nfw = p.get("n_event_headers", 7), p.get("n_window_headers", 2), p.get("n_footer_words", 1)
    words = []
    for window in range(windows):
        for group in range(channels // 4):
            words += [group] + [0x0707] * (neh - 1)
            region = 4 * (nwh + samples) + nfw - 1
            packets = []
            offset = 0
            while len(packets) + nwh + samples <= region and nwh + samples > 0:
                packets += [window, offset % 4] + [rng.randrange(65536) for _ in range(samples)] + [0x0909] * (nwh - 2)
                offset += 1
            packets += [0x0808] * (region - len(packets))
            words += packets[:region] + [0xDDDD, 0xDDDD]
    return be(words) + b"\xbb" * 4


def hurnav1_by_params(p, stop, channels, windows, samples, rng):
    size = p.get("packet_size", 72) // 2 + 1
    headers = p.get("headers", 4)
    words = []
    for window in range(windows):
        for c in range(channels):
            t = rng.randrange(1 << 24)
            packet = [c, t >> 12, t & 0xFFF, window] + [0x0A0A] * max(headers - 4, 0)
            packet = packet[:headers] if headers < 4 else packet
            packet += [rng.randrange(1, 60000) for _ in range(samples)]
            packet = (packet + [1] * size)[:size - 1] + [stop]
            words += packet
    return be(words)


def events_by_params(family, params, geometry, rng, count=3):
    p = param_values(params)
    channels, windows, samples = geometry
    out = []
    for _ in range(count):
        if family == "fintra96":
            out.append(fintra96_by_params(p, channels, windows, samples, rng))
        elif family == "wenlo16":
            out.append(wenlo16_by_params(p, channels, windows, samples, rng))
        elif family == "osmet":
            out.append(osmet_by_params(p, channels, windows, samples, rng))
        elif family == "tavelv3":
            out.append(tavelv3_by_params(p, channels, windows, samples, rng))
        elif family == "draxinv1":
            out.append(draxin_by_params(p, channels, windows, samples, rng))
        elif family == "hurnav1":
            text = str(params.get("stop_word", "fa5a")).strip('"').lstrip("+")
            try:
                stop = int(text, 16) & 0xFFFF if isinstance(params.get("stop_word"), str) else 0xFA5A
            except ValueError:
                stop = 0xFA5A
            out.append(hurnav1_by_params(p, stop, channels, windows, samples, rng))
    return out


def odd_params_cases(root, out):
    models = family_models()
    for family, variants in ODD_PARAMS.items():
        model = models[family][-1]
        base = events.case(model)
        for v, params in enumerate(variants):
            rng = random.Random(f"params-{family}-{v}")
            evs = [base.event(seed=s).raw for s in range(3)]
            evs += [rand_event(rng, len(evs[0])), evs[0][:-2], evs[0] + evs[1]]
            evs += mutants(rng, evs[:3], 4)
            evs += events_by_params(family, params, (base.channels, base.windows, base.samples), rng)
            evs += [evs[0] + bytes(k) for k in (2, 4, 6, 8)] + [evs[0][:-k] for k in (4, 6, 8, 10)]
            if family == "hurnav1":
                evs.append(hurnav1_packets([(1, 77, 3, list(range(1, 33)))], 32, stop=0xABCD))
                evs.append(hurnav1_packets([(2, 5000, 1, list(range(3, 35)))], 32, stop=0x1234))
            name = f"params-{family}-{v}"
            meta = metadata_text(base.model, base.channels, base.windows, base.samples, extra=params,
                                 registers={"a": 1, "b": "[1, 2]"})
            make_acquisition(root, name, metadata=meta, chunks=[evs[:2], evs[2:]],
                             files=pedestal_files("valid", base.channels, base.windows, base.samples, v))
            out.append(Case(name, exports=[("all", None)]))


def window_order_cases(root, out):
    """Labels that wrap, repeat and differ between channels, in the merge and
    the row layout of the export."""
    rng = random.Random("window-order")
    # tavelv3: free packet order, labels 0..255, channel fields 0..3.
    s = 2
    tav = []
    layouts = [
        [(0, 254), (0, 255), (0, 0), (0, 1), (1, 0), (1, 1), (1, 2)],
        [(0, 5), (1, 5), (0, 7), (1, 5), (2, 3)],
        [(0, 3), (0, 3)],
        [(0, 510 % 256), (1, 0), (2, 5)],
        [(3, 2), (2, 1), (1, 0), (0, 3)],
        [(0, 1), (0, 2), (0, 0), (0, 1), (0, 2)],
        [(0, 200), (0, 201), (1, 0), (1, 1), (1, 2), (2, 199), (2, 200), (3, 255), (3, 0)],
        [(1, 9), (0, 8), (1, 8), (0, 9)],
    ]
    for k, layout in enumerate(layouts):
        tav.append(tavelv3_packets([(c, lab, [rng.randrange(4096) for _ in range(s)]) for c, lab in layout], s))
    for _ in range(12):
        layout = [(rng.randrange(4), rng.randrange(6)) for _ in range(rng.randrange(1, 10))]
        tav.append(tavelv3_packets([(c, lab, [rng.randrange(4096) for _ in range(s)]) for c, lab in layout], s))
    make_acquisition(root, "order-tavelv3", metadata=metadata_text("tavelv3", 4, 256, s), chunks=[tav[:10], tav[10:]],
                     files=pedestal_files("valid", 4, 256, s, 11))
    out.append(Case("order-tavelv3", exports=[("all", None), ("rev", list(range(len(tav)))[::-1])]))
    make_acquisition(root, "order-brunev2", metadata=metadata_text("brunev2", 3, 256, s), chunks=[tav],
                     files=pedestal_files("special", 3, 256, s, 12))
    out.append(Case("order-brunev2", exports=[("all", None)]))

    # wenlo16: first windows per block, channels named twice or not at all.
    w, s = 8, 2
    wen = []
    for _ in range(16):
        blocks = []
        for _ in range(4):
            blocks.append((rng.randrange(5), rng.randrange(256), [rng.randrange(1024) for _ in range(w * s)]))
        wen.append(wenlo16_blocks(blocks))
    wen.append(wenlo16_blocks([(0, 7, [1] * 16), (1, 6, [2] * 16), (2, 0, [3] * 16), (3, 255, [4] * 16)]))
    make_acquisition(root, "order-wenlo16", metadata=metadata_text("wenlo16", 4, w, s), chunks=[wen],
                     files=pedestal_files("valid", 4, 256, s, 13))
    out.append(Case("order-wenlo16", exports=[("all", None)]))

    # hurnav1: free packets with timing.
    s = 3
    hur = []
    for _ in range(12):
        packets = [(rng.randrange(6), rng.randrange(1 << 24), rng.randrange(64), [1 + rng.randrange(60000) for _ in range(s)])
                   for _ in range(rng.randrange(1, 8))]
        hur.append(hurnav1_packets(packets, s))
    make_acquisition(root, "order-hurnav1", metadata=metadata_text("hurnav2_evalr2", 6, 64, s), chunks=[hur],
                     files=pedestal_files("valid", 6, 64, s, 14))
    out.append(Case("order-hurnav1", exports=[("all", None)]))


def timing_wrap_cases(root, out):
    """hurnav1 channels whose time indices wrap to nothing (read across the
    24-bit counter's wrap, or 2047 ticks after the first channel at 32
    samples) beside good events, in a list of two CSV files."""
    s = 32

    def packets(*specs):
        return hurnav1_packets([(c, t, label, [1 + 100 * c + i for i in range(s)]) for c, t, label in specs], s)

    evs = [
        packets((0, 10, 0), (1, 10, 0)),
        packets((0, (1 << 24) - 1, 0), (0, 0, 1), (1, 0, 0), (1, 1, 1)),
        packets((0, 0, 0), (1, 2047, 0)),
        packets((0, 5, 7), (1, 2051, 7), (1, 2052, 8)),
        packets((0, 0, 0), (1, 2048, 0)),  # its time wraps to 0 .. 31 and fits
    ]
    make_acquisition(root, "wrap-hurnav1", metadata=metadata_text("hurnav1_evalr2", 2, 64, s), chunks=[evs],
                     files=pedestal_files("valid", 2, 64, s, 23))
    middle = [0] * 500 + [1] + [0] * 600 + [2, 3, 4] + [0] * 5
    out.append(Case("wrap-hurnav1", exports=[("all", None), ("middle", middle)]))


def draxin_chunks(chunks, samples):
    """draxinv1 default layout from (group, [(label, offset, values)] * 4)."""
    words = []
    for group, packets in chunks:
        words += [group] + [0x1234] * 6
        for label, offset, values in packets:
            words += [label, offset] + values
        words += [0xDDDD, 0xDDDD]
    return be(words) + b"\xbb" * 4


def block_event(blocks, header, sample, closing, samples):
    """tavelv3s/korrimv3 default layout from blocks of (channel, label, values)."""
    words = [0x1111, 0x2222, 0x3333]
    for block in blocks:
        for channel, label, values in block:
            assert len(values) == samples
            words.append(header(channel, label))
            words += [sample(v) for v in values]
        words += [0xC0DE] * closing
    words.append(0x4444)
    return be(words)


def more_order_cases(root, out):
    rng = random.Random("more-order")
    # draxinv1: whole-word labels, near the top of the 16-bit range too.
    s = 2
    evs = []
    label_sets = [[65534, 65535, 0, 1], [0, 65535], [7, 7, 7, 7], [3, 2, 1, 0], [100, 101, 102, 0]]
    for labels in label_sets:
        chunks = []
        for window, label in enumerate(labels):
            chunks.append((window % 2, [(label, off, [rng.randrange(65536) for _ in range(s)]) for off in range(4)]))
        evs.append(draxin_chunks(chunks, s))
    for _ in range(10):
        chunks = [(rng.randrange(2), [(rng.choice((0, 1, 2, 65535, 65534, rng.randrange(65536))), rng.randrange(4),
                                       [rng.randrange(65536) for _ in range(s)]) for _ in range(4)])
                  for _ in range(rng.randrange(1, 5))]
        evs.append(draxin_chunks(chunks, s))
    make_acquisition(root, "order-draxin", metadata=metadata_text("zarpa-8", 8, 4, s), chunks=[evs],
                     files=pedestal_files("valid", 8, 4, s, 31))
    out.append(Case("order-draxin", exports=[("all", None)]))

    # tavelv3s and korrimv3: free channel fields and labels per block.
    for model, header, sample, closing, top in (
            ("tavelv3s", lambda c, lab: (c << 8) | lab, lambda v: v, 0, 256),
            ("korrimv3", lambda c, lab: (c << 10) | (lab << 1), lambda v: v << 1, 1, 512)):
        s, windows = 3, 6
        evs = []
        for _ in range(14):
            w = rng.randrange(1, windows)
            start = rng.randrange(top)
            blocks = []
            for k in range(w):
                blocks.append([(rng.choice((c, c, rng.randrange(4))), rng.choice(((start + k) % top, start, rng.randrange(top))),
                                [rng.randrange(4096) for _ in range(s)]) for c in range(4)])
            evs.append(block_event(blocks, header, sample, closing, s))
        name = f"order-{model}"
        make_acquisition(root, name, metadata=metadata_text(model, 4, windows, s), chunks=[evs[:7], evs[7:]],
                         files=pedestal_files("valid", 4, top, s, 32))
        out.append(Case(name, exports=[("all", None)]))

    # Bad-channel lines and event numbers over several export chunks.
    s = 2
    evs = []
    for _ in range(30):
        layout = [(rng.randrange(4), rng.randrange(5)) for _ in range(rng.randrange(1, 8))]
        evs.append(tavelv3_packets([(c, lab, [rng.randrange(4096) for _ in range(s)]) for c, lab in layout], s))
    make_acquisition(root, "order-big", metadata=metadata_text("tavelv3", 4, 8, s), chunks=[evs],
                     files=pedestal_files("valid", 4, 8, s, 33))
    out.append(Case("order-big", reads=[0, 1], exports=[("random2100", [rng.randrange(31) for _ in range(2100)])]))


def flipping_osmet(lists, samples, rng):
    """osmet, 16 channels a chip, 12-bit labels: one packet (header, then
    `samples` values) per label of lists[channel]."""
    words = []
    for chip in range(16):
        words.append(chip << 12)
        for channel in range(16 * chip, 16 * chip + 16):
            for label in lists.get(channel, ()):
                words.append(((channel % 16) << 12) | label)
                words += [rng.randrange(4096) for _ in range(samples)]
        words.append(0xFFFF)
    return be(words)


def flipping_order_cases(root, out):
    """Lists that turn from rising to wrapped and back with every label, while
    many channels wait with distinct wrapped heads that the flippers and a
    rising channel hold: the first rising list changes almost every pass."""
    rng = random.Random("flipping-order")
    s = 1
    evs = []
    for pairs, waiting, flippers, held in ((300, 40, 1, 1.0), (200, 10, 1, 1.0), (120, 30, 4, 1.0),
                                           (150, 25, 3, 0.5), (100, 60, 2, 0.0)):
        heads = [3000 + 7 * k for k in range(waiting)]
        lists = {1: [0] + heads + [4000]}
        for f in range(flippers):
            channel = 0 if f == 0 else 100 + f
            lists[channel] = [lab for _ in range(pairs) for lab in (rng.randrange(1, 1500), rng.randrange(2000, 3000))]
            lists[channel] += [h for h in heads if rng.random() < held] + [1500]
        for k, head in enumerate(heads):
            lists[2 + k] = [head, rng.randrange(1500)]
        evs.append(flipping_osmet(lists, s, rng))
    meta = metadata_text("osmet_brune", 256, 4096, s, extra={
        "num_chips": 16, "chanmask": 0xF000, "chan_shift": 12, "windmask": 0x0FFF, "n_chip_headers": 1,
        "n_window_headers": 1})
    make_acquisition(root, "order-flipping", metadata=meta, chunks=[evs])
    out.append(Case("order-flipping", exports=[("all", None)]))


def padded_float_pickle(obj):
    """`obj` pickled with protocol 0, every FLOAT line padded with zeros far
    past what a pickler writes (the same floats to pickle.loads)."""
    data = pickle.dumps(obj, protocol=0)
    out, last = [], 0
    for op, arg, pos in pickletools.genops(data):
        if op.name == "FLOAT":
            end = data.index(b"\n", pos)
            text = repr(arg).encode()
            sign, digits = (text[:1], text[1:]) if text.startswith(b"-") else (b"", text)
            out += [data[last:pos], b"F" + sign + b"0" * 600 + digits + b"\n"]
            last = end + 1
    padded = b"".join(out) + data[last:]
    assert pickle.loads(padded) == obj
    return padded


def pedestal_form_cases(root, out):
    """Pedestals that pickle.loads reads in forms the export's own reader
    once refused: a protocol-5 bytearray under a key other than "data", and
    protocol-0 FLOAT lines of over 600 characters."""
    case = events.Case("wenlo16", 4, 4, 4)
    evs = [good(case, seed) for seed in range(3)]
    obj = pedestals_obj(4, 4, 4, 41)
    forms = {
        "bytearray": pickle.dumps({**obj, "raw": bytearray(range(256))}, protocol=5),
        "long-floats": padded_float_pickle(obj),
    }
    for form, data in forms.items():
        name = f"pedestals-{form}"
        make_acquisition(root, name, metadata=case.metadata(), chunks=[evs],
                         files={"pedestals_calibration": gzip.compress(data, compresslevel=1, mtime=0)})
        out.append(Case(name, exports=[("all", None)]))


# Values that test the rounding to a tenth and the float formatting.
TRICKY = [0.05, 0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95, 1.05, -0.05, -0.15, -0.25, 2.5e-5, 0.04999,
          0.050001, 1e-10, -1e-10, 12345.65, 99999.95, 1000000.05, 8388607.5, 16777217.0, 1e10, 1.5e20,
          3.4028234e38, -3.4028234e38, 1e-45, -1e-45, -0.0, 0.0, float("inf"), float("-inf"), float("nan"),
          1 / 3, 2 / 3, 511.55, 1023.45, -1023.95, 123.456, 0.96, 0.94, 9.95, 99.95, 999.95, 9999.95, 4e38,
          1e-38, 1.17549435e-38, 5e-324, 0.1, 0.2, 0.3, 1e7, 1.25e7, 123456789.0, 2**24 + 0.5, 2.0**31, 2.0**63,
          -2.0**31, -2.0**63, 7.0, -7.0, 0.45000001, 1e30, -1e30, 1e15 + 0.3]


def number_cases(root, out):
    """Pedestals that make the exported data cover rounding ties, tiny,
    huge, infinite, NaN and negative-zero values."""
    rng = random.Random("numbers")
    channels, windows, s = 4, 8, 4
    cells = channels * windows * s
    values = (TRICKY * (cells // len(TRICKY) + 1))[:cells]
    rng.shuffle(values)
    data = [[[values[(c * windows + w) * s + k] for k in range(s)] for w in range(windows)] for c in range(channels)]
    evs = []
    for e in range(12):
        blocks = []
        for c in range(channels):
            raw = [rng.choice((0, 1, 1023, 512, rng.randrange(1024))) for _ in range(windows * s)]
            blocks.append((c, rng.randrange(256) if e % 2 else 0, raw))
        evs.append(wenlo16_blocks(blocks))
    make_acquisition(root, "numbers", metadata=metadata_text("wenlo16", channels, windows, s), chunks=[evs],
                     files={"pedestals_calibration": deterministic_gzip_pickle({"data": data})})
    out.append(Case("numbers", exports=[("all", None)]))

    # Random magnitudes of every exponent.
    values = []
    for _ in range(cells):
        values.append(rng.choice((1, -1)) * rng.random() * 10 ** rng.randrange(-12, 39))
    data = [[[values[(c * windows + w) * s + k] for k in range(s)] for w in range(windows)] for c in range(channels)]
    make_acquisition(root, "numbers-wide", metadata=metadata_text("wenlo16", channels, windows, s), chunks=[evs],
                     files={"pedestals_calibration": deterministic_gzip_pickle({"data": data})})
    out.append(Case("numbers-wide", exports=[("all", None)]))
    # Ties at one decimal for every value 0..1023 of the data.
    data = [[[((c * 64 + w * 8 + k) % 20) * 0.05 + 0.0 for k in range(s)] for w in range(windows)] for c in range(channels)]
    make_acquisition(root, "numbers-ties", metadata=metadata_text("wenlo16", channels, windows, s), chunks=[evs],
                     files={"pedestals_calibration": deterministic_gzip_pickle({"data": data})})
    out.append(Case("numbers-ties", exports=[("all", None)]))


def chunk_walk_cases(root, out):
    rng = random.Random("chunks")
    case = events.case("tavelv3")
    folder = make_acquisition(root, "many-chunks", metadata=case.metadata())
    evs = []
    for k in range(100):
        chunk = [] if k % 7 == 3 else [case.event(seed=rng.randrange(1000)).raw for _ in range(rng.randrange(1, 4))]
        if k % 11 == 5:
            chunk.insert(1, rand_event(rng, 30))
        write_chunk(folder, k, chunk)
        evs += chunk
    out.append(Case("many-chunks", slices=[(None, None, None), (10, 40, 3), (len(evs) - 3, len(evs) + 3, None)],
                    exports=[("all", None)]))

    # A gap in the chunk numbers ends the walk; a chunk without .idx too.
    folder = make_acquisition(root, "chunk-gap", metadata=case.metadata(),
                              chunks=[[case.event(seed=1).raw], [case.event(seed=2).raw]])
    write_chunk(folder, 3, [case.event(seed=3).raw])
    out.append(Case("chunk-gap", exports=[("all", [0, 1, 2, 3])]))
    folder = make_acquisition(root, "chunk-no-idx", metadata=case.metadata(),
                              chunks=[[case.event(seed=1).raw], [case.event(seed=2).raw]])
    (folder / "1.idx").unlink()
    out.append(Case("chunk-no-idx", exports=[("all", [0, 1])]))

    # Index records that point past the end, odd .idx lengths, overlaps.
    e0, e1 = case.event(seed=4).raw, case.event(seed=5).raw
    folder = make_acquisition(root, "bad-index", metadata=case.metadata())
    (folder / "0.bin").write_bytes(e0 + e1)
    (folder / "0.idx").write_bytes(struct.pack("<II", 0, len(e0)) + struct.pack("<II", len(e0), len(e1))
                                   + struct.pack("<II", len(e0), len(e1) + 1) + struct.pack("<II", 0xFFFFFFFF, 2)
                                   + struct.pack("<II", 2, len(e0)) + struct.pack("<II", 0, 0) + b"\x01\x02\x03")
    (folder / "1.bin").write_bytes(e1)
    (folder / "1.idx").write_bytes(struct.pack("<II", 0, len(e1)) * 2)
    out.append(Case("bad-index", exports=[("all", None)]))

    # A chunk pair that is a folder.
    folder = make_acquisition(root, "chunk-dir", metadata=case.metadata(), chunks=[[e0]], files={"1.bin": None, "1.idx": b""})
    out.append(Case("chunk-dir", exports=[("all", [0, 1])]))

    # No chunks at all.
    make_acquisition(root, "no-chunks", metadata=case.metadata())
    out.append(Case("no-chunks", exports=[("all", [0, 1, 2])]))


def big_export_cases(root, out):
    """More than 1000 indices: several export chunks, repeated and out of
    order, some beyond the last event."""
    rng = random.Random("big")
    case = events.case("wenlo16", (2, 2, 2))
    evs = [case.event(seed=s).raw for s in range(40)]
    evs[17] = b"\x00" * 5
    make_acquisition(root, "big-export", metadata=case.metadata(), chunks=[evs[:25], evs[25:]],
                     files=pedestal_files("valid", 2, 256, 2, 21))
    idx = [rng.randrange(45) for _ in range(2600)]
    out.append(Case("big-export", reads=[0, 17, 39, 40], exports=[("random2600", idx), ("seq1000", list(range(40)) * 25),
                                                                  ("seq1001", list(range(40)) * 25 + [3]),
                                                                  ("beyond", [100] * 1500)]))

    # A full-size fintra96 event (4096 samples per channel block).
    case = events.Case("fintra96", 96, 512, 8)
    ev = case.event(seed=3).raw
    make_acquisition(root, "fintra96-full", metadata=case.metadata(), chunks=[[ev, ev[:-1]]],
                     files=pedestal_files("valid", 96, 512, 8, 22))
    out.append(Case("fintra96-full", exports=[("all", None)]))


def metadata_cases(root, out):
    case = events.case("tavelv3")
    ev = [case.event(seed=1).raw]
    texts = {
        "meta-bad-yaml": "params: [\n",
        "meta-no-params": "registers:\n  a: 1\n",
        "meta-unknown-model": metadata_text("nosuch", 4, 4, 4),
        "meta-model-case": metadata_text("Tavelv3", 4, 4, 4),
        "meta-string-channels": metadata_text("tavelv3", "four", 4, 4),
        "meta-negative": metadata_text("tavelv3", -1, 4, 4),
        "meta-list": "- 1\n- 2\n",
        "meta-empty": "",
        "meta-tagged": "params:\n  model: !!str tavelv3\n  channels: !!int 4\n  windows: 4\n  samples: 4\nregisters: {}\n",
        "meta-extra-keys": "top: 1\nparams:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n  zz: [1, {a: 2}]\n"
                           "  n_last_bits: 1\nregisters:\n  r: {x: 1}\nother: [1]\n",
        "meta-big": metadata_text("tavelv3", 4, 4, 2**64 - 1),
        "meta-huge": metadata_text("tavelv3", 4, 4, 2**64),
        "meta-no-registers": "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n",
    }
    for name, text in texts.items():
        make_acquisition(root, name, metadata=text, chunks=[ev])
        out.append(Case(name, exports=[("all", [0])]))
    make_acquisition(root, "meta-not-utf8", metadata=b"params:\n  model: \xff\n", chunks=[ev])
    out.append(Case("meta-not-utf8", exports=[("all", [0])]))
    make_acquisition(root, "meta-missing", metadata=False, chunks=[ev])
    out.append(Case("meta-missing"))
    make_acquisition(root, "meta-is-dir", metadata=False, chunks=[ev], files={"metadata.yml": None})
    out.append(Case("meta-is-dir", exports=[("all", [0])]))
    # Optional files.
    make_acquisition(root, "misc-files", metadata=case.metadata(), chunks=[ev],
                     files={"readout_metadata": deterministic_gzip_pickle({"a": [1, 2.5, "x"]}),
                            "timing_calibration": b"broken", "adc2mv_calibration": None,
                            "pedestals_calibration": deterministic_gzip_pickle({"data": [[[1.0] * 4] * 4] * 4})})
    out.append(Case("misc-files", exports=[("all", [0])]))
    # A path without a final component; missing folders.
    out.append(Case("dot-path", path="misc-files/.", exports=[("all", [0])]))
    out.append(Case("missing", path="does-not-exist"))


# Every readout parameter of each family, for the bounds cases.
PARAM_KEYS = {
    "fintra96": ["num_chips", "n_chip_headers", "n_chip_footers", "n_window_headers", "n_window_footers", "data_mask",
                 "chanmask", "chan_shift", "windmask", "n_event_footers"],
    "wenlo16": ["data_mask", "chanmask", "chan_shift", "windmask", "n_chip_headers", "n_chip_footers",
                "n_window_headers", "n_window_footers"],
    "tavelv3s": ["n_channel_headers", "chanmask", "chan_shift", "windmask", "datamask", "n_event_headers",
                 "n_footer_words", "n_window_headers", "n_window_footers", "n_last_bits"],
    "korrimv3": ["n_channel_headers", "chanmask", "chan_shift", "windmask", "datamask", "n_event_headers",
                 "n_window_headers", "n_footer_words", "n_last_bits"],
    "tavelv3": ["databitmask", "chanmask", "chan_shift", "windmask", "n_event_headers", "n_window_headers",
                "n_footers", "n_last_bits"],
    "osmet": ["num_chips", "databitmask", "chanmask", "chan_shift", "windmask", "chip_stop_word", "n_chip_headers",
              "n_window_headers"],
    "hurnav1": ["chanmask", "abs_wind_mask", "timing_mask", "timing_shift", "packet_size", "headers"],
    "draxinv1": ["n_window_headers", "n_event_headers", "n_footer_words"],
}

BOUND_VALUES = [0, 2**32, 2**64 - 1]


def bounds_cases(root, out):
    """Each readout parameter and geometry value at 0, 2^32 and 2^64 - 1."""
    models = family_models()
    for family, keys in PARAM_KEYS.items():
        model = models[family][0]
        base = events.case(model)
        evs = [base.event(seed=s).raw for s in range(2)]
        rng = random.Random(f"bounds-{family}")
        evs += [rand_event(rng, len(evs[0])), evs[0][:-2], b"\x00\x00"]
        for key in keys + ["channels", "windows", "samples"]:
            for value in BOUND_VALUES:
                geometry = {"channels": base.channels, "windows": base.windows, "samples": base.samples}
                extra = {}
                if key in geometry:
                    geometry[key] = value
                else:
                    extra[key] = value
                name = f"bounds-{family}-{key}-{value}"
                meta = metadata_text(model, geometry["channels"], geometry["windows"], geometry["samples"], extra=extra)
                make_acquisition(root, name, metadata=meta, chunks=[evs])
                out.append(Case(name, light=True, exports=[("all", None)]))


# YAML spellings of a number and of things that are not one.
SPELLINGS = ["0", "2", "00", "02", "010", "0x2", "0X2", "0o2", "0b10", "+2", "-0", "-2", "2_0", "0_2", "!!int 2",
             "!!str 2", "'2'", "\"2\"", "2.0", "2e0", "!!float 2", ".inf", "~", "null", "false", "true", "yes", "no",
             "[2]", "{a: 2}", "1:0", "0:2", "&anchor 2", "18446744073709551615", "18446744073709551616",
             "-9223372036854775808", "340282366920938463463374607431768211457", "0x10000000000000002", "2 # note",
             "!custom 2", "!!binary AAE=", "2017-01-01", "''", "0x", "0xg", "1__2", "_2", "2_"]


def yaml_cases(root, out):
    """How the metadata reader takes numbers: a readout parameter that
    changes the decoded data, and the geometry values."""
    case = events.case("tavelv3")
    evs = [case.event(seed=s).raw for s in range(2)]
    for k, text in enumerate(SPELLINGS):
        meta = metadata_text("tavelv3", 4, 4, 4, extra={"n_last_bits": text})
        make_acquisition(root, f"yaml-param-{k}", metadata=meta, chunks=[evs])
        out.append(Case(f"yaml-param-{k}", light=True, exports=[("all", None)]))
        geometry = metadata_text("tavelv3", text, 4, 4)
        make_acquisition(root, f"yaml-channels-{k}", metadata=geometry, chunks=[evs])
        out.append(Case(f"yaml-channels-{k}", light=True, exports=[("all", None)]))
    texts = [
        "params: &p\n  model: tavelv3\n  channels: &c 4\n  windows: *c\n  samples: 4\nregisters: *p\n",
        "params: {model: tavelv3, channels: 4, windows: 4, samples: 4, n_last_bits: 0}\nregisters: {}\n",
        "%YAML 1.1\n---\nparams:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\nregisters:\n...\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n  n_last_bits: 0\n  n_last_bits: 2\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n---\nparams: {}\n",
        "\ufeffparams:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n",
        "params:\r\n  model: tavelv3\r\n  channels: 4\r\n  windows: 4\r\n  samples: 4\r\n",
        "params:\n\tmodel: tavelv3\n",
        "params:\n  model: \"tavelv3\"\n  channels: 4\n  windows: 4\n  samples: 4\n  <<: {n_last_bits: 0}\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n  ? [complex]\n  : 1\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n  1: 2\n  null: 3\n",
        "params:\n  model: 'tavelv3'\n  channels: 4\n  windows: 4\n  samples: 4\n  n_last_bits: !!int '0'\n",
        "params:\n  model: !!str tavelv3\n  channels: !!int '4'\n  windows: 4\n  samples: 4\n",
        "params:\n  model: |\n    tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\nregisters: [1, 2]\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\nregisters: 5\n",
        "params:\n  model: tavelv3\n  channels: 4\n  windows: 4\n  samples: 4\nregisters:\n  a: {b: [1, {c: ~}]}\n",
    ]
    for k, text in enumerate(texts):
        make_acquisition(root, f"yaml-doc-{k}", metadata=text, chunks=[evs])
        out.append(Case(f"yaml-doc-{k}", light=True, exports=[("all", None)]))


def build(root):
    root = pathlib.Path(root)
    cases = []
    model_cases(root, cases)
    edge_geometry_cases(root, cases)
    odd_params_cases(root, cases)
    window_order_cases(root, cases)
    timing_wrap_cases(root, cases)
    more_order_cases(root, cases)
    flipping_order_cases(root, cases)
    pedestal_form_cases(root, cases)
    number_cases(root, cases)
    chunk_walk_cases(root, cases)
    big_export_cases(root, cases)
    metadata_cases(root, cases)
    bounds_cases(root, cases)
    yaml_cases(root, cases)
    names = [c.name for c in cases]
    assert len(names) == len(set(names)), "case names must be unique"
    return cases


# ---- word-code buffers -------------------------------------------------------

BLOCK = 131140


def ecc_buffers():
    """(name, buffer) pairs for ecc_check/ecc_correct."""
    rng = random.Random("ecc")
    out = [("len0", b""), ("len1", b"\x00"), ("len2", b"\x00\x00"), ("zero1", bytes(2 + BLOCK))]
    b = bytearray(2 + BLOCK)
    b[3] = 1
    out.append(("byte3-1", bytes(b)))
    b[3] = 3
    out.append(("byte3-3", bytes(b)))
    out.append(("short-ok", bytes(BLOCK - 5)))
    out.append(("short-bad", bytes(BLOCK - 6)))
    out.append(("one-over", bytes(3 + BLOCK)))
    out.append(("six-blocks", bytes(2 + 6 * BLOCK)))
    out.append(("seven-blocks", bytes(3 + 6 * BLOCK)))
    # Random full-size buffers.
    for k in range(2):
        out.append((f"random6-{k}", rng.randbytes(2 + 6 * BLOCK)))
    out.append(("random3", rng.randbytes(2 + 3 * BLOCK)))
    # Intact words with single and double flips, w14/w15 flips.
    for k, blocks in enumerate((1, 2, 6)):
        buf = bytearray(2 + blocks * BLOCK)
        for _ in range(400):
            c = rng.randrange(16 * blocks)
            start = (c // 16) * BLOCK + (c % 16) * 8196 + 3
            j = start + 2 * rng.randrange(4096)
            word = 0
            for _ in range(rng.choice((1, 1, 1, 2, 3))):
                word ^= 1 << rng.randrange(16)
            buf[j] = word & 0xFF
            buf[j + 1] = word >> 8
        for j in (0, 1, 2, 8195, 8196, 8197, 8198, BLOCK - 5):
            buf[j] = rng.randrange(256)
        out.append((f"damaged{blocks}", bytes(buf)))
    return out
