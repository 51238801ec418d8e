"""The README's commands and usage lines are what a newcomer runs first:
they must work as written, print what the README shows and leave nothing
behind; its signatures, its table of board models and its tables of readout
parameters must be the module's, and the calls its exception rows name must
raise what they say."""

import array
import csv
import inspect
import itertools
import os
import re
import shutil
import struct

import pytest

import velkacq
from conftest import REPO, make_acquisition, metadata_text, raises_exactly, run_python
from events import FAMILY_OF_MODEL, board_models
from readout_cases import CASES, GEOMETRY, LAYOUTS, shared_event

README = (REPO / "README.md").read_text()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end != -1 else len(README)]


def blocks(text, language=""):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.M | re.S)


def tree(folder):
    """Every entry under `folder` with its size, to see that nothing changed."""
    return sorted((str(p.relative_to(folder)), p.stat().st_size) for p in folder.rglob("*"))


def run_leaving_nothing(code, tmp_path):
    """Runs a README block from a top folder of its own that sees the examples
    where the README says, with a temporary folder of its own: afterwards
    the top folder, the examples and the temporary folder must be as before."""
    top, temp = tmp_path / "top", tmp_path / "temp"
    top.mkdir()
    temp.mkdir()
    (top / "examples").symlink_to(REPO / "examples")
    examples = tree(REPO / "examples")
    done = run_python(code, timeout=120, cwd=top, env=dict(os.environ, TMPDIR=str(temp)))
    assert done.returncode == 0, done.stderr
    assert os.listdir(top) == ["examples"]
    assert os.listdir(temp) == []
    assert tree(REPO / "examples") == examples
    return done


def test_usage_runs_on_the_shipped_examples(tmp_path):
    (code,) = blocks(section("Usage"), "python")
    done = run_leaving_nothing(code, tmp_path)
    listed, exported = done.stdout.splitlines()[:2], done.stdout.splitlines()[2:]
    assert sorted(listed) == ["example_acquisition 2 fintra96", "full_event 1 fintra96"]
    assert exported == ["['example_acquisition (chunk 0).csv']"]


def test_getting_started_is_one_apt_line_and_one_command_in_a_venv():
    apt, command = blocks(section("Getting started"))[0].splitlines()
    assert apt.startswith("apt-get install -y ")
    assert command.startswith("python3 -m venv .venv && . .venv/bin/activate && pip install . && ")
    assert command.endswith("python examples/read_example.py")
    # CI installs at least what the README asks a newcomer for.
    ci_apt = [line for line in (REPO / ".ci/run").read_text().splitlines()
              if "apt-get install" in line]
    assert len(ci_apt) == 1
    assert set(apt.split()[3:]) <= set(ci_apt[0].split())


def apt_packages(line):
    """The package names that an apt-get install line gives literally."""
    words = line.split()
    start = words.index("install") + 1
    return {word for word in words[start:] if not word.startswith(("-", "$", "<"))}


def test_test_command_is_one_apt_line_and_one_command():
    (block,) = blocks(section("Running every test"))
    apt, command = block.splitlines()
    assert apt.startswith("apt-get install -y ")
    assert command == "bash tests/run_all.sh"
    ci_apt = [line for line in (REPO / ".ci/run").read_text().splitlines() if "apt-get install" in line]
    assert len(ci_apt) == 1
    # Everything CI installs by name, but python3 (python3-venv brings it)
    # and ca-certificates (pip has its own); plus the clang that CI adds on
    # Debian 12 through a variable.
    wanted = apt_packages(ci_apt[0].strip()) - {"python3", "ca-certificates"}
    assert apt_packages(apt) == wanted | {"clang-19"}
    getting_started = blocks(section("Getting started"))[0].splitlines()[0]
    assert apt_packages(getting_started) <= apt_packages(apt)


def python_blocks():
    """(section title, code, printed text or None) of every python block
    outside Usage, the printed text being the text block right after it."""
    found = []
    for match in re.finditer(r"^```python\n(.*?)^```\n(?:\n```text\n(.*?)^```$)?", README, re.M | re.S):
        title = re.findall(r"^## (.*)$", README[:match.start()], re.M)[-1]
        if title != "Usage":
            found.append(pytest.param(match.group(1), match.group(2), id=title))
    return found


@pytest.mark.parametrize("code, printed", python_blocks())
def test_examples_print_what_the_readme_shows(tmp_path, code, printed):
    done = run_leaving_nothing(code, tmp_path)
    if printed is not None:
        assert done.stdout == printed


def test_the_reference_has_examples_with_their_output():
    titles = {param.id for param in python_blocks()}
    assert {"CSV files", "Exceptions", "The word code"} <= titles
    assert all(param.values[1] is not None for param in python_blocks())


def test_board_model_table_is_the_modules():
    rows = re.findall(r"^\| `([^`]+)` \| `([^`]+)` \|", section("Board models"), re.M)
    assert rows == [(model, FAMILY_OF_MODEL[model]) for model, _ in board_models()]


def test_supported_versions_match_the_package():
    assert "Python 3.11 to 3.15" in README
    pyproject = (REPO / "pyproject.toml").read_text()
    assert 'requires-python = ">=3.11"' in pyproject
    for minor in range(11, 16):
        assert f'"Programming Language :: Python :: 3.{minor}"' in pyproject


# ---- signatures ----------------------------------------------------------------

def callables():
    """Name -> parameter names of everything the README may write a signature of."""
    found = {"Acquisition": velkacq.Acquisition}
    found.update((name, getattr(velkacq, name)) for name in velkacq.__all__ if name != "Acquisition")
    found.update(raw_event=velkacq.Acquisition.raw_event, parsed_event=velkacq.Acquisition.parsed_event)
    return {name: [p for p in inspect.signature(f).parameters if p != "self"] for name, f in found.items()}


def test_signatures_are_the_modules():
    wanted = callables()
    # `name(a, b)`, `velkacq.name(a)` or `acq.name(a)`: names for arguments,
    # not a call with values such as `syndrome(0x0123)`.
    written = re.findall(r"`(?:velkacq\.|acq\.)?(\w+)\(([A-Za-z_]\w*(?:, [A-Za-z_]\w*)*)\)`", README)
    written = [(name, args.split(", ")) for name, args in written if name in wanted]
    assert {name for name, _ in written} == set(wanted)
    assert [(name, args) for name, args in written if args != wanted[name]] == []


# ---- readout parameters ----------------------------------------------------------

def readme_params():
    """(family, models, [(key, default as written, bits)]) of each table of
    the README."""
    found = []
    for part in section("Readout parameters").split("\n### ")[1:]:
        heading, text = part.split("\n", 1)
        family, *models = re.findall(r"`([^`]+)`", heading)
        rows = re.findall(r"^\| `(\w+)` \| (\S+) \| (\d+) \|", text, re.M)
        found.append((family, models, [(key, default, int(bits)) for key, default, bits in rows]))
    return found


def test_readout_parameter_tables_are_the_board_models():
    models_of = {}
    for model, _ in board_models():
        models_of.setdefault(FAMILY_OF_MODEL[model], []).append(model)
    assert [(family, models) for family, models, _ in readme_params()] == list(models_of.items())


def test_every_readout_parameter_row_has_a_case():
    # A key the README gains needs a case that shows what it does; a case
    # whose key the README lost is a key that the README no longer lists.
    written = {(family, key) for family, _, rows in readme_params() for key, _, _ in rows}
    known = {(family, key) for family, keys in CASES.items() for key in keys}
    assert sorted(written - known) == []
    assert sorted(known - written) == []


def test_the_layouts_at_the_defaults_are_the_shared_events():
    for family, layout in LAYOUTS.items():
        assert layout(GEOMETRY[family]) == shared_event(family).raw, family


def decoder(tmp_path, model):
    """decode(geometry, raws, extra): each event as parsed_event gives it in
    a new acquisition of `model`, or the ParsingError's text."""
    names = (f"acq{n}" for n in itertools.count())

    def parsed(acq, index):
        try:
            return acq.parsed_event(index)
        except Exception as error:
            if type(error).__name__ != "ParsingError":
                raise
            return str(error)

    def decode(geometry, raws, extra):
        metadata = metadata_text(model, *geometry, extra)
        acq = velkacq.Acquisition(make_acquisition(tmp_path, name=next(names), metadata=metadata, chunks=[raws]))
        return [parsed(acq, index) for index in range(len(raws))]
    return decode


def yaml_value(value):
    return f'"{value}"' if isinstance(value, str) else hex(value)


def plus(value, amount):
    """`value` + `amount`, for a string of hexadecimal digits too."""
    return f"{int(value, 16) + amount:X}" if isinstance(value, str) else value + amount


def readout_rows():
    return [pytest.param(family, model, key, default, bits, id=f"{model}-{key}")
            for family, models, rows in readme_params() for model in models for key, default, bits in rows]


@pytest.mark.parametrize("family, model, key, default, bits", readout_rows())
def test_readout_parameter_rows(tmp_path, family, model, key, default, bits):
    effect = CASES.get(family, {}).get(key)
    if effect is None:
        pytest.fail(f"no case for {family}'s {key}")
    decode = decoder(tmp_path, model)
    base, geometry = shared_event(family), effect.geometry or GEOMETRY[family]
    raw = effect.event.raw
    # Left out, the key decodes as set to the README's default; for a mask,
    # also with each bit of the word it masks set in turn.
    assert decode(GEOMETRY[family], [base.raw], {}) == [base.parsed()]
    assert decode(GEOMETRY[family], [base.raw], {key: default}) == [base.parsed()]
    (left_out,) = decode(geometry, [raw], {})
    assert decode(geometry, [raw], {key: default}) == [left_out]
    if effect.sweep is not None:
        swept = [effect.sweep(1 << bit) for bit in range(16)]
        assert decode(GEOMETRY[family], swept, {key: default}) == decode(GEOMETRY[family], swept, {})
    # Set to another value, it decodes the event laid out for that value,
    # which the default does not.
    expected = effect.event.parsed()
    assert decode(geometry, [raw], {key: yaml_value(effect.value)}) == [expected]
    assert left_out != expected
    # Width: a 16-bit key drops what lies above; a 64-bit key is taken whole
    # (except a shift amount, which counts modulo its period in any width).
    (wider,) = decode(geometry, [raw], {key: yaml_value(plus(effect.value, 1 << 16))})
    if bits == 16:
        assert wider == expected
    elif effect.period is None:
        assert wider != expected
    if effect.period is not None:
        assert decode(geometry, [raw], {key: yaml_value(effect.value + effect.period)}) == [expected]


def test_readout_parameter_example_is_a_metadata_file(tmp_path):
    (text,) = blocks(section("Readout parameters"), "yaml")
    (tmp_path / "metadata.yml").write_text(text)
    assert velkacq.Acquisition(tmp_path).params["stop_word"] == "FA5A"


@pytest.mark.parametrize("extra, cell", [({}, "16777215"),
                                         ({"timing_mask": "0xFFFF", "timing_shift": 16}, "4294967300")])
def test_timing_loses_digits_only_with_wider_settings(tmp_path, extra, cell):
    # One packet whose timing words are all ones: the largest timing value
    # that the settings allow.
    words = [0, 0xFFFF, 0xFFFF, 0] + [5] * 4 + [1] * 28 + [0xFA5A]
    folder = make_acquisition(tmp_path, name="run", metadata=metadata_text("hurnav2_eval", 1, 1, 4, extra),
                              chunks=[[struct.pack(f">{len(words)}H", *words)]])
    out = tmp_path / "out"
    out.mkdir()
    velkacq.export_csv(velkacq.Acquisition(folder), [0], out, False)
    with open(out / "run (chunk 0).csv") as f:
        rows = list(csv.DictReader(f))
    assert {row["timing_ch0"] for row in rows} == {cell}
    assert "4294967295 gives `4294967300`" in section("CSV files")


# ---- the exception and index rows ------------------------------------------------

EXAMPLE = REPO / "examples/example_acquisition"


@pytest.fixture
def example(tmp_path):
    """A copy of the example acquisition (events 0 to 4, event 4 empty)."""
    shutil.copytree(EXAMPLE, tmp_path / "run")
    return tmp_path / "run"


class IndexRaises:
    def __index__(self):
        raise ZeroDivisionError("from __index__")


def c_long_message(value):
    """The interpreter's own message for an int beyond a C long."""
    with pytest.raises(OverflowError) as caught:
        array.array("l", [value])
    return str(caught.value)


TOO_BIG = (OverflowError, "int too big to convert")
NOT_A_KEY = (TypeError, "index must be an int or a slice")
ROWS = [
    ("acq[2**63]", lambda acq, out: acq[2**63], NOT_A_KEY),
    ("acq[-2**70]", lambda acq, out: acq[-2**70], NOT_A_KEY),
    ("acq[__index__ raises]", lambda acq, out: acq[IndexRaises()], NOT_A_KEY),
    ("parsed_event(__index__ raises)", lambda acq, out: acq.parsed_event(IndexRaises()),
     (ZeroDivisionError, "from __index__")),
    ("raw_event(__index__ raises)", lambda acq, out: acq.raw_event(IndexRaises()),
     (ZeroDivisionError, "from __index__")),
    ("raw_event(2**64)", lambda acq, out: acq.raw_event(2**64), TOO_BIG),
    ("parsed_event(2**64)", lambda acq, out: acq.parsed_event(2**64), TOO_BIG),
    ("indices holding 2**64", lambda acq, out: velkacq.export_csv(acq, [0, 2**64], out, False), TOO_BIG),
    ("indices holding -1", lambda acq, out: velkacq.export_csv(acq, [0, -1], out, False),
     (OverflowError, "can't convert negative int to unsigned")),
    ("syndrome(2**64)", lambda acq, out: velkacq.syndrome(2**64), (OverflowError, c_long_message(2**64))),
    ("global_parity(-2**64)", lambda acq, out: velkacq.global_parity(-2**64),
     (OverflowError, c_long_message(-2**64))),
    ("syndrome(2**63 - 1)", lambda acq, out: velkacq.syndrome(2**63 - 1),
     (OverflowError, "integer out of range for the target type")),
    ("a byte of s beyond a C long", lambda acq, out: velkacq.syndrome_to_index([2**64, 0, 0, 0]),
     (OverflowError, c_long_message(2**64))),
]


@pytest.mark.parametrize("call, expected", [pytest.param(call, expected, id=name) for name, call, expected in ROWS])
def test_exception_rows(example, tmp_path, call, expected):
    out = tmp_path / "out"
    out.mkdir()
    kind, message = expected
    error = raises_exactly(kind, lambda: call(velkacq.Acquisition(example), out))
    assert error.args == (message,)
    assert os.listdir(out) == []


@pytest.mark.parametrize("s", [memoryview(b"\x01\x01\x00\x00"), array.array("B", [1, 1, 0, 0]),
                               array.array("H", [1, 1, 0, 0]), (1, 1, 0, 0)], ids=repr)
def test_syndromes_of_every_kind_the_readme_names(s):
    assert velkacq.syndrome_to_index(s) == 0


def test_an_index_record_past_the_end_of_its_bin(example, tmp_path):
    records = bytearray((example / "0.idx").read_bytes())
    offset, _ = struct.unpack_from("<II", records, 8)
    struct.pack_into("<II", records, 8, offset, (example / "0.bin").stat().st_size)
    (example / "0.idx").write_bytes(records)
    acq = velkacq.Acquisition(example)
    assert len(acq) == 5
    for call in (lambda: acq.raw_event(1), lambda: acq.parsed_event(1), lambda: acq[1], lambda: acq[0:3]):
        assert raises_exactly(IndexError, call).args == ("Index out of bounds",)
    assert acq[0] == velkacq.Acquisition(EXAMPLE)[0] and acq[2] == velkacq.Acquisition(EXAMPLE)[2]
    assert len(list(acq)) == 1
    out = tmp_path / "out"
    out.mkdir()
    velkacq.export_csv(acq, [0, 1, 2], out, False)
    with open(out / "run (chunk 0).csv") as f:
        assert {row["evt_num"] for row in csv.DictReader(f)} == {"0", "1"}


def test_an_empty_out_dir_is_the_current_folder(example, tmp_path, monkeypatch):
    here = tmp_path / "here"
    here.mkdir()
    monkeypatch.chdir(here)
    velkacq.export_csv(velkacq.Acquisition(example), [0], "", False)
    assert os.listdir(here) == ["run (chunk 0).csv"]


class LengthRaises:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, i):
        if i < 2:
            return i
        raise IndexError(i)


def test_indices_whose_length_raises(example, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    acq = velkacq.Acquisition(example)
    velkacq.export_csv(acq, LengthRaises(TypeError("no length")), out, False)
    with open(out / "run (chunk 0).csv") as f:
        assert {row["evt_num"] for row in csv.DictReader(f)} == {"0", "1"}
    for error_type in (OverflowError, ValueError, KeyboardInterrupt):
        error = raises_exactly(error_type,
                               lambda: velkacq.export_csv(acq, LengthRaises(error_type("raised")), out, False))
        assert error.args == ("raised",)


def nested(depth):
    return "[" * depth + "]" * depth


def error_of(call):
    """What `call()` raises; the module's own exception types are not
    attributes of the module, so they are told by name."""
    try:
        call()
    except Exception as error:
        return error
    pytest.fail("no exception")


SERIALIZED = "Could not process metadata: failed to serialized"
UNREADABLE = "Could not process metadata: invalid metadata format"


@pytest.mark.parametrize("change, message", [
    (lambda path, text: path.write_text("params: [\n"), SERIALIZED),                      # invalid YAML
    (lambda path, text: path.write_text("params: {model: x}\nregisters:\n"), SERIALIZED),  # wrong shape
    (lambda path, text: path.write_text(text + f"other: {nested(999)}\n"), None),         # 1000 levels
    (lambda path, text: path.write_text(text + f"other: {nested(1000)}\n"), SERIALIZED),
    (lambda path, text: path.write_bytes(b"\xff\xfe"), UNREADABLE),
    (lambda path, text: path.unlink(), UNREADABLE),
], ids=["invalid YAML", "wrong shape", "1000 levels", "1001 levels", "not UTF-8", "gone"])
def test_metadata_changed_after_the_acquisition_was_made(example, tmp_path, change, message):
    acq = velkacq.Acquisition(example)
    path = example / "metadata.yml"
    change(path, path.read_text())
    out = tmp_path / "out"
    out.mkdir()
    for indices in ([0], []):
        if message is None:
            velkacq.export_csv(acq, indices, out, False)
            continue
        error = error_of(lambda: velkacq.export_csv(acq, indices, out, False))
        assert (type(error).__module__, type(error).__name__) == ("acquisition", "MetadataError")
        assert error.args == (message,)


@pytest.mark.parametrize("depth, refused", [(126, False), (127, True)])
def test_nesting_inside_params_stops_at_128_levels(example, depth, refused):
    path = example / "metadata.yml"
    path.write_text(path.read_text().replace("params:\n", f"params:\n  deep: {nested(depth)}\n"))
    if not refused:
        velkacq.Acquisition(example)
        return
    error = error_of(lambda: velkacq.Acquisition(example))
    assert (type(error).__module__, type(error).__name__) == ("acquisition", "MetadataError")
    assert error.args == (SERIALIZED,)


@pytest.mark.skipif(bool(os.environ.get("VELKACQ_ASAN")), reason="limits the address space")
def test_more_workers_than_the_system_allows():
    # The address-space limit stands for the system's: workers are started
    # until one cannot be, and the scan goes on with those.
    done = run_python("""
        import os, resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import velkacq
        raw = bytearray(131142)
        raw[3] = 1
        print(velkacq.ecc_check(raw), len(os.listdir("/proc/self/task")))
    """, timeout=120, env=dict(os.environ, VELKACQ_NUM_THREADS="100000"))
    assert done.returncode == 0, done.stderr
    found, threads = done.stdout.rsplit(" ", 1)
    assert found == "[(0, 3, 1, 0, 0, 1)]"
    assert 2 < int(threads) < 100000
