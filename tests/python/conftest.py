"""Shared helpers for the Python tests: the acquisition folder factory (from
acquisitions.py), exact exception checks, a fresh interpreter to run code
in, and the binding probe module built on demand."""

import fcntl
import gc
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

# The folder factory lives in its own module, which needs no pytest.
from acquisitions import (REPO, gzip_pickle, index_records, make_acquisition,  # noqa: F401
                          metadata_text, write_chunk)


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


def steps_during_a_step(it):
    """Steps the iterator `it` (next, then iter) from Python code that runs
    during a step of it, which stands for another thread: a finaliser that
    the collector runs while the step allocates. Returns what the outer step
    gave and, for each inner step, None where it ran or the RuntimeError it
    raised; skips where the interpreter does not collect inside the step."""
    seen = []

    class Hook:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            for step in (lambda: next(it), lambda: iter(it)):
                try:
                    step()
                    seen.append(None)
                except RuntimeError as error:
                    seen.append(error)

    gc.collect()
    threshold = gc.get_threshold()
    Hook()
    gc.set_threshold(1)
    try:
        first = next(it)
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    if not seen or seen[0] is None:
        pytest.skip("this interpreter does not collect inside the step")
    return first, seen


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
    # The compiler runs without the sanitizer runtimes that the tests may
    # preload into the interpreter.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        pytest.fail("building the binding probe failed:\n" + done.stderr)
    return target.parent


@pytest.fixture(scope="session")
def probe_dir(tmp_path_factory):
    if "PYTEST_XDIST_WORKER" not in os.environ:
        return build_probe(tmp_path_factory.mktemp("probe"))
    # The workers of one pytest-xdist run share a folder above their own: the
    # first to get there builds the probe, the others wait and take it.
    shared = tmp_path_factory.getbasetemp().parent / "probe"
    shared.mkdir(exist_ok=True)
    with open(shared / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (shared / "built").exists():
            build_probe(shared)
            (shared / "built").touch()
    return shared


@pytest.fixture(scope="session")
def probe(probe_dir):
    sys.path.insert(0, str(probe_dir))
    try:
        import binding_probe
    finally:
        sys.path.remove(str(probe_dir))
    return binding_probe
