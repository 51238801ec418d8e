"""The word-code functions: syndrome, global_parity, syndrome_to_index,
ecc_check and ecc_correct."""

import functools
import json
import os
import random
import pathlib
import sys
import threading

import pytest

import velkacq
from conftest import raises_exactly, run_python

BLOCK = 131140
FULL = 2 + 6 * BLOCK
GROUPS = [
    (0, 1, 3, 4, 6, 8, 10),
    (0, 2, 3, 5, 6, 9, 11),
    (1, 2, 3, 7, 8, 9, 12),
    (4, 5, 6, 7, 8, 9, 13),
]
TABLE = [10, 11, 0, 12, 1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 15]


def range_start(channel):
    return (channel // 16) * BLOCK + (channel % 16) * 8196 + 3


def reference_check(word):
    """(syndrome value, parity) written out from the bit groups."""
    s = 0
    for i, group in enumerate(GROUPS):
        s |= (sum(word >> b & 1 for b in group) & 1) << i
    return s, bin(word).count("1") & 1


@functools.cache
def reference_table():
    return [reference_check(word) for word in range(65536)]


def reference_records(buffer):
    """Every record of a buffer within the limits, channel by channel."""
    table = reference_table()
    blocks = -(-(len(buffer) - 2) // BLOCK)
    records = []
    for channel in range(16 * blocks):
        start = range_start(channel)
        for j in range(0, 8192, 2):
            word = buffer[start + j] | buffer[start + j + 1] << 8
            s, p = table[word]
            if s == 0 and p == 0:
                continue
            bit = TABLE[s - 1] if s else 15
            corrected = word ^ (1 << bit) if p else word
            records.append((j, start + j, word, corrected, bit, p))
    return records


@functools.cache
def errors_buffer_records():
    return reference_records(errors_buffer())


def put_word(buffer, at, word):
    buffer[at] = word & 0xFF
    buffer[at + 1] = word >> 8


def errors_buffer():
    """Six blocks with single and double errors spread over every channel."""
    buffer = bytearray(FULL)
    for channel in range(96):
        start = range_start(channel)
        put_word(buffer, start + 8190, 1 << (channel % 16))
        put_word(buffer, start + 2 * channel, 0x0003)
        if channel % 5 == 0:
            put_word(buffer, start + 4000, 0x4000)
    return buffer


def output_of(code, env_updates, timeout=120):
    """The stdout of `code` run in a fresh interpreter that sees none of the
    caller's VELKACQ_ settings, only `env_updates`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELKACQ_")}
    env.update(env_updates)
    done = run_python(code, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---- registration ---------------------------------------------------------

ECC_NAMES = ["syndrome", "global_parity", "syndrome_to_index", "ecc_check", "ecc_correct"]


def test_registered_last_in_order():
    names = list(velkacq.__all__)
    assert names[-5:] == ECC_NAMES
    for earlier in ("Acquisition", "list_acquisitions", "is_acquisition"):
        assert names.index(earlier) < names.index("syndrome")


SYNDROME_DOC = (
    "Calculate the syndrome for a given 16-bit data word.\n"
    "The syndrome is a 4-byte array where each byte represents the parity of specific bits in the "
    "data word.\n"
    "\n"
    "# Arguments\n"
    "* `data` - A 16-bit unsigned integer representing the data word.\n"
    "# Returns\n"
    "* An array of 4 bytes, each representing the parity of specific bits in the data word.\n"
)
SYNDROME_TO_INDEX_DOC = (
    "Convert a syndrome to an index based on the corrections.\n\n# Arguments\n"
    "* `s` - bit position or None."
)


@pytest.mark.parametrize("name, signature, doc", [
    ("syndrome", "(data)", SYNDROME_DOC),
    ("syndrome_to_index", "(s)", SYNDROME_TO_INDEX_DOC),
    ("ecc_check", "(raw_bytes)", None),
    ("ecc_correct", "(raw_bytes)", None),
])
def test_signatures_and_docs(name, signature, doc):
    function = getattr(velkacq, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_global_parity_doc():
    assert velkacq.global_parity.__text_signature__ == "(data)"
    doc = velkacq.global_parity.__doc__
    assert "parity" in doc and "`data`" in doc and "# Returns" in doc


# ---- one word ---------------------------------------------------------------

def test_syndrome_of_simple_words():
    assert velkacq.syndrome(0) == b"\x00\x00\x00\x00"
    assert velkacq.syndrome(1) == bytes([1, 1, 0, 0])
    assert velkacq.syndrome_to_index(velkacq.syndrome(1)) == 0
    assert velkacq.global_parity(0xFFFF) == 0
    assert velkacq.global_parity(0x8000) == 1


@pytest.mark.parametrize("bit", range(16))
def test_single_bit_words(bit):
    word = 1 << bit
    assert velkacq.global_parity(word) == 1
    if bit < 14:
        assert velkacq.syndrome_to_index(velkacq.syndrome(word)) == bit
    else:
        assert velkacq.syndrome(word) == bytes(4)
        assert velkacq.syndrome_to_index(velkacq.syndrome(word)) is None


def test_every_word_matches_the_bit_groups():
    for word in range(65536):
        s, p = reference_check(word)
        assert velkacq.syndrome(word) == bytes((s >> i) & 1 for i in range(4)), word
        assert velkacq.global_parity(word) == p, word


@pytest.mark.parametrize("s, expected", [
    ((1, 1, 1, 1), 15),
    ((0, 0, 0, 0), None),
    ((0, 0, 0, 2), None),
    ((2, 0, 0, 0), 11),
    ((1, 0, 1, 1), 8),
    ((15, 0, 0, 0), 15),
    ((16, 0, 0, 0), None),
    ((255, 255, 255, 255), None),
])
@pytest.mark.parametrize("kind", [bytes, bytearray, list, tuple])
def test_syndrome_to_index(s, expected, kind):
    assert velkacq.syndrome_to_index(kind(s)) == expected


# ---- argument conversion --------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("call, result", [
    (lambda: velkacq.syndrome(Index(1)), bytes([1, 1, 0, 0])),
    (lambda: velkacq.syndrome(True), bytes([1, 1, 0, 0])),
    (lambda: velkacq.syndrome(data=65535), bytes([1, 1, 1, 1])),
    (lambda: velkacq.global_parity(Index(0x8000)), 1),
    (lambda: velkacq.syndrome_to_index(s=[0, 1, 0, 0]), 11),
    (lambda: velkacq.syndrome_to_index((Index(1), 0, 0, 0)), 10),
    (lambda: velkacq.ecc_check(raw_bytes=[0, 0]), []),
    (lambda: velkacq.ecc_check((1, 2)), []),
    (lambda: velkacq.ecc_correct([7, 8]), bytearray([7, 8])),
])
def test_accepted_arguments(call, result):
    assert call() == result


# (call, exception type, exact message or None, prefix of the message or None)
REFUSED = [
    (lambda: velkacq.syndrome(65536), OverflowError, None, None),
    (lambda: velkacq.syndrome(-1), OverflowError, None, None),
    (lambda: velkacq.syndrome(2 ** 70), OverflowError, None, None),
    (lambda: velkacq.global_parity(65536), OverflowError, None, None),
    (lambda: velkacq.syndrome("1"), TypeError, None, "argument 'data': "),
    (lambda: velkacq.syndrome(1.0), TypeError, None, "argument 'data': "),
    (lambda: velkacq.global_parity(None), TypeError, None, "argument 'data': "),
    (lambda: velkacq.syndrome_to_index(b"\x00\x00\x00"), ValueError,
     "expected a sequence of length 4 (got 3)", None),
    (lambda: velkacq.syndrome_to_index(bytearray(5)), ValueError,
     "expected a sequence of length 4 (got 5)", None),
    (lambda: velkacq.syndrome_to_index([]), ValueError,
     "expected a sequence of length 4 (got 0)", None),
    (lambda: velkacq.syndrome_to_index([0, 0, 0, 256]), OverflowError, None, None),
    (lambda: velkacq.syndrome_to_index([0, 0, 0, -1]), OverflowError, None, None),
    (lambda: velkacq.syndrome_to_index("abcd"), TypeError, None, "argument 's': "),
    (lambda: velkacq.syndrome_to_index(5), TypeError, None, "argument 's': "),
    (lambda: velkacq.syndrome_to_index([0, 0, 0, 1.5]), TypeError, None, "argument 's': "),
    (lambda: velkacq.ecc_check("ab"), TypeError, None, "argument 'raw_bytes': "),
    (lambda: velkacq.ecc_check(5), TypeError, None, "argument 'raw_bytes': "),
    (lambda: velkacq.ecc_correct(None), TypeError, None, "argument 'raw_bytes': "),
    (lambda: velkacq.ecc_check([0, 256]), OverflowError, None, None),
    (lambda: velkacq.ecc_correct([0, "a"]), TypeError, None, "argument 'raw_bytes': "),
    (lambda: velkacq.ecc_check(), TypeError, None, None),
    (lambda: velkacq.ecc_check(b"\0\0", b"\0\0"), TypeError, None, None),
    (lambda: velkacq.syndrome(word=1), TypeError, None, None),
]


@pytest.mark.parametrize("call, kind, message, prefix", REFUSED)
def test_refused_arguments(call, kind, message, prefix):
    error = raises_exactly(kind, call)
    assert len(error.args) == 1
    text = str(error)
    if message is not None:
        assert text == message
    if prefix is not None:
        assert text.startswith(prefix)
    if kind is OverflowError:
        assert not text.startswith("argument ")


# ---- buffer limits ----------------------------------------------------------

@pytest.mark.parametrize("length, limit", [
    (0, "minimum of 2 bytes"),
    (1, "minimum of 2 bytes"),
    (3, "sample range of channel 15: at least 131135 bytes"),
    (131134, "sample range of channel 15: at least 131135 bytes"),
    (131143, "sample range of channel 31: at least 262275 bytes"),
    (FULL - 8, "sample range of channel 95: at least 786835 bytes"),
    (FULL + 1, "maximum of 786842 bytes"),
    (10 * FULL, "maximum of 786842 bytes"),
])
@pytest.mark.parametrize("function", [velkacq.ecc_check, velkacq.ecc_correct])
@pytest.mark.parametrize("kind", [bytes, bytearray])
def test_buffers_outside_the_limits(length, limit, function, kind):
    with pytest.raises(ValueError) as caught:
        function(kind(length))
    assert len(caught.value.args) == 1
    assert limit in str(caught.value)
    assert str(caught.value).startswith(f"ECC buffer of {length} {'byte' if length == 1 else 'bytes'} ")


def test_list_outside_the_limits():
    with pytest.raises(ValueError, match="minimum of 2 bytes"):
        velkacq.ecc_check([0])


@pytest.mark.parametrize("length", [2, 131135, 131142, 2 * BLOCK + 2 - 7, FULL - 7, FULL])
def test_buffers_within_the_limits(length):
    assert velkacq.ecc_check(bytes(length)) == []
    assert velkacq.ecc_correct(bytes(length)) == bytearray(length)


# ---- scan and correction ----------------------------------------------------

def test_two_byte_buffer():
    assert velkacq.ecc_check(b"\xff\xff") == []
    corrected = velkacq.ecc_correct(b"\xff\xff")
    assert type(corrected) is bytearray
    assert corrected == b"\xff\xff"


def test_one_block_single_error_is_corrected():
    buffer = bytearray(BLOCK + 2)
    buffer[3] = 1
    assert velkacq.ecc_check(buffer) == [(0, 3, 1, 0, 0, 1)]
    assert velkacq.ecc_correct(buffer) == bytearray(BLOCK + 2)


def test_one_block_double_error_is_left():
    buffer = bytearray(BLOCK + 2)
    buffer[3] = 3
    assert velkacq.ecc_check(bytes(buffer)) == [(0, 3, 3, 3, 2, 0)]
    assert velkacq.ecc_correct(buffer) == buffer


@pytest.mark.parametrize("position", [0, 1, 2, 8195, 8196, 8197, 8198, *range(131135, 131142)])
def test_bytes_outside_every_range_are_never_reported(position):
    buffer = bytearray(BLOCK + 2)
    buffer[position] = 0x01
    assert velkacq.ecc_check(buffer) == []
    assert velkacq.ecc_correct(buffer) == buffer


def test_parity_only_error_inverts_bit_15():
    # w14 flipped in an intact word: the syndrome cannot see it.
    buffer = bytearray(BLOCK + 2)
    put_word(buffer, range_start(0), 0x4000)
    put_word(buffer, range_start(3) + 6, 0x0C01)  # w0 and its check bits, w15 lost
    assert velkacq.ecc_check(buffer) == [
        (0, 3, 0x4000, 0xC000, 15, 1),
        (6, range_start(3) + 6, 0x0C01, 0x8C01, 15, 1),
    ]
    corrected = velkacq.ecc_correct(buffer)
    assert corrected[3:5] == b"\x00\xc0"
    assert corrected[range_start(3) + 6:range_start(3) + 8] == b"\x01\x8c"
    assert velkacq.ecc_check(corrected) == []


def applied(buffer, records):
    """A copy of `buffer` with the word of every single-error record put in."""
    corrected = bytearray(buffer)
    for _, at, _, word, _, single in records:
        if single:
            put_word(corrected, at, word)
    return corrected


def test_records_match_the_reference():
    buffer = errors_buffer()
    expected = errors_buffer_records()
    assert len(expected) == 2 * 96 + 20
    assert velkacq.ecc_check(buffer) == expected
    assert velkacq.ecc_correct(buffer) == applied(buffer, expected)


@pytest.mark.parametrize("length", [131142, 2 * BLOCK + 2 - 7, FULL])
def test_random_words_are_corrected_as_the_records_say(length):
    # Nearly every word is damaged; small and full buffers take different paths.
    buffer = random.Random(length).randbytes(length)
    expected = reference_records(buffer)
    assert velkacq.ecc_check(buffer) == expected
    assert velkacq.ecc_correct(buffer) == applied(buffer, expected)


@pytest.mark.parametrize("kind", [bytearray, bytes, list])
def test_caller_buffer_is_never_changed(kind):
    original = errors_buffer()
    argument = kind(original)
    result = velkacq.ecc_correct(argument)
    assert type(result) is bytearray
    assert result is not argument
    assert len(result) == len(original)
    assert result != original
    assert bytearray(argument) == original


class BytesChild(bytes):
    pass


def test_bytes_subclass_is_accepted():
    buffer = bytearray(BLOCK + 2)
    buffer[3] = 1
    assert velkacq.ecc_check(BytesChild(buffer)) == [(0, 3, 1, 0, 0, 1)]


def test_threads_scan_at_once():
    buffers = [errors_buffer(), bytearray(3 * BLOCK + 2)]
    buffers[1][range_start(40) + 10] = 1
    wanted = [errors_buffer_records(), reference_records(buffers[1])]
    failures = []

    def scan(n):
        for _ in range(20):
            if velkacq.ecc_check(buffers[n]) != wanted[n]:
                failures.append(n)

    threads = [threading.Thread(target=scan, args=(i % 2,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---- the worker pool, one per process -----------------------------------------

SCAN_CODE = """
import json, os, sys
sys.path[:0] = json.loads(os.environ["TEST_PATH"])
import velkacq
from test_ecc import errors_buffer
buffer = bytes(errors_buffer())
runs = [velkacq.ecc_check(buffer) for _ in range(10)]
print(json.dumps({"runs": runs, "threads": len(os.listdir("/proc/self/task"))}))
"""


def scan_in_subprocess(env):
    paths = [str(pathlib.Path(__file__).parent), *sys.path]
    out = output_of(SCAN_CODE, {**env, "TEST_PATH": json.dumps(paths)})
    return json.loads(out)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("env, workers", [
    ({"VELKACQ_NUM_THREADS": "1"}, 1),
    ({"VELKACQ_NUM_THREADS": "3"}, 3),
    ({"VELKACQ_NUM_THREADS": "0"}, os.cpu_count()),
    ({}, os.cpu_count()),
    ({"VELKACQ_MAX_THREADS": "2"}, 2),
    ({"VELKACQ_NUM_THREADS": "2", "VELKACQ_MAX_THREADS": "5"}, 2),
    ({"VELKACQ_NUM_THREADS": "many", "VELKACQ_MAX_THREADS": "2"}, 2),
    ({"VELKACQ_NUM_THREADS": "-1"}, os.cpu_count()),
    ({"VELKACQ_MAX_THREADS": "0"}, os.cpu_count()),
    ({"VELKACQ_NUM_THREADS": "2", "VELKACQ_THREAD_STACK_SIZE": "1"}, 2),
    ({"VELKACQ_NUM_THREADS": "2", "VELKACQ_THREAD_STACK_SIZE": "lots"}, 2),
    ({"VELKACQ_NUM_THREADS": "2", "VELKACQ_THREAD_STACK_SIZE": "16777216"}, 2),
])
def test_pool_size_and_ordered_records(env, workers):
    expected = [list(r) for r in errors_buffer_records()]
    result = scan_in_subprocess(env)
    assert result["threads"] == workers + 1  # the interpreter's own thread
    for run in result["runs"]:
        assert run == expected


def test_forked_child_scans_with_a_pool_of_its_own():
    code = """
    import json, os, sys, warnings
    sys.path[:0] = json.loads(os.environ["TEST_PATH"])
    import velkacq
    warnings.simplefilter("ignore", DeprecationWarning)
    buffer = bytearray(131142)
    buffer[3] = 1
    assert velkacq.ecc_check(buffer) == [(0, 3, 1, 0, 0, 1)]
    pid = os.fork()
    if pid == 0:
        ok = velkacq.ecc_check(buffer) == [(0, 3, 1, 0, 0, 1)]
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """
    out = output_of(code, {"VELKACQ_NUM_THREADS": "2", "TEST_PATH": json.dumps(sys.path)},
                    timeout=60)
    assert out.strip() == "0"
