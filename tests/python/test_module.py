"""The module as the interpreter sees it: namespace, class type, functions,
exception types, and what happens at import."""

import ast
import inspect
import json
import subprocess
import sys
import weakref

import pytest
import yaml

import velkacq
from conftest import make_acquisition, metadata_text, run_python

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


# ---- one interpreter ----

SUBINTERPRETER_REFUSED = "module velkacq does not support loading in subinterpreters"

# Runs in a child: makes a subinterpreter of the kind asked for with whichever
# private module the interpreter has, tries to import velkacq there twice,
# then uses the module in the main interpreter. Prints one JSON line.
SUBINTERPRETER_CODE = """
import importlib, json, sys

KIND, IMPORT_FIRST, FOLDER, OUT = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4]
SPELLINGS = {
    "legacy": [("_interpreters", lambda m: m.create("legacy")),
               ("_xxsubinterpreters", lambda m: m.create(isolated=False))],
    "isolated": [("_interpreters", lambda m: m.create("isolated")),
                 ("_xxsubinterpreters", lambda m: m.create(isolated=True))],
}

def subinterpreter():
    for name, create in SPELLINGS[KIND]:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        try:
            return module, create(module)
        except (TypeError, ValueError) as error:
            return None, f"{name} cannot make a {KIND} interpreter: {error}"
    return None, "no module for subinterpreters"

module, made = subinterpreter()
if module is None:
    print(json.dumps({"skip": made}))
    sys.exit(0)
if IMPORT_FIRST:
    import velkacq
run = getattr(module, "exec", None) or module.run_string
failed = run(made, f'''
outcomes = []
for _ in range(2):
    try:
        import velkacq
    except ImportError as error:
        outcomes.append(["ImportError", str(error)])
    except BaseException as error:
        outcomes.append([type(error).__name__, str(error)])
    else:
        outcomes.append(["imported", ""])
import sys
outcomes.append(["in sys.modules", str("velkacq" in sys.modules)])
with open({OUT!r}, "w") as out:
    out.write(repr(outcomes))
''')
module.destroy(made)
import velkacq
acq = velkacq.Acquisition(FOLDER)
with open(OUT) as f:
    inside = f.read()
print(json.dumps({"failed": failed is not None, "inside": inside, "metadata": acq.metadata,
                  "pedestals": acq.pedestals_calibration, "all": velkacq.__all__}))
"""


@pytest.mark.parametrize("import_first", [True, False], ids=["main-imported-first", "main-not-imported"])
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_a_subinterpreter_cannot_import_the_module(tmp_path, kind, import_first):
    metadata = metadata_text(registers={"r": "1"})
    folder = make_acquisition(tmp_path, metadata=metadata, misc={"pedestals_calibration": {"data": [[1.5]]}})
    out = tmp_path / "inside.txt"
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER_CODE, kind, "1" if import_first else "0",
                           str(folder), str(out)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    assert not result["failed"], done.stderr
    refused = ["ImportError", SUBINTERPRETER_REFUSED]
    assert ast.literal_eval(result["inside"]) == [refused, refused, ["in sys.modules", "False"]]
    # The main interpreter's module, made before or after, works on.
    assert result["metadata"] == yaml.safe_load(metadata)
    assert result["pedestals"] == {"data": [[1.5]]}
    assert result["all"] == EXPECTED_ALL
