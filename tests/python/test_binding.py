"""The generic binding layer, driven through the probe module: conversions
and their texts, argument parsing, borrows, one-time cells and faults."""

import array
import os
import pathlib
import sys
import threading

import pytest

from conftest import raises_exactly, run_python

try:
    import numpy
except ImportError:  # only the NumPy cases need it
    numpy = None

OUT_OF_RANGE = "integer out of range for the target type"
STR_REFUSED = "a str cannot be taken as a sequence of values"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BytesSub(bytes):
    pass


FakeNumpyBool = type("bool_", (), {"__module__": "numpy"})
FakeNumpyBoolWithTruth = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: False})
NotNumpyBool = type("bool_", (), {"__module__": "elsewhere", "__bool__": lambda self: True})

# (function, argument, expected result or (exception type, message or None)).
# A message of None means only the type is checked; types are exact.
CASES = [
    ("to_bool", True, True),
    ("to_bool", False, False),
    ("to_bool", FakeNumpyBoolWithTruth(), False),
    ("to_bool", FakeNumpyBool(), (TypeError, "argument 'flag': object of type 'bool_' does not define a '__bool__' conversion")),
    ("to_bool", NotNumpyBool(), (TypeError, "argument 'flag': 'bool_' object is not an instance of 'bool'")),
    ("to_bool", 1, (TypeError, "argument 'flag': 'int' object is not an instance of 'bool'")),
    ("to_bool", None, (TypeError, "argument 'flag': 'None' is not an instance of 'bool'")),

    ("to_u16", 0, 0),
    ("to_u16", 65535, 65535),
    ("to_u16", True, 1),
    ("to_u16", Index(7), 7),
    ("to_u16", 65536, (OverflowError, OUT_OF_RANGE)),
    ("to_u16", -1, (OverflowError, OUT_OF_RANGE)),
    ("to_u16", 2**70, (OverflowError, "Python int too large to convert to C long")),
    ("to_u16", "1", (TypeError, "argument 'data': 'str' object cannot be interpreted as an integer")),
    ("to_u16", 1.0, (TypeError, "argument 'data': 'float' object cannot be interpreted as an integer")),

    ("to_u64", 2**64 - 1, 2**64 - 1),
    ("to_u64", Index(3), 3),
    ("to_u64", -1, (OverflowError, None)),
    ("to_u64", 2**64, (OverflowError, None)),
    ("to_u64", 2.0, (TypeError, "argument 'index': 'float' object cannot be interpreted as an integer")),

    ("to_bytes", b"\x00\xff", b"\x00\xff"),
    ("to_bytes", bytearray(b"ab"), b"ab"),
    ("to_bytes", BytesSub(b"xy"), b"xy"),
    ("to_bytes", [0, 255, True], b"\x00\xff\x01"),
    ("to_bytes", (1, 2), b"\x01\x02"),
    ("to_bytes", range(3), b"\x00\x01\x02"),
    ("to_bytes", memoryview(b"ab"), b"ab"),
    ("to_bytes", [], b""),
    ("to_bytes", [256], (OverflowError, OUT_OF_RANGE)),
    ("to_bytes", [-1], (OverflowError, OUT_OF_RANGE)),
    ("to_bytes", [1, "a"], (TypeError, "argument 'raw_bytes': 'str' object cannot be interpreted as an integer")),
    ("to_bytes", "abc", (TypeError, "argument 'raw_bytes': " + STR_REFUSED)),
    ("to_bytes", 5, (TypeError, "argument 'raw_bytes': 'int' object is not an instance of 'Sequence'")),
    ("to_bytes", None, (TypeError, "argument 'raw_bytes': 'None' is not an instance of 'Sequence'")),
    ("to_bytes", {1: 2}, (TypeError, "argument 'raw_bytes': 'dict' object is not an instance of 'Sequence'")),
    ("to_bytes", iter([1]), (TypeError, "argument 'raw_bytes': 'list_iterator' object is not an instance of 'Sequence'")),

    ("to_u64_list", [0, 2**64 - 1, Index(5)], [0, 2**64 - 1, 5]),
    ("to_u64_list", (), []),
    ("to_u64_list", b"\x01\x02", [1, 2]),
    ("to_u64_list", [-1], (OverflowError, "can't convert negative int to unsigned")),
    ("to_u64_list", [2**64], (OverflowError, None)),
    ("to_u64_list", [1.5], (TypeError, "argument 'indices': 'float' object cannot be interpreted as an integer")),
    ("to_u64_list", "12", (TypeError, "argument 'indices': " + STR_REFUSED)),
    ("to_u64_list", 12, (TypeError, "argument 'indices': 'int' object is not an instance of 'Sequence'")),

    ("to_four_bytes", b"\x01\x02\x03\x04", [1, 2, 3, 4]),
    ("to_four_bytes", bytearray(4), [0, 0, 0, 0]),
    ("to_four_bytes", [1, 2, 3, 255], [1, 2, 3, 255]),
    ("to_four_bytes", b"abc", (ValueError, "expected a sequence of length 4 (got 3)")),
    ("to_four_bytes", bytearray(5), (ValueError, "expected a sequence of length 4 (got 5)")),
    ("to_four_bytes", [1, 2, 3], (ValueError, "expected a sequence of length 4 (got 3)")),
    ("to_four_bytes", [1, 2, 3, 256], (OverflowError, OUT_OF_RANGE)),
    ("to_four_bytes", "abcd", (TypeError, "argument 's': " + STR_REFUSED)),
    ("to_four_bytes", 4, (TypeError, "argument 's': 'int' object is not an instance of 'Sequence'")),

    ("to_path", "a/b", b"a/b"),
    ("to_path", pathlib.PurePosixPath("rel/x"), b"rel/x"),
    ("to_path", "caf\u00e9", "caf\u00e9".encode()),
    ("to_path", "bad\udcff", b"bad\xff"),
    ("to_path", b"a", (TypeError, "argument 'path': 'bytes' object is not an instance of 'str'")),
    ("to_path", 5, (TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int")),
    ("to_path", "\ud800", (UnicodeEncodeError, None)),
]


if numpy is not None:
    CASES += [
        ("to_bool", numpy.bool_(True), True),
        ("to_bool", numpy.False_, False),
        ("to_bool", numpy.int64(1), (TypeError, "argument 'flag': 'int64' object is not an instance of 'bool'")),
    ]


@pytest.mark.parametrize("function, argument, expected", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_conversion(probe, function, argument, expected):
    convert = getattr(probe, function)
    if isinstance(expected, tuple) and isinstance(expected[0], type) and issubclass(expected[0], BaseException):
        kind, message = expected
        error = raises_exactly(kind, lambda: convert(argument))
        if message is not None:
            assert error.args == (message,)
    else:
        assert convert(argument) == expected


def test_path_like_returning_bytes_is_refused(probe):
    class BytesPath:
        def __fspath__(self):
            return b"x"

    with pytest.raises(TypeError, match=r"^argument 'path': 'bytes' object is not an instance of 'str'$"):
        probe.to_path(BytesPath())


def test_instance_target(probe):
    thing = probe.Thing()
    assert probe.to_thing(thing) is thing
    with pytest.raises(TypeError) as caught:
        probe.to_thing(5)
    assert caught.value.args == ("argument 'acq': 'int' object is not an instance of 'Thing'",)
    with pytest.raises(TypeError) as caught:
        probe.to_thing(None)
    assert caught.value.args == ("argument 'acq': 'None' is not an instance of 'Thing'",)


# ---- bytes read in place ----

# (make(probe), expected bytes or exception type): to_bytes, and hold_bytes,
# which runs Python code while the bytes are held, agree.
BYTE_SOURCES = [
    (lambda p: b"\x00\xff", b"\x00\xff"),
    (lambda p: bytearray(b"ab"), b"ab"),
    (lambda p: memoryview(b"abcd")[1:3], b"bc"),
    (lambda p: memoryview(b"abcd")[::2], b"ac"),
    (lambda p: memoryview(b"\x01\x02").cast("b"), b"\x01\x02"),
    (lambda p: array.array("B", b"xyz"), b"xyz"),
    (lambda p: array.array("H", [1, 256]), OverflowError),
    (lambda p: p.SequenceExporter(b"ab"), b"ab"),
    (lambda p: p.SequenceExporter(b"ab", None), b"ab"),
    (lambda p: p.SequenceExporter(b"ab", "=B"), b"ab"),
    (lambda p: p.SequenceExporter(b"abcd", shape=(2, 2)), b"abcd"),
    (lambda p: p.SequenceExporter(b"ab", refuse=BufferError), b"ab"),
    (lambda p: p.SequenceExporter(b"ab", refuse=KeyboardInterrupt), KeyboardInterrupt),
    (lambda p: p.Exporter(b"ab"), TypeError),
    ("text", TypeError),
]


@pytest.mark.parametrize("make, expected", BYTE_SOURCES, ids=range(len(BYTE_SOURCES)))
def test_bytes_in_place_and_copied_agree(probe, make, expected):
    for convert in (probe.to_bytes, lambda source: probe.hold_bytes(source, lambda: None)):
        source = make if isinstance(make, str) else make(probe)
        if isinstance(expected, bytes):
            assert convert(source) == expected
        else:
            with pytest.raises(expected):
                convert(source)
        if hasattr(source, "counts"):
            assert source.counts()[0] == 0


def resize_attempts(target, resizes):
    """What each resize does to `target` when tried from another thread."""
    seen = []

    def attempt():
        for resize in resizes:
            try:
                resize(target)
                seen.append("resized")
            except BufferError:
                seen.append("refused")

    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join(timeout=30)
    assert not thread.is_alive()
    return seen


@pytest.mark.parametrize("make, resizes", [
    (lambda: bytearray(b"abcd"), [lambda t: t.append(0), lambda t: t.extend(b"xy"), lambda t: t.clear()]),
    (lambda: array.array("B", b"abcd"), [lambda t: t.append(0), lambda t: t.pop(), lambda t: t.frombytes(b"x")]),
])
def test_held_bytes_cannot_be_resized_from_another_thread(probe, make, resizes):
    target = make()
    during = []
    held = probe.hold_bytes(target, lambda: during.extend(resize_attempts(target, resizes)))
    assert held == b"abcd"
    assert during == ["refused"] * len(resizes)
    # Released: the same resizes go through.
    assert resize_attempts(target, resizes) == ["resized"] * len(resizes)


def test_held_bytes_are_released_on_every_path(probe):
    source = probe.SequenceExporter(b"abcd")
    assert probe.hold_bytes(source, lambda: None) == b"abcd"

    def failing():
        raise LookupError("leaves with an error")

    with pytest.raises(LookupError):
        probe.hold_bytes(source, failing)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 4 \(got 3\)$"):
        probe.to_four_bytes(probe.SequenceExporter(b"abc"))
    assert probe.to_four_bytes(source) == list(b"abcd")
    assert probe.to_bytes(source) == b"abcd"
    assert source.counts() == (0, 4)
    # Read element by element: exported once to see the layout, released at once.
    other = probe.SequenceExporter(b"abcd", "=B")
    assert probe.hold_bytes(other, lambda: other.counts()) == b"abcd"
    assert other.counts() == (0, 1)


def test_keyword_values_outlive_a_change_of_their_dict(probe_dir):
    # `then` empties the dict of keywords, which held the only reference to
    # the value of `first`.
    done = run_python(f"""
        import sys, weakref
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe

        class Value:
            pass

        def then():
            keywords.clear()
            alive.append(value() is not None)

        alive = []
        keywords = {{"first": Value(), "then": then}}
        value = weakref.ref(keywords["first"])
        first = probe.pair((), keywords)
        assert alive == [True], alive
        assert first is value()
        print("ok")
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


class TypeErrorSub(TypeError):
    pass


def test_only_an_exact_type_error_is_renamed_and_its_cause_is_kept(probe):
    class Failing:
        def __init__(self, error):
            self.error = error

        def __fspath__(self):
            raise self.error

    cause = KeyError("why")
    inner = TypeError("inner")
    inner.__cause__ = cause
    error = raises_exactly(TypeError, lambda: probe.to_path(Failing(inner)))
    assert error.args == ("argument 'path': inner",)
    assert error.__cause__ is cause

    sub = TypeErrorSub("sub")
    with pytest.raises(TypeErrorSub) as caught:
        probe.to_path(Failing(sub))
    assert caught.value is sub

    value_error = ValueError("plain")
    with pytest.raises(ValueError) as caught:
        probe.to_path(Failing(value_error))
    assert caught.value is value_error


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3), {}, None),
    ((1,), {"second": 2, "third": 3}, None),
    ((), {"third": 3, "first": 1, "second": 2}, None),
    ((1, 2), {}, "three() missing required argument 'third' (pos 3)"),
    ((), {}, "three() missing required argument 'first' (pos 1)"),
    ((1, 2, 3, 4), {}, "three() takes exactly 3 positional arguments (4 given)"),
    ((1, 2, 3), {"first": 1}, "argument for three() given by name ('first') and position (1)"),
    ((1, 2, 3), {"fourth": 4}, "'fourth' is an invalid keyword argument for three()"),
    ((1, 2), {"thrid": 3}, "three() missing required argument 'third' (pos 3)"),
])
def test_argument_parsing(probe, args, kwargs, message):
    if message is None:
        assert probe.three(*args, **kwargs) == (1, 2, 3)
    else:
        assert raises_exactly(TypeError, lambda: probe.three(*args, **kwargs)).args == (message,)


def test_argument_parsing_through_a_dict_of_keywords(probe):
    assert probe.three(**{"first": "a", "second": "b", "third": "c"}) == ("a", "b", "c")


def test_combined_documentation_with_an_empty_docstring(probe):
    assert probe.three.__text_signature__ == "(first, second, third)"
    assert probe.three.__doc__ is None


# ---- borrows ----

SHARED_REFUSED = "cannot use the object: another call is using it exclusively"
EXCLUSIVE_REFUSED = "cannot use the object exclusively: another call is using it"


def test_borrows_conflict_and_are_released_on_every_path(probe):
    seen = []

    def inside_exclusive():
        for take in (probe.take_shared, probe.take_exclusive):
            with pytest.raises(RuntimeError) as caught:
                take()
            seen.append(caught.value.args)
        return "done"

    assert probe.hold_exclusive(inside_exclusive) == "done"
    assert seen == [(SHARED_REFUSED,), (EXCLUSIVE_REFUSED,)]

    def inside_shared():
        probe.take_shared()
        probe.hold_shared(lambda: None)
        with pytest.raises(RuntimeError) as caught:
            probe.take_exclusive()
        assert caught.value.args == (EXCLUSIVE_REFUSED,)
        raise LookupError("leaves with an error")

    with pytest.raises(LookupError):
        probe.hold_shared(inside_shared)
    # Everything was released, also on the error path.
    probe.take_exclusive()
    probe.take_shared()


def test_a_sure_borrow_that_is_refused_is_a_fault(probe):
    def inside():
        with pytest.raises(BaseException) as caught:
            probe.take_shared_sure()
        assert type(caught.value).__name__ == "InternalFault"
        assert str(caught.value) == SHARED_REFUSED

    probe.hold_exclusive(inside)
    probe.take_shared_sure()


# ---- one-time cells ----

def test_once_cell_retries_after_a_failure_and_then_keeps_its_value(probe_dir):
    done = run_python(f"""
        import sys
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe
        calls = []
        def failing():
            calls.append("fail")
            raise ImportError("not yet")
        for _ in range(2):
            try:
                probe.once(failing)
            except ImportError as e:
                assert str(e) == "not yet"
            else:
                raise AssertionError("no error")
        value = object()
        def making():
            calls.append("make")
            return value
        assert probe.once(making) is value
        assert probe.once(making) is value
        assert probe.once(failing) is value
        assert calls == ["fail", "fail", "make"], calls
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_once_cell_waiter_releases_the_interpreter_lock(probe_dir):
    # The second thread finds the cell being filled and must wait without
    # the lock, or the first thread's Python maker could never finish. The
    # maker returns only once the second thread has called once() and, where
    # /proc tells, sleeps in its wait. With no forced switches the second
    # thread lets go of the lock only in that wait, so it always finds the
    # cell being filled.
    done = run_python(f"""
        import os, sys, threading, time
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe
        sys.setswitchinterval(1000)
        started = threading.Event()
        second_called = threading.Lock()
        second_called.acquire()
        calls = []

        def asleep(thread):
            try:
                with open(f"/proc/self/task/{{thread.native_id}}/stat") as stat:
                    return stat.read().rpartition(")")[2].split()[0] == "S"
            except FileNotFoundError:
                return not os.path.isdir("/proc/self/task")

        def slow():
            calls.append(1)
            started.set()
            assert second_called.acquire(timeout=20), "the second thread never called once()"
            deadline = time.monotonic() + 20
            while not asleep(second):
                assert time.monotonic() < deadline, "the second thread never waited"
                time.sleep(0.001)
            return "made"

        def on_call(frame, event, arg):
            if event == "c_call" and arg is probe.once:
                second_called.release()

        def second_caller():
            sys.setprofile(on_call)
            results.append(probe.once(lambda: "other"))

        results = []
        first = threading.Thread(target=lambda: results.append(probe.once(slow)))
        second = threading.Thread(target=second_caller)
        first.start()
        started.wait()
        second.start()
        first.join(); second.join()
        assert results == ["made", "made"], results
        assert calls == [1]
        print("ok")
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_once_cell_asked_again_by_its_own_maker_does_not_hang(probe_dir):
    done = run_python(f"""
        import sys
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe
        def outer():
            return ("outer", probe.once(lambda: "inner"))
        assert probe.once(outer) == ("outer", "inner")
        assert probe.once(lambda: "again") == ("outer", "inner")
        print("ok")
    """, timeout=30)
    assert done.returncode == 0, done.stderr


# ---- faults ----

def fault_of(call):
    with pytest.raises(BaseException) as caught:
        call()
    error = caught.value
    assert not isinstance(error, Exception)
    return error


@pytest.mark.parametrize("call, text", [
    (lambda p: p.throw_fault("broken invariant"), "broken invariant"),
    (lambda p: p.throw_std("logic went wrong"), "logic went wrong"),
    (lambda p: p.throw_std(""), "internal fault without a description"),
    (lambda p: p.throw_other(), "internal fault without a description"),
    (lambda p: p.throw_with_error_set(), "after an error"),
    (lambda p: p.length_fault(), "in a length slot"),
])
def test_a_cpp_exception_becomes_the_internal_fault(probe, capfd, call, text):
    error = fault_of(lambda: call(probe))
    kind = type(error)
    assert kind.__name__ == "InternalFault" and kind.__module__ == "velkacq"
    assert kind.__bases__ == (BaseException,)
    assert kind.__doc__
    assert error.args == (text,)
    assert f"velkacq: internal fault: {text}\n" in capfd.readouterr().err
    # The interpreter goes on, with the same type every time.
    assert type(fault_of(lambda: probe.throw_fault("again"))) is kind


@pytest.mark.parametrize("setting, shown", [("1", True), ("0", False), (None, False)])
def test_fault_report_carries_a_backtrace_when_asked(probe_dir, setting, shown):
    env = dict(os.environ)
    env.pop("VELKACQ_BACKTRACE", None)
    if setting is not None:
        env["VELKACQ_BACKTRACE"] = setting
    done = run_python(f"""
        import sys
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe
        for call in (lambda: probe.throw_fault("x"), lambda: probe.throw_std("y")):
            try:
                call()
            except BaseException as e:
                assert type(e).__name__ == "InternalFault"
        print("alive")
    """, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "alive"
    assert done.stderr.count("velkacq: internal fault:") == 2
    assert ("velkacq: backtrace:" in done.stderr) == shown
