"""Writes acquisition folders for the tests, the benchmarks, the fuzz corpus
and the output record: metadata.yml text, chunk files from lists of events,
gzip-pickled optional files. Needs nothing beyond the standard library."""

import gzip
import pathlib
import pickle
import struct

REPO = pathlib.Path(__file__).resolve().parents[2]


def metadata_text(model="fintra96", channels=96, windows=64, samples=32, extra=None, registers=None):
    """A metadata.yml with the given params; `extra` and `registers` are
    dicts of already formatted YAML values (written as they are)."""
    lines = ["params:", f"  model: {model}", f"  channels: {channels}",
             f"  windows: {windows}", f"  samples: {samples}"]
    for key, value in (extra or {}).items():
        lines.append(f"  {key}: {value}")
    lines.append("registers:")
    for key, value in (registers or {}).items():
        lines.append(f"  {key}: {value}")
    return "\n".join(lines) + "\n"


def index_records(events, offsets=None):
    """The .idx bytes for `events` laid end to end (or at `offsets`)."""
    records = []
    position = 0
    for n, event in enumerate(events):
        offset = position if offsets is None else offsets[n]
        records.append(struct.pack("<II", offset, len(event)))
        position += len(event)
    return b"".join(records)


def write_chunk(folder, number, events):
    folder = pathlib.Path(folder)
    (folder / f"{number}.bin").write_bytes(b"".join(events))
    (folder / f"{number}.idx").write_bytes(index_records(events))


def gzip_pickle(obj):
    return gzip.compress(pickle.dumps(obj))


def make_acquisition(root, name="acq", metadata=None, chunks=(), misc=None, files=None):
    """Writes an acquisition folder `root/name` and returns its path.

    metadata: the text (str) or bytes of metadata.yml; None writes
        metadata_text(); False writes no metadata.yml.
    chunks: one list of events (bytes) per chunk, numbered from 0.
    misc: optional files by name ("pedestals_calibration", ...), each object
        written gzip-compressed and pickled.
    files: further entries by relative name, as bytes written unchanged, or
        None for an empty folder.
    """
    folder = pathlib.Path(root) / name
    folder.mkdir(parents=True, exist_ok=True)
    if metadata is None:
        metadata = metadata_text()
    if metadata is not False:
        data = metadata.encode() if isinstance(metadata, str) else metadata
        (folder / "metadata.yml").write_bytes(data)
    for number, events in enumerate(chunks):
        write_chunk(folder, number, events)
    for file_name, obj in (misc or {}).items():
        (folder / file_name).write_bytes(gzip_pickle(obj))
    for file_name, content in (files or {}).items():
        target = folder / file_name
        target.parent.mkdir(parents=True, exist_ok=True)
        if content is None:
            target.mkdir()
        else:
            target.write_bytes(content)
    return folder
