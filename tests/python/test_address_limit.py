"""An exhausted address space gives MemoryError and never ends the process.

A thread's first C++ throw makes the C++ runtime allocate that thread's
exception state, which the C library allocates on first use and, when that
fails too, ends the process ("cannot allocate memory for thread-local data").
Each case sweeps address-space limits from none to past the call's working
size, one forked child per limit, and every child must either finish or raise
MemoryError, after which the module still gives the right results. Before
the threads were made ready, some 5 of the 160 exports and 1 to 4 of the 128
checks ended that way."""

import json
import os
import pathlib
import struct
import subprocess
import sys

import pytest

import velkacq

from conftest import REPO, make_acquisition, metadata_text

# The sanitizer build reserves terabytes of address space up front.
pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("VELKACQ_ASAN")),
                       reason="address-space limits do not work under the sanitizer"),
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status"),
]

FULL_EVENT = REPO / "examples/full_event/0.bin"

# Runs in a fresh interpreter. Each child runs `setup` (a started pool), sets
# the limit and runs `run`; after a MemoryError it lifts the limit and runs
# `again`, a smaller call of the same kind, which must give what it gives in
# a process that never ran out.
SWEEP = """
import hashlib, json, os, pathlib, resource, shutil, sys
import velkacq, yaml

CALL, STEPS, ARGUMENT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
OUT = pathlib.Path(os.environ["OUT_DIR"]) / "out"

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

if CALL == "export_csv":
    acq = velkacq.Acquisition(ARGUMENT)
    indices = list(range(len(acq)))

    def setup():
        pass

    def export(chosen):
        shutil.rmtree(OUT, ignore_errors=True)
        OUT.mkdir()
        velkacq.export_csv(acq, chosen, str(OUT), True)

    def run():
        export(indices)

    def again():
        export(indices[:1])
        return b"".join(p.name.encode() + b"\\0" + p.read_bytes() for p in sorted(OUT.iterdir()))
else:
    BLOCK = 131140
    # Every word has one inverted bit: a record each.
    noisy = bytes(3) + (b"\\x01\\x00" * (6 * BLOCK // 2 - 1)) + bytes(1)

    def setup():
        # Started on a buffer without findings: the workers have not
        # allocated yet when the limit comes.
        velkacq.ecc_check(bytes(len(noisy)))

    def run():
        velkacq.ecc_check(noisy)

    def again():
        return repr(velkacq.ecc_check(noisy[:BLOCK + 2])).encode()

def digest(result):
    return hashlib.sha256(result).digest()

def outcome(headroom):
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
            setup()
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, hard))
            try:
                run()
                code = 0
            except MemoryError:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
                code = 1 if digest(again()) == REFERENCE else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}"
    names = {0: "ok", 1: "MemoryError", 2: "MemoryError, then a wrong result"}
    return names.get(os.WEXITSTATUS(status), f"exit {os.WEXITSTATUS(status)}")

def reference():
    # In a child too: the children must start as fresh as this process.
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            setup()
            os.write(write, digest(again()))
        finally:
            os._exit(0)
    os.close(write)
    value = os.read(read, 64)
    os.waitpid(pid, 0)
    return value

REFERENCE = reference()

# The working size: the smallest headroom found to be enough.
low, high = 0, 1 << 20
while outcome(high) != "ok":
    low, high = high, high * 2
    if high > 1 << 32:
        sys.exit("the call fails even with 4 GiB of headroom")
while high - low > 64 << 10:
    middle = (low + high) // 2
    if outcome(middle) == "ok":
        high = middle
    else:
        low = middle

tally = {}
for k in range(STEPS):
    # Limits up to a quarter past the working size, not on page multiples of it.
    headroom = high * 5 * k // (4 * STEPS) + (k % 7) * 4096
    tally.setdefault(outcome(headroom), []).append(headroom)
print(json.dumps({"working_size": high, "outcomes": tally}))
"""


@pytest.fixture(scope="module")
def pedestal_acquisition(tmp_path_factory):
    """Eight full fintra96 events with pedestals of their geometry."""
    event = FULL_EVENT.read_bytes()
    pedestals = {"data": [[[float(c % 7)] * 64 for _ in range(64)] for c in range(96)]}
    return make_acquisition(tmp_path_factory.mktemp("limit"), metadata=metadata_text(windows=64, samples=64),
                            chunks=[[event] * 8], misc={"pedestals_calibration": pedestals})


@pytest.mark.parametrize("call, steps", [("export_csv", 160), ("ecc_check", 128)])
def test_an_exhausted_address_space_gives_memory_error(call, steps, pedestal_acquisition, tmp_path):
    env = dict(os.environ, OUT_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", SWEEP, call, str(steps), str(pedestal_acquisition)],
                          capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    outcomes = result["outcomes"]
    ended = {key: headrooms for key, headrooms in outcomes.items() if key not in ("ok", "MemoryError")}
    assert not ended, f"children that did not return or went wrong (working size {result['working_size']}): " + \
        ", ".join(f"{key} at {len(h)} of {steps} limits, e.g. {h[:4]}" for key, h in ended.items())
    # The sweep reaches both sides of the working size.
    assert outcomes.get("ok") and outcomes.get("MemoryError"), outcomes.keys()


PT_TLS = 7


def test_the_module_has_no_thread_local_storage():
    """Its own thread-local storage would be allocated by the C library on
    each thread's first touch, with the same end when that fails."""
    image = pathlib.Path(velkacq.__file__).read_bytes()
    if image[:4] != b"\x7fELF" or image[4:6] != b"\x02\x01":
        pytest.skip("not a 64-bit little-endian ELF file")
    phoff, = struct.unpack_from("<Q", image, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", image, 0x36)
    types = [struct.unpack_from("<I", image, phoff + k * phentsize)[0] for k in range(phnum)]
    assert PT_TLS not in types
