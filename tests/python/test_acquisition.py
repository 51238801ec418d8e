"""The class Acquisition: construction, its ten properties and raw_event."""

import os
import pathlib
import shutil

import pytest
import yaml

import velkacq
from conftest import make_acquisition, metadata_text, raises_exactly, run_python

Acquisition = velkacq.Acquisition
PREFIX = "Could not read acquisition: "
EVENTS = [b"\x00\x01", b"\x02\x03\x04", b"", b"\xff" * 5]


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# ---- construction ----

@pytest.mark.parametrize("root, message", [
    (5, "argument 'root': expected str, bytes or os.PathLike object, not int"),
    (None, "argument 'root': expected str, bytes or os.PathLike object, not NoneType"),
    (b"/tmp", "argument 'root': 'bytes' object is not an instance of 'str'"),
    (PathLike(b"/tmp"), "argument 'root': 'bytes' object is not an instance of 'str'"),
    (PathLike(7), "argument 'root': expected PathLike.__fspath__() to return str or bytes, not int"),
])
def test_root_conversion_errors(root, message):
    error = raises_exactly(TypeError, lambda: Acquisition(root))
    assert error.args == (message,)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "Acquisition() missing required argument 'root' (pos 1)"),
    (("a", "b"), {}, "Acquisition() takes exactly 1 positional argument (2 given)"),
    (("a",), {"root": "b"}, "argument for Acquisition() given by name ('root') and position (1)"),
    (("a",), {"rot": "b"}, "'rot' is an invalid keyword argument for Acquisition()"),
    ((), {"rot": "b"}, "Acquisition() missing required argument 'root' (pos 1)"),
])
def test_constructor_argument_errors(args, kwargs, message):
    error = raises_exactly(TypeError, lambda: Acquisition(*args, **kwargs))
    assert error.args == (message,)


def test_root_by_keyword_and_path_like(acquisition):
    assert Acquisition(root=str(acquisition)).path == str(acquisition)
    assert Acquisition(acquisition).path == str(acquisition)
    assert Acquisition(PathLike(str(acquisition))).path == str(acquisition)


def test_fspath_type_error_is_named_and_keeps_its_cause():
    cause = KeyError("k")

    class Failing:
        def __fspath__(self):
            raise TypeError("inner") from cause

    error = raises_exactly(TypeError, lambda: Acquisition(Failing()))
    assert error.args == ("argument 'root': inner",)
    assert error.__cause__ is cause


@pytest.mark.parametrize("layout", ["missing", "file", "no metadata", "nul"])
def test_invalid_path(tmp_path, layout):
    if layout == "missing":
        root = str(tmp_path / "nothing")
    elif layout == "file":
        (tmp_path / "plain").write_text("x")
        root = str(tmp_path / "plain")
    elif layout == "no metadata":
        root = str(make_acquisition(tmp_path, metadata=False, chunks=[[b"a"]]))
    else:
        # The text before the NUL is an acquisition; the whole names nothing.
        root = str(make_acquisition(tmp_path)) + "\0/x"
    error = raises_exactly(FileNotFoundError, lambda: Acquisition(root))
    assert error.args == ("Invalid path",)


@pytest.mark.parametrize("files", [
    {"metadata.yml": None},
    {"metadata.yml": b"params:\n  model: \xff\n"},
    {"metadata.yml": b"params: \xed\xa0\x80\n"},
])
def test_metadata_not_readable_as_text(tmp_path, files):
    folder = make_acquisition(tmp_path, metadata=False, files=files)
    assert velkacq.is_acquisition(folder)
    error = raises_exactly(OSError, lambda: Acquisition(folder))
    assert error.args == (PREFIX + "failed to read metadata",)


def test_yaml_error_passes_unchanged(tmp_path):
    folder = make_acquisition(tmp_path, metadata="params: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        Acquisition(folder)


@pytest.mark.parametrize("text", [
    "params:\n  model: x\n  channels: 1\n  windows: 1\n  samples: 1\n",
    "registers:\n",
    "just: a value\n",
    "params:\n  model: x\n  channels: '1'\n  windows: 1\n  samples: 1\nregisters:\n",
])
def test_metadata_of_the_wrong_shape(tmp_path, text):
    with pytest.raises(Exception) as caught:
        Acquisition(make_acquisition(tmp_path, metadata=text))
    error = caught.value
    assert type(error).__name__ == "MetadataError" and type(error).__module__ == "acquisition"
    assert error.args == ("Could not process metadata: failed to serialized",)


def test_metadata_unreadable_at_the_second_reading(tmp_path):
    # yaml.safe_load runs between the two readings; this one spoils the file.
    folder = make_acquisition(tmp_path)
    done = run_python(f"""
        import yaml, velkacq
        original = yaml.safe_load
        def spoiling(text):
            open({str(folder / "metadata.yml")!r}, "wb").write(b"\\xff")
            return original(text)
        yaml.safe_load = spoiling
        try:
            velkacq.Acquisition({str(folder)!r})
        except Exception as e:
            print(type(e).__module__, type(e).__name__, e.args)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (
        "acquisition MetadataError ('Could not process metadata: invalid metadata format',)")


def test_missing_yaml_module_is_raised_and_tried_again(tmp_path):
    folder = make_acquisition(tmp_path)
    spoiled = make_acquisition(tmp_path, name="spoiled", metadata=b"\xff")
    done = run_python(f"""
        import sys, velkacq
        attempts = []
        class NoYaml:
            def find_spec(self, name, path=None, target=None):
                if name == "yaml":
                    attempts.append(name)
                    raise ModuleNotFoundError("No module named 'yaml'", name="yaml")
        hook = NoYaml()
        sys.meta_path.insert(0, hook)
        sys.modules.pop("yaml", None)
        # The folder test and the text reading come first.
        for root, expected in [({str(tmp_path / "none")!r}, FileNotFoundError), ({str(spoiled)!r}, OSError)]:
            try:
                velkacq.Acquisition(root)
            except expected:
                pass
        assert attempts == [], attempts
        for _ in range(2):
            try:
                velkacq.Acquisition({str(folder)!r})
            except ModuleNotFoundError as e:
                assert type(e) is ModuleNotFoundError and e.name == "yaml"
            else:
                raise AssertionError("opened without yaml")
        assert attempts == ["yaml", "yaml"], attempts
        assert velkacq.list_acquisitions({str(tmp_path)!r}) == []
        sys.meta_path.remove(hook)
        acq = velkacq.Acquisition({str(folder)!r})
        assert acq.metadata["params"]["model"] == "fintra96"
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_yaml_looked_up_once_per_process(tmp_path):
    folder = make_acquisition(tmp_path)
    done = run_python(f"""
        import yaml, velkacq
        velkacq.Acquisition({str(folder)!r})
        yaml.safe_load = lambda text: "replaced"
        acq = velkacq.Acquisition({str(folder)!r})
        assert isinstance(acq.metadata, dict)
        print("ok")
    """)
    assert done.returncode == 0, done.stderr


def test_yaml_safe_load_gets_the_whole_text(tmp_path):
    text = metadata_text(extra={"note": "'caf\u00e9'", "empty": ""}) + "other: [1, 2]\n"
    acq = Acquisition(make_acquisition(tmp_path, metadata=text))
    assert acq.metadata == yaml.safe_load(text)
    assert acq.params["note"] == "caf\u00e9"


# ---- properties ----

def test_metadata_and_params_identity(acquisition):
    acq = Acquisition(acquisition)
    assert acq.metadata is acq.metadata
    assert acq.params is acq.metadata["params"]
    assert acq.params == {"model": "fintra96", "channels": 96, "windows": 64, "samples": 32}
    del acq.metadata["params"]
    error = raises_exactly(KeyError, lambda: acq.params)
    assert error.args == ("params",)
    # The native Params copy stays as it was read.
    assert acq.raw_event(0)["rawdata"] == EVENTS[0]


def test_params_of_metadata_that_is_not_a_dict(tmp_path):
    # The native decoder ignores the root tag; yaml.safe_load makes a set.
    folder = make_acquisition(tmp_path, metadata="--- !!set\n" + metadata_text())
    acq = Acquisition(folder)
    assert isinstance(acq.metadata, set)
    error = raises_exactly(TypeError, lambda: acq.params)
    assert error.args == ("'set' object cannot be converted to 'dict'",)


def test_path_and_name(tmp_path, acquisition):
    acq = Acquisition(str(acquisition) + "/")
    assert acq.path == str(acquisition) + "/"
    assert acq.name == "acq"
    nested = make_acquisition(tmp_path / "data", name="run7", files={"sub/keep": b""})
    assert Acquisition(str(nested) + "/.").name == "run7"
    up = Acquisition(str(nested / "sub") + "/..")
    assert up.path.endswith("run7/sub/..")
    error = raises_exactly(ValueError, lambda: up.name)
    assert error.args == ("could not get acquisition name",)


def test_relative_path_follows_the_current_directory(tmp_path, monkeypatch):
    make_acquisition(tmp_path, chunks=[EVENTS])
    monkeypatch.chdir(tmp_path)
    acq = Acquisition(PathLike("acq"))
    assert acq.path == "acq"
    assert acq.is_valid and acq.chunk_count == 1
    monkeypatch.chdir(tmp_path.parent)
    assert not acq.is_valid
    assert acq.chunk_count == 0
    assert acq.pedestals_calibration is None
    raises_exactly(IndexError, lambda: acq.raw_event(0))
    monkeypatch.chdir(tmp_path)
    assert acq.raw_event(1)["rawdata"] == EVENTS[1]


def test_dot_inside_an_acquisition(acquisition, monkeypatch):
    monkeypatch.chdir(acquisition)
    acq = Acquisition(".")
    assert acq.path == "."
    assert acq.is_valid
    error = raises_exactly(ValueError, lambda: acq.name)
    assert error.args == ("could not get acquisition name",)
    assert acq.raw_event(0)["rawdata"] == b"\x00\x01"


def test_folder_name_that_is_not_unicode(tmp_path):
    # Made from bytes; Python hands it over as a str with a lone surrogate.
    raw = os.fsencode(str(tmp_path)) + b"/run\xff"
    os.mkdir(raw)
    with open(raw + b"/metadata.yml", "w") as f:
        f.write(metadata_text())
    root = os.fsdecode(raw)
    assert "\udcff" in root
    assert velkacq.is_acquisition(root)
    acq = Acquisition(root)
    error = raises_exactly(ValueError, lambda: acq.name)
    assert error.args == ("invalid acquisition name",)
    error = raises_exactly(ValueError, lambda: acq.path)
    assert error.args == ("acquisition path is not valid Unicode",)
    assert acq.is_valid and acq.chunk_count == 0
    [listed] = velkacq.list_acquisitions(str(tmp_path))
    raises_exactly(ValueError, lambda: listed.path)


def test_surrogate_that_has_no_byte_form():
    raises_exactly(UnicodeEncodeError, lambda: Acquisition("\ud800"))
    raises_exactly(UnicodeEncodeError, lambda: velkacq.is_acquisition("x\ud800"))


@pytest.mark.parametrize("present, count", [([], 0), ([0], 1), ([0, 1], 2), ([0, 2], 1), ([1], 0)])
def test_chunk_count(tmp_path, present, count):
    folder = make_acquisition(tmp_path)
    for number in present:
        (folder / f"{number}.bin").write_bytes(b"")
        (folder / f"{number}.idx").write_bytes(b"")
    assert Acquisition(folder).chunk_count == count


def test_chunk_count_needs_both_files(tmp_path):
    folder = make_acquisition(tmp_path, files={"0.bin": b"", "1.bin": b"", "1.idx": b""})
    assert Acquisition(folder).chunk_count == 0


CALIBRATIONS = [
    ("readout_metadata", "readout_metadata"),
    ("pedestals_calibration", "pedestals_calibration"),
    ("timing_calibration", "timing_calibration"),
    ("adc_to_mv_calibration", "adc2mv_calibration"),
]


@pytest.mark.parametrize("prop, file_name", CALIBRATIONS)
def test_calibration_properties(tmp_path, prop, file_name):
    value = {"file": file_name, "data": [[1.5, 2.0], [3.0]]}
    folder = make_acquisition(tmp_path, misc={file_name: value})
    acq = Acquisition(folder)
    assert getattr(acq, prop) == value
    for other, other_file in CALIBRATIONS:
        if other != prop:
            assert getattr(acq, other) is None
    # Read again at every access.
    (folder / file_name).write_bytes(__import__("gzip").compress(__import__("pickle").dumps("changed")))
    assert getattr(acq, prop) == "changed"
    (folder / file_name).unlink()
    assert getattr(acq, prop) is None


@pytest.mark.parametrize("content, kind", [
    (b"", EOFError),
    (b"not gzip at all", __import__("gzip").BadGzipFile),
    (__import__("gzip").compress(b"not a pickle", mtime=0), __import__("pickle").UnpicklingError),
])
def test_calibration_decoding_errors_pass_unchanged(tmp_path, content, kind):
    acq = Acquisition(make_acquisition(tmp_path, files={"timing_calibration": content}))
    with pytest.raises(kind):
        acq.timing_calibration


def test_calibration_file_that_cannot_be_read(tmp_path):
    acq = Acquisition(make_acquisition(tmp_path, files={"adc2mv_calibration": None}))
    error = raises_exactly(OSError, lambda: acq.adc_to_mv_calibration)
    [message] = error.args
    assert message.startswith(PREFIX) and len(message) > len(PREFIX)
    assert "os error" in message


# ---- raw_event ----

def test_raw_event(tmp_path):
    acq = Acquisition(make_acquisition(tmp_path, chunks=[EVENTS[:2], [], EVENTS[2:]]))
    event = acq.raw_event(3)
    assert event == {"rawdata": EVENTS[3], "pkg_num": 3, "event_num": 3}
    assert list(event) == ["rawdata", "pkg_num", "event_num"]
    assert type(event["rawdata"]) is bytes
    assert [acq.raw_event(i)["rawdata"] for i in range(4)] == EVENTS
    assert acq.raw_event(True)["rawdata"] == EVENTS[1]
    assert acq.raw_event(index=2)["rawdata"] == b""

    class Two:
        def __index__(self):
            return 2
    assert acq.raw_event(Two())["pkg_num"] == 2


@pytest.mark.parametrize("index, kind, message", [
    (4, IndexError, "Index out of bounds"),
    (2**64 - 1, IndexError, "Index out of bounds"),
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2**64, OverflowError, "int too big to convert"),
    (2.0, TypeError, "argument 'index': 'float' object cannot be interpreted as an integer"),
    ("1", TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'index': 'NoneType' object cannot be interpreted as an integer"),
])
def test_raw_event_failures(tmp_path, index, kind, message):
    acq = Acquisition(make_acquisition(tmp_path, chunks=[EVENTS]))
    error = raises_exactly(kind, lambda: acq.raw_event(index))
    assert error.args == (message,)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "raw_event() missing required argument 'index' (pos 1)"),
    ((1, 2), {}, "raw_event() takes exactly 1 positional argument (2 given)"),
    ((1,), {"index": 1}, "argument for raw_event() given by name ('index') and position (1)"),
    ((1,), {"idx": 1}, "'idx' is an invalid keyword argument for raw_event()"),
])
def test_raw_event_argument_errors(acquisition, args, kwargs, message):
    acq = Acquisition(acquisition)
    error = raises_exactly(TypeError, lambda: acq.raw_event(*args, **kwargs))
    assert error.args == (message,)


def test_raw_event_record_past_the_end_of_its_data(tmp_path):
    folder = make_acquisition(tmp_path, chunks=[[b"abc", b"de"]])
    with open(folder / "0.idx", "ab") as idx:
        idx.write((100).to_bytes(4, "little") + (1).to_bytes(4, "little"))
    acq = Acquisition(folder)
    raises_exactly(IndexError, lambda: acq.raw_event(2))
    assert acq.raw_event(1)["rawdata"] == b"de"


def test_raw_event_sees_appended_events(tmp_path):
    folder = make_acquisition(tmp_path, chunks=[[b"a"]])
    acq = Acquisition(folder)
    raises_exactly(IndexError, lambda: acq.raw_event(1))
    with open(folder / "0.bin", "ab") as data, open(folder / "0.idx", "ab") as idx:
        data.write(b"bc")
        idx.write((1).to_bytes(4, "little") + (2).to_bytes(4, "little"))
    assert acq.raw_event(1)["rawdata"] == b"bc"


def test_removed_folder(tmp_path):
    folder = make_acquisition(tmp_path, chunks=[EVENTS], misc={"pedestals_calibration": [1]})
    acq = Acquisition(str(folder))
    metadata = acq.metadata
    shutil.rmtree(folder)
    assert acq.path == str(folder)
    assert acq.name == "acq"
    assert acq.metadata is metadata
    assert acq.params is metadata["params"]
    assert not acq.is_valid
    assert acq.chunk_count == 0
    for prop, _ in CALIBRATIONS:
        assert getattr(acq, prop) is None
    error = raises_exactly(IndexError, lambda: acq.raw_event(0))
    assert error.args == ("Index out of bounds",)


def test_every_exception_has_one_argument(tmp_path):
    errors = []
    for call in (lambda: Acquisition(5), lambda: Acquisition(str(tmp_path / "x")),
                 lambda: Acquisition(make_acquisition(tmp_path, metadata=b"\xff"))):
        try:
            call()
        except Exception as e:
            errors.append(e)
    assert len(errors) == 3
    assert all(len(e.args) == 1 and isinstance(e.args[0], str) for e in errors)
