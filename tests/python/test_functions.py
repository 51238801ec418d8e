"""The module functions is_acquisition and list_acquisitions."""

import os

import pytest

import velkacq
from conftest import make_acquisition, run_python


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_is_acquisition(tmp_path):
    good = make_acquisition(tmp_path, name="good")
    folder_metadata = make_acquisition(tmp_path, name="dir", metadata=False, files={"metadata.yml": None})
    bare = make_acquisition(tmp_path, name="bare", metadata=False)
    (tmp_path / "file").write_text("x")
    assert velkacq.is_acquisition(str(good)) is True
    assert velkacq.is_acquisition(PathLike(str(good))) is True
    assert velkacq.is_acquisition(path=good) is True
    assert velkacq.is_acquisition(folder_metadata) is True
    assert velkacq.is_acquisition(bare) is False
    assert velkacq.is_acquisition(tmp_path / "file") is False
    assert velkacq.is_acquisition(tmp_path / "missing") is False
    assert velkacq.is_acquisition("") is False
    assert velkacq.is_acquisition(str(good) + "\0") is False


@pytest.mark.parametrize("function, parameter", [
    (velkacq.is_acquisition, "path"),
    (velkacq.list_acquisitions, "root_dir"),
])
def test_path_conversion_errors_name_the_parameter(function, parameter):
    with pytest.raises(TypeError) as caught:
        function(b"/tmp")
    assert caught.value.args == (f"argument '{parameter}': 'bytes' object is not an instance of 'str'",)
    with pytest.raises(TypeError) as caught:
        function(3)
    assert caught.value.args == (f"argument '{parameter}': expected str, bytes or os.PathLike object, not int",)
    with pytest.raises(TypeError) as caught:
        function()
    assert caught.value.args == (f"{function.__name__}() missing required argument '{parameter}' (pos 1)",)


def test_list_acquisitions_skips_what_does_not_open(tmp_path):
    root = tmp_path / "root"
    make_acquisition(root, name="a", chunks=[[b"x"]])
    make_acquisition(root, name="b")
    make_acquisition(root, name="bad_yaml", metadata="params: [\n")
    make_acquisition(root, name="bad_shape", metadata="params:\n")
    make_acquisition(root, name="not_text", metadata=b"\xfe")
    make_acquisition(root, name="no_metadata", metadata=False)
    (root / "file").write_text("x")
    (root / "nested").mkdir()
    make_acquisition(root / "nested", name="deeper")

    listed = velkacq.list_acquisitions(str(root))
    assert all(type(acq) is velkacq.Acquisition for acq in listed)
    expected = [os.path.join(str(root), name) for name in os.listdir(root) if name in ("a", "b")]
    assert [acq.path for acq in listed] == expected
    by_name = {acq.name: acq for acq in listed}
    assert by_name["a"].raw_event(0)["rawdata"] == b"x"
    assert by_name["b"].metadata["params"]["model"] == "fintra96"


def test_list_acquisitions_of_nothing(tmp_path):
    (tmp_path / "file").write_text("x")
    assert velkacq.list_acquisitions(str(tmp_path / "missing")) == []
    assert velkacq.list_acquisitions(tmp_path / "file") == []
    assert velkacq.list_acquisitions(str(tmp_path) + "\0") == []
    assert velkacq.list_acquisitions(root_dir=tmp_path) == []


def test_list_acquisitions_keeps_the_root_as_given(tmp_path, monkeypatch):
    make_acquisition(tmp_path / "root", name="a")
    monkeypatch.chdir(tmp_path)
    [acq] = velkacq.list_acquisitions("root")
    assert acq.path == "root/a"
    [acq] = velkacq.list_acquisitions(PathLike("root/"))
    assert acq.path == "root/a"


def test_list_acquisitions_is_not_silent_about_an_interruption(tmp_path):
    make_acquisition(tmp_path, name="a")
    done = run_python(f"""
        import yaml, velkacq
        def interrupted(text):
            raise KeyboardInterrupt
        yaml.safe_load = interrupted
        try:
            velkacq.list_acquisitions({str(tmp_path)!r})
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "interrupted"
