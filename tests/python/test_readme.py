"""The README's commands and usage lines are what a newcomer runs first:
they must work as written, print what the README shows and leave nothing
behind; its signatures and its table of board models must be the module's,
each key of its tables of readout parameters must decode as its row says,
and the calls its exception rows name must raise what they say."""

import array
import ast
import builtins
import csv
import gzip
import inspect
import itertools
import json
import os
import pickle
import re
import shutil
import struct
import subprocess
import sys

import pytest
import yaml

import velkacq
from conftest import REPO, make_acquisition, metadata_text, raises_exactly, run_python, steps_during_a_step
from events import FAMILY_OF_MODEL, board_models
from readout_cases import CASES, GEOMETRY, LAYOUTS, shared_event
from test_hostile_args import run_limited
from test_module import SUBINTERPRETER_CODE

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


def standard_exceptions():
    """(exception, raised when, message) of each row of the README's table
    of standard exceptions."""
    text = section("Exceptions")
    table = text[text.index("\nStandard exceptions:\n"):].split("\n\n")[1].splitlines()
    assert table[0] == "| exception | raised when | message |"
    rows = [tuple(cell.strip() for cell in line.strip().strip("|").split(" | ")) for line in table[2:]]
    assert all(len(row) == 3 for row in rows), rows
    return rows


def quoted(cell):
    return re.findall(r'"([^"]*)"', cell)


def interpreters(text, conversion, value):
    """A message that the README quotes as the interpreter's: the one this
    interpreter gives for the same conversion of `value`. The README quotes
    3.11's, which later versions may word otherwise."""
    with pytest.raises(OverflowError) as caught:
        array.array(conversion, [value])
    own = str(caught.value)
    if sys.version_info[:2] == (3, 11):
        assert own == text
    return own


class Row:
    """Runs the calls of one README row against the exception it names."""

    def __init__(self, cells, tmp_path, request):
        name, self.when, self.message = cells
        self.texts = quoted(self.message)
        self.kind = getattr(builtins, name.strip("`"), None)
        self.tmp_path, self.request = tmp_path, request
        self.out = tmp_path / "out"
        self.out.mkdir()
        self.copies = 0
        self.checked = 0

    def copy(self):
        """A fresh copy of the example acquisition."""
        self.copies += 1
        folder = self.tmp_path / f"run{self.copies}"
        shutil.copytree(EXAMPLE, folder)
        return folder

    def acq(self):
        return velkacq.Acquisition(self.copy())

    def raises(self, call, *args, kind=None):
        """`call()` raises the row's exception itself (or `kind`) with
        exactly `args`."""
        error = raises_exactly(kind or self.kind, call)
        assert error.args == args
        self.checked += 1
        return error

    def raises_as(self, call, reference, same_text=True):
        """`call()` raises what `reference()` raises itself, unchanged."""
        with pytest.raises(BaseException) as theirs:
            reference()
        error = raises_exactly(type(theirs.value), call)
        if same_text:
            assert str(error) == str(theirs.value)
        self.checked += 1
        return error

    def reported(self, seen, *args):
        """[type name, args] that a child printed for the row's exception."""
        assert seen == [self.kind.__name__, list(args)]
        self.checked += 1


ROW_CALLS = {}  # the row's "raised when" text: function(row) that runs its calls


def row(when):
    def register(check):
        assert when not in ROW_CALLS
        ROW_CALLS[when] = check
        return check
    return register


@row("`Acquisition(root)`: the folder is missing, not a folder, or has no `metadata.yml`")
def _(r):
    folder = r.copy()
    (r.tmp_path / "empty").mkdir()
    for root in (r.tmp_path / "missing", folder / "0.bin", r.tmp_path / "empty"):
        r.raises(lambda: velkacq.Acquisition(root), r.texts[0])


@row("`metadata.yml` is not UTF-8 text (or is a folder); a calibration file exists but cannot be read")
def _(r):
    failed, prefix, system = r.texts
    spoiled = r.copy()
    (spoiled / "metadata.yml").write_bytes(b"params: \xff\n")
    r.raises(lambda: velkacq.Acquisition(spoiled), failed)
    folder = r.copy()
    (folder / "metadata.yml").unlink()
    (folder / "metadata.yml").mkdir()
    r.raises(lambda: velkacq.Acquisition(folder), failed)
    acq = r.acq()
    os.unlink(os.path.join(acq.path, "pedestals_calibration"))
    os.mkdir(os.path.join(acq.path, "pedestals_calibration"))
    r.raises(lambda: acq.pedestals_calibration, prefix + system)


@row("an index at or beyond the number of events; an event whose `.idx` record points past the end of its `.bin` "
     "(see [Indices](#indices))")
def _(r):
    acq = r.acq()
    for call in (lambda: acq[len(acq)], lambda: acq.raw_event(len(acq)), lambda: acq.parsed_event(2**64 - 1)):
        r.raises(call, r.texts[0])
    folder = r.copy()
    records = bytearray((folder / "0.idx").read_bytes())
    offset, _ = struct.unpack_from("<II", records, 8)
    struct.pack_into("<II", records, 8, offset, (folder / "0.bin").stat().st_size)
    (folder / "0.idx").write_bytes(records)
    cut = velkacq.Acquisition(folder)
    for call in (lambda: cut[1], lambda: cut.raw_event(1), lambda: cut.parsed_event(1), lambda: cut[0:2]):
        r.raises(call, r.texts[0])


@row("a negative `acq[i]`, a slice with a negative step")
def _(r):
    acq = r.acq()
    for call in (lambda: acq[-1], lambda: acq[-2**63], lambda: acq[::-1], lambda: acq[3:0:-2]):
        r.raises(call, r.texts[0])


@row("an index for `raw_event` or `parsed_event`, or an entry of `indices`, that is negative or 2**64 or more")
def _(r):
    acq = r.acq()
    for value, text in ((-1, r.texts[0]), (-2**70, r.texts[0]), (2**64, r.texts[1]), (2**70, r.texts[1])):
        message = interpreters(text, "Q", value)
        r.raises(lambda: acq.raw_event(value), message)
        r.raises(lambda: acq.parsed_event(value), message)
        r.raises(lambda: velkacq.export_csv(acq, [0, value], r.out, False), message)
    assert os.listdir(r.out) == []


@row("a word outside 0 to 65535, a byte outside 0 to 255 (of `s`, or of `raw_bytes` read element by element)")
def _(r):
    out_of_range, c_long = r.texts

    def text(value):
        return out_of_range if -2**63 <= value < 2**63 else interpreters(c_long, "l", value)

    for value in (65536, -1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64):
        r.raises(lambda: velkacq.syndrome(value), text(value))
        r.raises(lambda: velkacq.global_parity(value), text(value))
    raw = [0] * 131142
    for value in (256, -1, 2**63, -2**63 - 1):
        r.raises(lambda: velkacq.syndrome_to_index([0, 0, value, 0]), text(value))
        r.raises(lambda: velkacq.ecc_check(raw[:3] + [value] + raw[4:]), text(value))
        r.raises(lambda: velkacq.ecc_correct([value] + raw[1:]), text(value))


@row("an argument of the wrong type, named in the message")
def _(r):
    acq = r.acq()
    shape, *examples = r.texts
    assert all(text.startswith(shape.split("NAME")[0]) for text in examples)
    calls = {"acq": lambda: velkacq.export_csv(1, [], r.out, False),
             "indices": lambda: velkacq.export_csv(acq, "0", r.out, False),
             "pedestals_correction": lambda: velkacq.export_csv(acq, [], r.out, 1),
             "root": lambda: velkacq.Acquisition(b"run")}
    for text in examples:
        r.raises(calls[re.match(r"argument '(\w+)'", text).group(1)], text)


@row("`acq[key]` with a key that is neither an int nor a slice, an int outside the signed 64-bit range "
     "(`acq[2**63]`, `acq[-2**70]`), or an object whose `__index__` raises (that error is dropped; `raw_event` "
     "and `parsed_event` raise it as it is)")
def _(r):
    acq = r.acq()
    # The calls that the row writes out, as it writes them.
    written = re.findall(r"`(acq\[[^`]+\])`", r.when)
    assert "acq[key]" in written
    for call in written:
        if call != "acq[key]":
            r.raises(lambda: eval(call, {"acq": acq}), r.texts[0])
    for key in ("0", 1.0, None, IndexRaises()):
        r.raises(lambda: acq[key], r.texts[0])
    for method in (acq.raw_event, acq.parsed_event):
        r.raises(lambda: method(IndexRaises()), "from __index__", kind=ZeroDivisionError)


@row("a missing or surplus argument")
def _(r):
    acq = r.acq()
    (missing,) = r.texts
    r.raises(lambda: velkacq.export_csv(acq, [], r.out), missing)
    for call in (lambda: acq.raw_event(0, 1), lambda: velkacq.syndrome(), lambda: velkacq.Acquisition()):
        raises_exactly(TypeError, call)


@row('`acq.name` of a path without a last component (`"."`, `"run/.."`), or one that is not valid Unicode')
def _(r):
    no_name, invalid = r.texts
    folder = r.copy()
    (folder / "run").mkdir()
    r.request.getfixturevalue("monkeypatch").chdir(folder)
    for path in re.findall(r'`"([^"]*)"`', r.when):
        r.raises(lambda: velkacq.Acquisition(path).name, no_name)
    undecodable = r.tmp_path / os.fsdecode(b"run\xff")
    shutil.copytree(EXAMPLE, undecodable)
    r.raises(lambda: velkacq.Acquisition(str(undecodable)).name, invalid)


@row("`acq.path` of a path that is not valid Unicode: a `str` holding lone surrogates, as Python gives for a folder "
     "name that is not UTF-8 (`os.listdir`, `list_acquisitions`); such an acquisition still reads its events, while "
     'its export fails with "invalid acquisition name"')
def _(r):
    parent = r.tmp_path / "parent"
    parent.mkdir()
    shutil.copytree(EXAMPLE, parent / os.fsdecode(b"run\xff"))
    (acq,) = velkacq.list_acquisitions(str(parent))
    r.raises(lambda: acq.path, r.texts[0])
    assert acq[0] == velkacq.Acquisition(EXAMPLE)[0]
    error = error_of(lambda: velkacq.export_csv(acq, [0], r.out, False))
    assert type(error).__name__ == "ExportError"
    assert error.args == ("Could not export: " + quoted(r.when)[0],)


@row("`syndrome_to_index` of another length; an `ecc_check` buffer outside its limits")
def _(r):
    (length,) = r.texts
    got = int(re.search(r"\(got (\d+)\)", length).group(1))
    r.raises(lambda: velkacq.syndrome_to_index([0] * got), length)
    limits = re.findall(r'^- "(ECC buffer of (\d+) bytes? [^"]*)"', section("The word code"), re.M)
    assert len(limits) == 3
    for text, size in limits:
        for function in (velkacq.ecc_check, velkacq.ecc_correct):
            r.raises(lambda: function(bytes(int(size))), text)


@row('`acq.params` after `del acq.metadata["params"]` (decoding goes on with the params read at first)')
def _(r):
    acq = r.acq()
    del acq.metadata["params"]
    (shown,) = re.findall(r"`([^`]*)`", r.message)
    assert str(r.raises(lambda: acq.params, "params")) == shown
    assert acq[0] == velkacq.Acquisition(EXAMPLE)[0]


@row("two threads step one iterator at the same time (possible only on an interpreter without the global lock)")
def _(r):
    # Python code that runs during a step stands for the other thread: a
    # finaliser that the collector runs while the step allocates.
    _, seen = steps_during_a_step(iter(r.acq()))
    for error, text in zip(seen, r.texts, strict=True):
        r.raises(lambda: _raise(error), text)


def _raise(error):
    raise error


@row("another thread resizes a `bytearray` while `ecc_check` or `ecc_correct` reads it")
def _(r):
    assert r.message == "the interpreter's"
    probe_dir = r.request.getfixturevalue("probe_dir")
    done = run_python(f"""
        import json, sys, threading
        sys.path.insert(0, {str(probe_dir)!r})
        import binding_probe as probe
        import velkacq

        seen = []

        def resize(target):
            try:
                target.append(0)
            except BaseException as error:
                seen.append([type(error).__name__, list(error.args)])

        def on_release(target):
            thread = threading.Thread(target=resize, args=(target,))
            thread.start()
            thread.join()

        probe.set_release_hook(on_release)
        for function in (velkacq.ecc_check, velkacq.ecc_correct):
            function(probe.HookedBytearray(bytes(131142)))
        probe.set_release_hook(None)
        exported = bytearray(1)
        view = memoryview(exported)
        try:
            exported.append(0)
        except BufferError as error:
            own = list(error.args)
        print(json.dumps([seen, own]))
    """)
    assert done.returncode == 0, done.stderr
    seen, own = json.loads(done.stdout)
    assert len(seen) == 2
    for report in seen:
        r.reported(report, *own)


@row("a request that does not fit in memory, such as an endless `indices` sequence")
def _(r):
    if os.environ.get("VELKACQ_ASAN"):
        pytest.skip("limits the address space")
    assert r.message == "none"
    seen = run_limited(f"""
        import json

        class Endless:
            def __len__(self):
                return 3

            def __getitem__(self, i):
                return 0

        acq = velkacq.Acquisition({str(r.copy())!r})
        try:
            velkacq.export_csv(acq, Endless(), {str(r.out)!r}, False)
        except BaseException as error:
            print(json.dumps([type(error).__name__, list(error.args)]))
    """, headroom=64 << 20)
    r.reported(json.loads(seen))


@row("`import velkacq` in a subinterpreter")
def _(r):
    out = r.tmp_path / "inside.txt"
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER_CODE, "legacy", "0", str(r.copy()), str(out)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    first, *_ = ast.literal_eval(result["inside"])
    r.reported([first[0], [first[1]]], r.texts[0])


@row("`Acquisition(root)` of a `metadata.yml` that is not valid YAML (`yaml.YAMLError` and its kinds) or nests "
     "too deep for it (`RecursionError`); `ModuleNotFoundError` without PyYAML")
def _(r):
    assert r.message == "unchanged"
    for text in ("params: [\n", "params: {model: x\n", "a: *undefined\n", "a: !!python/name:os.system x\n"):
        folder = r.copy()
        (folder / "metadata.yml").write_text(text)
        error = r.raises_as(lambda: velkacq.Acquisition(folder), lambda: yaml.safe_load(text))
        assert isinstance(error, yaml.YAMLError)
    deep = r.copy()
    (deep / "metadata.yml").write_text(f"other: {nested(1000)}\n")
    r.raises_as(lambda: velkacq.Acquisition(deep), lambda: yaml.safe_load(f"other: {nested(1000)}\n"),
                same_text=False)
    done = run_python(f"""
        import json, sys
        sys.modules["yaml"] = None
        import velkacq
        seen = []
        for call in (lambda: velkacq.Acquisition({str(r.copy())!r}), lambda: __import__("yaml")):
            try:
                call()
            except BaseException as error:
                seen.append([type(error).__name__, list(error.args), getattr(error, "name", None)])
        print(json.dumps(seen))
    """)
    assert done.returncode == 0, done.stderr
    ours, theirs = json.loads(done.stdout)
    assert ours == theirs and ours[0] == "ModuleNotFoundError"
    r.checked += 1


@row("a calibration property of a file that does not decompress or unpickle, such as `gzip.BadGzipFile` or "
     "`EOFError` (an empty file)")
def _(r):
    assert r.message == "unchanged"
    for content, kind in ((b"not gzip", gzip.BadGzipFile), (b"", EOFError), (gzip.compress(b"not a pickle"), None)):
        for prop, name in (("readout_metadata", "readout_metadata"), ("pedestals_calibration", "pedestals_calibration"),
                           ("timing_calibration", "timing_calibration"),
                           ("adc_to_mv_calibration", "adc2mv_calibration")):
            acq = r.acq()
            with open(os.path.join(acq.path, name), "wb") as f:
                f.write(content)
            error = r.raises_as(lambda: getattr(acq, prop), lambda: pickle.loads(gzip.decompress(content)))
            assert kind is None or type(error) is kind


def test_every_exception_row_has_its_calls():
    # A row the README gains, or rewords, needs its calls here; calls whose
    # row the README lost go.
    written = [when for _, when, _ in standard_exceptions()]
    assert len(set(written)) == len(written)
    assert [when for when in written if when not in ROW_CALLS] == []
    assert [when for when in ROW_CALLS if when not in written] == []


@pytest.mark.parametrize("cells", [pytest.param(cells, id=f"{n}-" + re.sub(r"\W+", " ", cells[0]).strip())
                                   for n, cells in enumerate(standard_exceptions())])
def test_exception_rows(cells, tmp_path, request):
    if cells[1] not in ROW_CALLS:
        pytest.fail(f"no calls for the README row {cells[1]!r}")
    r = Row(cells, tmp_path, request)
    ROW_CALLS[cells[1]](r)
    assert r.checked


@pytest.mark.parametrize("s", [memoryview(b"\x01\x01\x00\x00"), array.array("B", [1, 1, 0, 0]),
                               array.array("H", [1, 1, 0, 0]), (1, 1, 0, 0)],
                         ids=["memoryview", "array-B", "array-H", "tuple"])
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
