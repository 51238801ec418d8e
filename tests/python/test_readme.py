"""The README's commands and usage lines are what a newcomer runs first:
they must work as written, print what the README shows, and its table of
board models must be the module's."""

import re

import pytest

from conftest import REPO, run_python
from events import FAMILY_OF_MODEL, board_models

README = (REPO / "README.md").read_text()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.find("\n## ", start + 1)
    return README[start:end if end != -1 else len(README)]


def blocks(text, language=""):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.M | re.S)


def test_usage_runs_on_the_shipped_examples(tmp_path):
    (code,) = blocks(section("Usage"), "python")
    # From a folder of its own that sees the examples where the README says,
    # so the CSV files it exports land there.
    (tmp_path / "examples").symlink_to(REPO / "examples")
    done = run_python(code, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.splitlines()) == ["example_acquisition 2 fintra96", "full_event 1 fintra96"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        "example_acquisition (chunk 0).csv"]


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
    (tmp_path / "examples").symlink_to(REPO / "examples")
    done = run_python(code, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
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
