"""The module as the interpreter sees it: namespace, class type, functions,
exception types, and what happens at import."""

import inspect
import weakref

import pytest

import velkacq
from conftest import make_acquisition, run_python

EXPECTED_ALL = ["Acquisition", "list_acquisitions", "is_acquisition", "export_csv",
                "syndrome", "global_parity", "syndrome_to_index", "ecc_check", "ecc_correct"]

CONTAINER_SLOTS = {"__len__", "__getitem__", "__iter__"}

PROPERTY_DOCS = {
    "is_valid": "Check if the folder is a valid acquisition.",
    "path": "Get the path to the acquisition directory.",
    "name": "Get the name of the acquisition.",
    "chunk_count": "Get the number of chunks in the acquisition",
    "metadata": "Read the metadata from the acquisition.",
    "params": "Get acquisition params.",
    "readout_metadata": "Read the readout metadata from the acquisition.",
    "pedestals_calibration": "Read pedestals calibration from the acquisition.",
    "adc_to_mv_calibration": "Read ADC to mV calibration from the acquisition.",
    "timing_calibration": "Read timing calibration from the acquisition.",
}

FUNCTIONS = {
    "list_acquisitions": ("(root_dir)", "List all acquisitions in a directory."),
    "is_acquisition": ("(path)", "Check if a folder is a valid acquisition."),
    "export_csv": ("(acq, indices, out_dir, pedestals_correction)", None),
}


def test_namespace():
    assert velkacq.__all__ == EXPECTED_ALL
    public = [name for name in vars(velkacq) if not name.startswith("__")]
    assert public == EXPECTED_ALL
    for hidden in ("IterEvents", "InternalFault", "MetadataError", "ParsingError", "ExportError"):
        assert not hasattr(velkacq, hidden)
    assert velkacq.__doc__ and "bindings" in velkacq.__doc__


def test_class_type_facts(acquisition):
    cls = velkacq.Acquisition
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == "Acquisition" and cls.__name__ == "Acquisition"
    assert cls.__text_signature__ == "(root)"
    assert cls.__doc__ == "Python wrapper of the acquisition record."
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        class Sub(velkacq.Acquisition):
            pass
    acq = cls(acquisition)
    with pytest.raises(AttributeError):
        acq.anything = 1
    with pytest.raises(AttributeError):
        acq.__dict__
    with pytest.raises(TypeError):
        weakref.ref(acq)
    # No repr, comparison, hash or containment of its own.
    own = {name for name in vars(cls) if name.startswith("__")}
    assert own == {"__new__", "__doc__", "__module__"} | CONTAINER_SLOTS


def test_properties_in_order_with_their_docs():
    cls = velkacq.Acquisition
    properties = [name for name, value in vars(cls).items() if inspect.isdatadescriptor(value)]
    assert properties == list(PROPERTY_DOCS)
    for name, doc in PROPERTY_DOCS.items():
        assert getattr(cls, name).__doc__ == doc


@pytest.mark.parametrize("name", list(PROPERTY_DOCS))
def test_properties_are_read_only(acquisition, name):
    acq = velkacq.Acquisition(acquisition)
    with pytest.raises(AttributeError):
        setattr(acq, name, "x")
    with pytest.raises(AttributeError):
        delattr(acq, name)


METHOD_DOCS = {
    "raw_event": "Fetch a raw event as `bytes`.",
    "parsed_event": "Fetch a parsed event. Requires `velkdaq` to be installed.",
}


def test_methods_in_order_with_their_signatures():
    cls = velkacq.Acquisition
    methods = [name for name, value in vars(cls).items() if inspect.ismethoddescriptor(value)
               and not name.startswith("__")]
    assert methods == list(METHOD_DOCS)
    for name, doc in METHOD_DOCS.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self, index)"
        assert method.__doc__ == doc


def test_iter_events_type_facts(acquisition):
    acq = velkacq.Acquisition(acquisition)
    it = iter(acq)
    cls = type(it)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == "IterEvents" and cls.__name__ == "IterEvents"
    assert cls.__text_signature__ == "(acq)"
    assert cls.__doc__ == "Iterator over events in an acquisition"
    assert cls.__bases__ == (object,)
    assert type(iter(acq)) is cls
    assert set(vars(cls)) == {"__new__", "__iter__", "__next__", "__doc__", "__module__"}
    with pytest.raises(TypeError):
        class Sub(cls):
            pass
    with pytest.raises(AttributeError):
        it.position = 1
    with pytest.raises(AttributeError):
        it.acq
    with pytest.raises(TypeError):
        weakref.ref(it)


def test_iter_events_type_made_on_the_first_iter(acquisition):
    done = run_python(f"""
        import gc, velkacq
        def made():
            return [t for t in gc.get_objects() if isinstance(t, type) and t.__qualname__ == "IterEvents"]
        acq = velkacq.Acquisition({str(acquisition)!r})
        len(acq), acq[1:1]
        assert made() == [], made()
        first = type(iter(acq))
        assert made() == [first]
        assert type(iter(velkacq.Acquisition({str(acquisition)!r}))) is first
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_facts(name):
    signature, doc = FUNCTIONS[name]
    function = getattr(velkacq, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__module__ == "velkacq"
    assert function.__self__ is velkacq
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_import_touches_nothing():
    done = run_python("""
        import sys
        before = set(sys.modules)
        import velkacq
        assert "yaml" not in sys.modules
        added = set(sys.modules) - before - {"velkacq"}
        assert not added, added
        print("ok")
    """)
    assert done.returncode == 0, done.stderr


# ---- exception types ----

def metadata_error(tmp_path, name):
    folder = make_acquisition(tmp_path, name=name, metadata="params:\n  model: x\n")
    with pytest.raises(Exception) as caught:
        velkacq.Acquisition(folder)
    return caught.value


def test_metadata_error_type(tmp_path):
    first = metadata_error(tmp_path, "one")
    second = metadata_error(tmp_path, "two")
    kind = type(first)
    assert type(second) is kind
    assert kind.__module__ == "acquisition" and kind.__name__ == "MetadataError"
    assert kind.__qualname__ == "MetadataError"
    assert kind.__bases__ == (Exception,)
    assert kind.__doc__ is None
    assert set(vars(kind)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}
    assert first.args == ("Could not process metadata: failed to serialized",)


def test_exception_types_made_only_when_raised(tmp_path):
    make_acquisition(tmp_path, name="bad_shape", metadata="params:\n")
    done = run_python(f"""
        import gc, velkacq
        def made():
            return {{t.__qualname__ for t in gc.get_objects() if isinstance(t, type)
                    and getattr(t, "__module__", "") == "acquisition"}}
        assert velkacq.list_acquisitions({str(tmp_path)!r}) == []
        assert made() == set(), made()
        try:
            velkacq.Acquisition({str(tmp_path / "bad_shape")!r})
        except Exception:
            pass
        assert made() == {{"MetadataError"}}, made()
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
