"""The README's commands and usage lines are what a newcomer runs first:
they must work as written."""

import re

from conftest import REPO, run_python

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


def test_test_command_is_one_command():
    assert blocks(section("Running every test")) == ["bash tests/run_all.sh\n"]


def test_supported_versions_match_the_package():
    assert "Python 3.11 to 3.15" in README
    pyproject = (REPO / "pyproject.toml").read_text()
    assert 'requires-python = ">=3.11"' in pyproject
    for minor in range(11, 16):
        assert f'"Programming Language :: Python :: 3.{minor}"' in pyproject
