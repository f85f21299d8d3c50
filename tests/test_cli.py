"""The `tarnwick` command, run as `python -m tarnwick` in a child process
against the fake index, with a fake python3 first on PATH so that no real
virtual environment is built."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import tarnwick_core

from conftest import TIME_TEXT

REPO = Path(__file__).resolve().parents[1]

FAKE_PYTHON3 = """#!/bin/sh
# Stands in for "python3 -m venv [--] PATH": leaves the package folder the
# environment probe looks for.
for last; do :; done
mkdir -p "$last/lib/python3.11/site-packages"
"""

# The module's table of template sets: name -> packages, in order.
TEMPLATES = tarnwick_core._cli.TEMPLATES
VENV_CREATED = "Virtual environment not found. Creating a new one... "
DIALOGUE_START = [VENV_CREATED, "What type of project do you want?", "1) Basic", "2) Computer Vision", "3) NLP", "4) Empty"]
LIBRARY_QUESTION = ["With Which library you want to make this project?", "1) TensorFlow\t2) PyTorch", ""]
STARTER_FILES = ["proj.ipynb", "proj.py", ".gitignore", "README.md"]


@pytest.fixture
def tarnwick(workdir, base_env, request, tmp_path):
    """tarnwick(*args, stdin=b"") -> CompletedProcess with text output."""
    fake_bin = tmp_path / "bin"
    fake_bin.mkdir()
    python3 = fake_bin / "python3"
    python3.write_text(FAKE_PYTHON3)
    python3.chmod(0o755)
    env = dict(base_env)
    env["PATH"] = f"{fake_bin}{os.pathsep}{env.get('PATH', '')}"
    paths = [str(REPO / "python")] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    if "index" in request.fixturenames:
        env["TARNWICK_INDEX_URL"] = request.getfixturevalue("index").url

    def runner(*args, stdin=b""):
        return subprocess.run([sys.executable, "-m", "tarnwick", *args], cwd=workdir, env=env,
                              input=stdin, capture_output=True, timeout=120)
    return runner


def text(completed):
    return completed.stdout.decode(), completed.stderr.decode()


def lock_names(workdir):
    return [entry["name"] for entry in json.loads((workdir / "tarn.wick").read_text())["packages"]]


@pytest.mark.parametrize("template", TEMPLATES)
def test_new_with_template_skips_the_dialogue(tarnwick, index, workdir, template):
    packages = TEMPLATES[template]
    for name in packages:
        index.package(name, "1.0")
    # Recording alone: locking and installing are tested with the installer.
    result = tarnwick("new", "proj", "--template", template, "--no-install")
    out, err = text(result)
    assert result.returncode == 0, (out, err)
    lines = out.splitlines()
    # No menu: the next line after the environment is the first package.
    assert lines[:2] == [VENV_CREATED, f"Processing package: {packages[0]}" if packages
                         else "Project proj created successfully!"]
    assert not set(DIALOGUE_START[1:] + LIBRARY_QUESTION[:2]) & set(lines)
    assert lines[-1] == "Project proj created successfully!"
    assert set(index.names()) == set(packages)
    if packages:
        assert lock_names(workdir) == packages
    else:
        assert not (workdir / "tarn.wick").exists()
    assert (workdir / "proj/.venv/lib/python3.11/site-packages").is_dir()
    assert all((workdir / name).is_file() for name in STARTER_FILES)


@pytest.mark.parametrize("args, stdin, status, last_line", [
    # Without --template the module's own dialogue reads the user's answers.
    (["new", "proj", "--no-install"], b"4\n", 0, "Project proj created successfully!"),
    (["new", "proj"], b"2 7\n", 255, "Invalid option chosen, ending operations"),
    # The template's packages are unknown to the index: the module's status passes through.
    (["new", "proj", "--template", "basic"], b"", 255, "Error installing Packages"),
])
def test_new_passes_the_module_status_through(tarnwick, index, workdir, args, stdin, status, last_line):
    result = tarnwick(*args, stdin=stdin)
    out, err = text(result)
    assert result.returncode == status, (out, err)
    dialogue = [VENV_CREATED] if "--template" in args else DIALOGUE_START
    assert out.splitlines()[:len(dialogue) + 1][:-1] == dialogue
    assert out.splitlines()[-1] == last_line
    assert (workdir / "proj.py").exists() == (status == 0)


def test_add_has_list_info_remove_sync(tarnwick, index, workdir):
    index.package("alpha", "2.0.1", requires=["beta>=1", "gamma ; extra == 'test'"])
    index.package("beta", "0.3")

    result = tarnwick("add", "alpha")
    assert result.returncode == 0, text(result)
    assert text(result)[0].splitlines() == [
        "Processing package: alpha", "Found 1 dependencies for alpha:", "  - beta",
        "tarn.wick file not found, generating a new one", "Successfully installed alpha",
        "Processing package: beta", "tarn.wick file found, updating file", "Successfully installed beta"]

    assert [tarnwick("has", name).returncode for name in ("alpha", "beta", "Alpha", "gamma")] == [0, 0, 1, 1]

    out, err = text(result := tarnwick("list"))
    assert (result.returncode, err) == (0, "")
    header, *rows = out.splitlines()
    assert header.split() == ["NAME", "VERSION", "INSTALLED", "DEPENDENCIES"]
    assert [re.fullmatch(rf"(\w+) +([\d.]+) +({TIME_TEXT}) +(\d+)", row).group(1, 2, 6) for row in rows] == [
        ("alpha", "2.0.1", "1"), ("beta", "0.3", "0")]
    for column in ("VERSION", "INSTALLED", "DEPENDENCIES"):  # aligned under the header
        start = header.index(column)
        assert all(row[start - 2:start] == "  " and row[start] != " " for row in rows), (column, out)

    out, err = text(result := tarnwick("list", "--json"))
    assert (result.returncode, err) == (0, "")
    records = json.loads(out)
    lock = json.loads((workdir / "tarn.wick").read_text())["packages"]
    assert records == [{key: entry[key] for key in ("name", "version", "source", "install_date", "dependencies")}
                       for entry in lock]
    assert [(r["name"], r["dependencies"]) for r in records] == [("alpha", ["beta"]), ("beta", [])]

    out, err = text(result := tarnwick("info", "alpha"))
    assert (result.returncode, err) == (0, "")
    assert out.splitlines() == ["name:         alpha", "version:      2.0.1", "source:       pypi",
                                "dependencies: beta"]
    out, err = text(result := tarnwick("info", "beta", "--json"))
    assert (result.returncode, err) == (0, "")
    assert json.loads(out) == {"name": "beta", "version": "0.3", "source": "pypi", "install_date": "",
                               "dependencies": []}

    before = (workdir / "tarn.wick").read_bytes()
    result = tarnwick("remove", "alpha", "beta")
    assert (result.returncode, text(result)) == (0, ("Uninstalling packages\n", ""))
    assert (workdir / "tarn.wick").read_bytes() == before

    result = tarnwick("sync")
    out, err = text(result)
    assert result.returncode == 0, (out, err)
    assert out.splitlines()[:3] == ["Syncing packages from tarn.wick file...",
                                    VENV_CREATED,
                                    "Processing package: alpha"]
    assert (workdir / ".venv/lib/python3.11/site-packages").is_dir()


def test_failures_give_status_1(tarnwick, index, workdir):
    result = tarnwick("sync")
    assert (result.returncode, text(result)) == (1, ("", "No tarn.wick file found.\n"))
    result = tarnwick("add", "nope")
    assert result.returncode == 1
    assert text(result) == ("Processing package: nope\n",
                            "error retrieving version. Retry or report an issue on GitHub.\n"
                            "Could not get version for package: nope\n")
    assert tarnwick("has", "nope").returncode == 1
    for args in (["info", "nope"], ["info", "nope", "--json"]):
        result = tarnwick(*args)
        assert (result.returncode, text(result)) == (
            1, ("", "tarnwick: nope was not found on the package index\n"))
    # Known to the index but unreadable: the record is printed and the status is 1.
    index.route("/pypi/broken/json", {"html": "<html>busy</html>", "status": 503})
    out, err = text(result := tarnwick("info", "broken", "--json"))
    assert result.returncode == 1
    assert err.startswith("error parsing json: [json.exception.parse_error.101]")
    assert json.loads(out) == {"name": "broken", "version": "", "source": "pypi", "install_date": "",
                               "dependencies": []}


def test_module_messages_stay_out_of_json_and_in_order(tarnwick, workdir):
    # A lock file without a package section makes the module print a notice on standard output.
    (workdir / "tarn.wick").write_text("{}")
    result = tarnwick("list", "--json")
    assert (result.returncode, text(result)) == (0, ("[]\n", "No packages found in tarn.wick file.\n"))
    result = tarnwick("list")
    assert (result.returncode, text(result)) == (
        0, ("No packages found in tarn.wick file.\nNo packages recorded.\n", ""))


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["add"], "the following arguments are required: PKG"),
    (["remove"], "the following arguments are required: PKG"),
    (["has"], "the following arguments are required: PKG"),
    (["info", "a", "b"], "unrecognized arguments: b"),
    (["new"], "the following arguments are required: NAME"),
    (["new", "proj", "--template", "gpu"], "argument --template: invalid choice: 'gpu'"),
    (["list", "--yaml"], "unrecognized arguments: --yaml"),
    (["sync", "extra"], "unrecognized arguments: extra"),
])
def test_usage_errors_give_status_2(tarnwick, workdir, args, message):
    result = tarnwick(*args)
    out, err = text(result)
    assert (result.returncode, out) == (2, ""), err
    assert err.startswith("usage: tarnwick")
    assert message in err.splitlines()[-1]
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("command", [None, "new", "add", "sync", "remove", "list", "info", "has"])
def test_help_everywhere_and_version(tarnwick, workdir, command):
    result = tarnwick(*([command] if command else []), "--help")
    out, err = text(result)
    assert (result.returncode, err) == (0, "")
    assert out.startswith(f"usage: tarnwick {command}" if command else "usage: tarnwick [-h] [--version]")
    if command is None:
        for name in ("new", "add", "sync", "remove", "list", "info", "has"):
            assert re.search(rf"^ +{name} +\S", out, re.M), name
        result = tarnwick("--version")
        version = re.search(r'(?m)^version = "(.+)"', (REPO / "pyproject.toml").read_text())[1]
        assert tarnwick_core.__version__ == version
        assert (result.returncode, text(result)) == (0, (f"tarnwick {version}\n", ""))
