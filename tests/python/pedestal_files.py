"""Pedestals files for the tests and the benchmark: gzip members with long
runs of zeros that take a moment to make, and pickles of a few hundred KB
that would take gigabytes to hold. Needs nothing beyond the standard
library."""

import pickle
import struct
import zlib

BLOCK = bytes(1 << 24)


def deflate_piece(data, final=False):
    """Raw deflate of `data` alone, ending on a byte boundary: pieces from
    fresh compressors can be laid end to end."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush(zlib.Z_FINISH if final else zlib.Z_FULL_FLUSH)


BLOCK_PIECE = deflate_piece(BLOCK)


def gzip_runs(parts):
    """One gzip member of `parts` laid end to end: bytes as they stand, an int
    for that many zero bytes. A run repeats one compressed block, so a
    gigabyte takes a moment to make and about a megabyte to store."""
    body = []
    crc = 0
    size = 0
    for part in parts:
        if isinstance(part, int):
            size += part
            whole, rest = divmod(part, len(BLOCK))
            body.append(BLOCK_PIECE * whole)
            for _ in range(whole):
                crc = zlib.crc32(BLOCK, crc)
            part = bytes(rest)
        else:
            size += len(part)
        body.append(deflate_piece(part))
        crc = zlib.crc32(part, crc)
    body.append(deflate_piece(b"", final=True))
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    return header + b"".join(body) + struct.pack("<II", crc, size & 0xFFFFFFFF)


# ---- small files that would take gigabytes: parts for gzip_runs ------------------

PLACEHOLDER = 1 << 17  # long enough to be written outside any frame


def empty_lists(n):
    """One list of n empty lists, one opcode byte each."""
    return [b"\x80\x04](" + b"]" * n + b"e."]


def row_by_memo(n):
    """{"data": [ch] * n} with ch = [row] * n and row = [0.0], all by memo."""
    row = [0.0]
    ch = [row] * n
    return [pickle.dumps({"data": [ch] * n}, protocol=4)]


def padded_row(pad, refs):
    """{"pad": bytearray(pad), "data": [[row] * refs]}, one 750-float row by
    memo, the padding a BYTEARRAY8 that the reader skips."""
    row = [0.5] * 750
    p = pickle.dumps({"pad": bytearray(b"Z" * PLACEHOLDER), "data": [[row] * refs]}, protocol=5)
    mark = b"\x96" + struct.pack("<Q", PLACEHOLDER) + b"Z" * PLACEHOLDER
    assert p.count(mark) == 1
    at = p.index(mark)
    return [p[:at] + b"\x96" + struct.pack("<Q", pad), pad, p[at + len(mark):]]


# ---- tables written by Python's own pickler --------------------------------------


def shared_rows():
    """96 channels of 512 windows, every window the same 64-float row."""
    row = [0.25] * 64
    return {"data": [[row] * 512 for _ in range(96)]}


def fintra96_table():
    """96 channels of 64 windows of 64 samples, every value written out."""
    return {"data": [[[0.25] * 64 for _ in range(64)] for _ in range(96)]}
