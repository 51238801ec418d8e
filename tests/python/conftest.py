"""Shared helpers for the Python tests and the benchmarks: a factory that
writes acquisition folders, exact exception checks, a fresh interpreter to
run code in, and the binding probe module built on demand."""

import gzip
import os
import pathlib
import pickle
import shutil
import struct
import subprocess
import sys
import sysconfig
import textwrap

import pytest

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


def raises_exactly(kind, call):
    """The exception `call()` raises, which must be of type `kind` itself
    (a subclass would slip through pytest.raises)."""
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value) is kind, repr(caught.value)
    return caught.value


def run_python(code, timeout=60, env=None, cwd=None):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env, cwd=cwd)


@pytest.fixture
def acquisition(tmp_path):
    """An acquisition with four events in two chunks."""
    return make_acquisition(tmp_path, chunks=[[b"\x00\x01", b"\x02\x03\x04"], [b"", b"\xff" * 5]])


def build_probe(out_dir):
    """Compiles the binding probe module against this interpreter."""
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the binding probe")
    sources = [REPO / "tests/python/probe/binding_probe.cpp",
               *sorted((REPO / "src/python_api/binding").glob("*.cpp"))]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    target = pathlib.Path(out_dir) / f"binding_probe{suffix}"
    command = [compiler, "-std=c++23", "-O1", "-g", "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
               f"-I{REPO / 'src'}", f"-I{sysconfig.get_paths()['include']}", "-o", str(target),
               *map(str, sources)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail("building the binding probe failed:\n" + done.stderr)
    return target.parent


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory):
    return build_probe(tmp_path_factory.mktemp("probe"))


@pytest.fixture(scope="session")
def probe(probe_dir):
    sys.path.insert(0, str(probe_dir))
    try:
        import binding_probe
    finally:
        sys.path.remove(str(probe_dir))
    return binding_probe
