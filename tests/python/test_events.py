"""Decoded events: the parsed-event dict of every board model, parsed_event,
len, indexing, slicing and iteration of an Acquisition."""

import gc
import shutil
import sys
import tracemalloc

import pytest

import velkacq
from conftest import make_acquisition, metadata_text, raises_exactly, steps_during_a_step, write_chunk
from events import FAMILY_OF_MODEL, case

Acquisition = velkacq.Acquisition
KEYS = ["data", "window_labels", "time", "timing", "ecc_errors"]
UNSUPPORTED = "Failed to parse event: data is from an unsupported board model"
REFUSED = "index out of bounds"
BEYOND = "Index out of bounds"


def parsing_error(call):
    with pytest.raises(Exception) as caught:
        call()
    kind = type(caught.value)
    assert (kind.__module__, kind.__qualname__, kind.__bases__) == ("acquisition", "ParsingError", (Exception,))
    [message] = caught.value.args
    return message


def opened(tmp_path, model_case, chunks, name="acq"):
    return Acquisition(make_acquisition(tmp_path, name=name, metadata=model_case.metadata(), chunks=chunks))


# ---- the dict of every model ----

@pytest.mark.parametrize("model", list(FAMILY_OF_MODEL))
def test_every_model_decodes_through_each_access(tmp_path, model):
    model_case = case(model)
    events = [model_case.event(seed) for seed in range(3)]
    acq = opened(tmp_path, model_case, [[events[0].raw, events[1].raw], [events[2].raw]])
    expected = [event.parsed() for event in events]

    first = acq.parsed_event(0)
    assert list(first) == KEYS
    channels = 96 if model == "fintra96" else model_case.channels
    for key in ("data", "window_labels", "time"):
        assert len(first[key]) == channels
    assert all(type(v) is float for channel in first["data"] for v in channel)
    assert all(type(v) is int for key in ("window_labels", "time") for channel in first[key] for v in channel)
    if FAMILY_OF_MODEL[model] == "hurnav1":
        assert len(first["timing"]) == channels
    else:
        assert first["timing"] is None
    if model == "fintra96":
        assert first["ecc_errors"] == [[] for _ in range(96)]
    else:
        assert first["ecc_errors"] is None

    assert [acq.parsed_event(i) for i in range(3)] == expected
    assert [acq[i] for i in range(3)] == expected
    assert acq[:] == expected
    assert list(acq) == expected
    assert [dict(event) for event in acq] == expected


def test_every_dict_is_made_anew(tmp_path):
    model_case = case("fintra96")
    acq = opened(tmp_path, model_case, [[model_case.event().raw]])
    one, two = acq.parsed_event(0), acq[0]
    assert one == two and one is not two
    for key in ("data", "window_labels", "time", "ecc_errors"):
        assert one[key] is not two[key]
        inner = one[key]
        assert len({id(x) for x in inner}) == len(inner)
    one["data"][0].append(5.0)
    assert acq.parsed_event(0) == two


def test_samples_are_the_exact_float_values(tmp_path):
    # Inverted words: 0xFC00 and 0x0000 give 1023, 0xFFFF gives 0, 0xFFFE gives 1.
    block = b"\x05\x00" + bytes([0x00, 0xFC, 0x00, 0x00, 0xFF, 0xFF, 0xFE, 0xFF]) + b"\x00\x00"
    raw = b"\x00" + block + b"\x00\x00"
    acq = Acquisition(make_acquisition(tmp_path, metadata=metadata_text("wenlo16", 1, 2, 2), chunks=[[raw]]))
    event = acq.parsed_event(0)
    assert event["data"] == [[1023.0, 1023.0, 0.0, 1.0]]
    assert event["window_labels"] == [[1, 0]]
    assert event["time"] == [[0, 1, 2, 3]]


@pytest.mark.parametrize("model", ["Fintra96", "fintra96 ", " wenlo16", "FINTRA96", "", "hurnav1", "osmet"])
def test_unsupported_model(tmp_path, model):
    valid = case("fintra96").event().raw
    metadata = metadata_text(f'"{model}"', 96, 4, 2)
    acq = Acquisition(make_acquisition(tmp_path, metadata=metadata, chunks=[[b"", valid]]))
    for index in (0, 1):
        assert parsing_error(lambda: acq.parsed_event(index)) == UNSUPPORTED
        assert parsing_error(lambda: acq[index]) == UNSUPPORTED
    assert parsing_error(lambda: acq[1:]) == UNSUPPORTED
    assert list(acq) == []
    assert len(acq) == 2


@pytest.mark.parametrize("model, geometry, raw, text", [
    ("fintra96", None, b"", "required data missing when parsing"),
    ("fintra96", None, b"\x00\x00\x00", "unexpected length of data"),
    ("wenlo16", (1, 1, 1), b"\x00" + bytes([0x00, 0x01, 0, 0, 0, 0]) + b"\x00\x00", "invalid channel number"),
    ("hurnav2_eval", None, b"", "Encountered an empty Package which can't be parsed"),
    ("draxin", None, b"\x00" * 6, "unexpected length of data"),
])
def test_decoding_failures(tmp_path, model, geometry, raw, text):
    model_case = case(model, geometry)
    acq = opened(tmp_path, model_case, [[raw]])
    message = "Failed to parse event: " + text
    assert parsing_error(lambda: acq.parsed_event(0)) == message
    assert parsing_error(lambda: acq[0]) == message
    assert parsing_error(lambda: acq[0:1]) == message


def test_parsing_error_is_one_type(tmp_path):
    acq = opened(tmp_path, case("fintra96"), [[b"", b"\x00"]])
    kinds = set()
    for index in (0, 1):
        with pytest.raises(Exception) as caught:
            acq.parsed_event(index)
        kinds.add(type(caught.value))
    [kind] = kinds
    assert kind.__doc__ is None


def test_decoding_uses_the_params_read_at_construction(tmp_path):
    model_case = case("wenlo16")
    event = model_case.event()
    folder = make_acquisition(tmp_path, metadata=model_case.metadata(), chunks=[[event.raw]])
    acq = Acquisition(folder)
    (folder / "metadata.yml").write_text(metadata_text("fintra96", 96, 4, 2))
    del acq.metadata["params"]
    assert acq.parsed_event(0) == event.parsed()


# ---- parsed_event ----

def test_parsed_event_method_facts():
    method = Acquisition.parsed_event
    assert method.__text_signature__ == "($self, index)"
    assert method.__doc__ == "Fetch a parsed event. Requires `velkdaq` to be installed."


@pytest.fixture
def ten(tmp_path):
    """Ten wenlo16 events in three chunks, the events expected of them."""
    model_case = case("wenlo16")
    events = [model_case.event(seed) for seed in range(10)]
    raws = [event.raw for event in events]
    acq = opened(tmp_path, model_case, [raws[:4], raws[4:7], raws[7:]])
    return acq, [event.parsed() for event in events]


def test_parsed_event_index_forms(ten):
    acq, expected = ten
    assert acq.parsed_event(index=3) == expected[3]
    assert acq.parsed_event(True) == expected[1]

    class Two:
        def __index__(self):
            return 2
    assert acq.parsed_event(Two()) == expected[2]


@pytest.mark.parametrize("index, kind, message", [
    (10, IndexError, BEYOND),
    (2**64 - 1, IndexError, BEYOND),
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2**64, OverflowError, "int too big to convert"),
    (2.0, TypeError, "argument 'index': 'float' object cannot be interpreted as an integer"),
    ("1", TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
])
def test_parsed_event_failures(ten, index, kind, message):
    acq, _ = ten
    assert raises_exactly(kind, lambda: acq.parsed_event(index)).args == (message,)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "parsed_event() missing required argument 'index' (pos 1)"),
    ((1, 2), {}, "parsed_event() takes exactly 1 positional argument (2 given)"),
    ((1,), {"index": 1}, "argument for parsed_event() given by name ('index') and position (1)"),
    ((1,), {"idx": 1}, "'idx' is an invalid keyword argument for parsed_event()"),
])
def test_parsed_event_argument_errors(ten, args, kwargs, message):
    acq, _ = ten
    assert raises_exactly(TypeError, lambda: acq.parsed_event(*args, **kwargs)).args == (message,)


# ---- len, indexing and slicing ----

INTERPRETERS = object()  # the message is the interpreter's, as for a list


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("key, indices", [
    (0, [0]),
    (9, [9]),
    (True, [1]),
    (False, [0]),
    (Index(2), [2]),
    (slice(None), list(range(10))),
    (slice(-3, None), [7, 8, 9]),
    (slice(-100, 2), [0, 1]),
    (slice(5, 2), []),
    (slice(10, None), []),
    (slice(3, 3), []),
    (slice(2, 8, 3), [2, 5]),
    (slice(0, 10**30), list(range(10))),
    (slice(1, 2**63 - 1, 2**62), [1]),
    (slice(Index(1), Index(3)), [1, 2]),
    (slice(None, None, 4), [0, 4, 8]),
])
def test_subscript(ten, key, indices):
    acq, expected = ten
    if isinstance(key, slice):
        assert acq[key] == [expected[i] for i in indices]
    else:
        assert acq[key] == expected[indices[0]]


@pytest.mark.parametrize("key, kind, message", [
    (-1, IndexError, REFUSED),
    (-(2**63), IndexError, REFUSED),
    (Index(-2), IndexError, REFUSED),
    (slice(None, None, -1), IndexError, REFUSED),
    (slice(5, 2, -1), IndexError, REFUSED),
    (slice(None, None, -(2**70)), IndexError, REFUSED),
    (10, IndexError, BEYOND),
    (2**63 - 1, IndexError, BEYOND),
    (2**63, TypeError, "index must be an int or a slice"),
    (1.5, TypeError, "index must be an int or a slice"),
    ("3", TypeError, "index must be an int or a slice"),
    ((1, 2), TypeError, "index must be an int or a slice"),
    (None, TypeError, "index must be an int or a slice"),
    (slice(None, None, 0), ValueError, INTERPRETERS),
    (slice("a", None), TypeError, INTERPRETERS),
    (slice(None, 1.0), TypeError, INTERPRETERS),
])
def test_subscript_failures(ten, key, kind, message):
    acq, _ = ten
    if message is INTERPRETERS:
        # A bad slice fails with the running interpreter's own words, which
        # change between versions: take them from a list sliced the same way.
        message = raises_exactly(kind, lambda: list(range(10))[key]).args[0]
    assert raises_exactly(kind, lambda: acq[key]).args == (message,)


def test_a_failing_index_conversion_is_replaced(ten):
    acq, _ = ten

    class Broken:
        def __index__(self):
            raise ZeroDivisionError("inside __index__")
    error = raises_exactly(TypeError, lambda: acq[Broken()])
    assert error.args == ("index must be an int or a slice",)


def test_len_follows_the_chunks(tmp_path):
    model_case = case("wenlo16")
    raw = model_case.event().raw
    folder = make_acquisition(tmp_path, metadata=model_case.metadata(), chunks=[[raw] * 3, [], [raw]])
    acq = Acquisition(folder)
    # An empty chunk is still a chunk; the walk goes on past it.
    assert len(acq) == 4 and bool(acq)
    write_chunk(folder, 3, [raw, raw])
    assert len(acq) == 6
    assert acq[5] == model_case.event().parsed()


def test_event_that_does_not_decode(tmp_path):
    model_case = case("wenlo16")
    events = [model_case.event(seed) for seed in range(10)]
    raws = [event.raw for event in events]
    raws[5] = b"\x00\x01"
    acq = opened(tmp_path, model_case, [raws[:6], raws[6:]])
    expected = [event.parsed() for event in events]
    message = "Failed to parse event: unexpected length of data"
    for key in (5, slice(0, 10), slice(1, 10, 2), slice(5, 6)):
        assert parsing_error(lambda: acq[key]) == message
    assert acq[0:10:2] == [expected[i] for i in (0, 2, 4, 6, 8)]
    assert acq[6:] == expected[6:]
    assert list(acq) == expected[:5]
    it = iter(acq)
    assert [next(it) for _ in range(5)] == expected[:5]
    # Stuck at the event for good, also once more events are there.
    for _ in range(2):
        assert list(it) == []
        write_chunk(acq.path, 2, [raws[0]])
    assert acq[10] == expected[0]


def test_empty_acquisition(tmp_path):
    acq = opened(tmp_path, case("fintra96"), [])
    assert len(acq) == 0 and not acq
    assert list(acq) == []
    assert acq[:] == [] and acq[-3:] == []
    assert raises_exactly(IndexError, lambda: acq[0]).args == (BEYOND,)
    assert raises_exactly(IndexError, lambda: acq[-1]).args == (REFUSED,)
    assert raises_exactly(IndexError, lambda: acq.parsed_event(0)).args == (BEYOND,)


def test_fewer_events_than_a_slice_asks_for(tmp_path):
    model_case = case("osmet_tavel")
    events = [model_case.event(seed) for seed in range(2)]
    acq = opened(tmp_path, model_case, [[event.raw for event in events]])
    assert acq[-3:] == [event.parsed() for event in events]


def test_removed_folder(tmp_path):
    model_case = case("tavelv3")
    acq = opened(tmp_path, model_case, [[model_case.event().raw]])
    it = iter(acq)
    shutil.rmtree(acq.path)
    assert len(acq) == 0
    assert raises_exactly(IndexError, lambda: acq[0]).args == (BEYOND,)
    assert raises_exactly(IndexError, lambda: acq.parsed_event(0)).args == (BEYOND,)
    assert acq[:] == []
    assert list(acq) == [] and list(it) == []


def test_containment_walks_the_iteration(ten):
    acq, expected = ten
    assert expected[7] in acq
    assert {} not in acq


# ---- iteration ----

def test_iterator_basics(ten):
    acq, expected = ten
    it = iter(acq)
    assert iter(it) is it
    assert type(it).__qualname__ == "IterEvents"
    assert next(it) == expected[0]
    # Separate iterators do not share a position.
    assert next(iter(acq)) == expected[0]
    assert list(it) == expected[1:]
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_resumes_after_an_append(tmp_path):
    model_case = case("hurnav2_evalr1")
    events = [model_case.event(seed) for seed in range(3)]
    acq = opened(tmp_path, model_case, [[events[0].raw]])
    it = iter(acq)
    assert list(it) == [events[0].parsed()]
    assert list(it) == []
    folder = acq.path
    with open(f"{folder}/0.bin", "ab") as data, open(f"{folder}/0.idx", "ab") as idx:
        data.write(events[1].raw)
        idx.write(len(events[0].raw).to_bytes(4, "little") + len(events[1].raw).to_bytes(4, "little"))
    write_chunk(folder, 1, [events[2].raw])
    assert next(it) == events[1].parsed()
    assert list(it) == [events[2].parsed()]


def test_iter_works_on_a_copy_and_the_constructor_on_the_object(ten):
    acq, expected = ten
    metadata = acq.metadata

    def counts():
        return sys.getrefcount(acq), sys.getrefcount(metadata)

    acq_refs, metadata_refs = counts()
    it = iter(acq)
    # The copy shares the metadata object, not the Acquisition.
    assert counts() == (acq_refs, metadata_refs + 1)
    IterEvents = type(it)
    direct = IterEvents(acq)
    assert counts() == (acq_refs + 1, metadata_refs + 1)
    assert list(direct) == expected
    assert list(IterEvents(acq=acq))[:2] == expected[:2]
    del it, direct
    assert counts() == (acq_refs, metadata_refs)


@pytest.mark.parametrize("args, kwargs, message", [
    (("x",), {}, "argument 'acq': 'str' object is not an instance of 'Acquisition'"),
    ((None,), {}, "argument 'acq': 'None' is not an instance of 'Acquisition'"),
    ((), {}, "IterEvents() missing required argument 'acq' (pos 1)"),
    ((1, 2), {}, "IterEvents() takes exactly 1 positional argument (2 given)"),
    ((), {"ac": 1}, "IterEvents() missing required argument 'acq' (pos 1)"),
])
def test_iter_events_constructor_failures(ten, args, kwargs, message):
    acq, _ = ten
    IterEvents = type(iter(acq))
    assert raises_exactly(TypeError, lambda: IterEvents(*args, **kwargs)).args == (message,)
    iterator = iter(acq)
    assert raises_exactly(TypeError, lambda: IterEvents(iterator)).args == (
        "argument 'acq': 'IterEvents' object is not an instance of 'Acquisition'",)


def test_a_step_inside_a_step_is_refused(ten):
    """Python code that runs during a step (here a finaliser run by the
    collector while the step allocates) meets the iterator's exclusive borrow."""
    acq, expected = ten
    it = iter(acq)
    first, seen = steps_during_a_step(it)
    assert [error.args for error in seen] == [
        ("cannot use the object exclusively: another call is using it",),
        ("cannot use the object: another call is using it exclusively",)]
    # The refused step did not advance the iterator.
    assert first == expected[0]
    assert next(it) == expected[1]


# ---- nothing is left behind ----

def test_no_objects_survive_the_calls(tmp_path):
    model_case = case("fintra96")
    raws = [model_case.event(seed).raw for seed in range(4)]
    raws[2] = b""
    acq = opened(tmp_path, model_case, [raws])

    def work():
        acq.parsed_event(0)
        acq[1]
        acq[0:4:3]
        for call in (lambda: acq[0:4], lambda: acq.parsed_event(2), lambda: acq[-1]):
            try:
                call()
            except Exception:
                pass
        list(acq)

    work()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(50):
            work()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One leaked event alone would be tens of kilobytes a round.
    assert grown < 64 * 1024, grown
