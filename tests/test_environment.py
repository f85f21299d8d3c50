"""Virtual environments (found or created with `python3 -m venv`) and
synchronising the recorded packages from the lock file.

The environment code is reached through `sync_packages`, which uses ".venv",
and `create_project`, which uses the project name followed by "/.venv".
"""

import json
import subprocess

import pytest

NOT_FOUND = "Virtual environment not found. Creating a new one... \n"
SYNCING = "Syncing packages from tarn.wick file...\n"


def write_lock_file(folder, names):
    entries = [{"dependencies": [], "install_date": "Mon Jan 01 00:00:00 2024", "name": name,
                "source": "pypi", "version": "0.1"} for name in names]
    document = {"generated": "Mon Jan 01 00:00:00 2024",
                "metadata": {"platform": "windows", "python_version": "", "tarnwick_version": "1.0.0"},
                "packages": entries}
    (folder / "tarn.wick").write_text(json.dumps(document, indent=4))


def first_seen(names):
    return list(dict.fromkeys(names))


SYNC = """
    import tarnwick_core
    print(tarnwick_core.TW_Wrapper().sync_packages({arg!r}))
"""


# --- sync_packages ---------------------------------------------------------

@pytest.mark.parametrize("arg", ["", "elsewhere", "tarn.wick"])
def test_sync_resolves_every_listed_name_on_a_fresh_manager(run, index, workdir, fake_python3, arg):
    index.package("alpha")
    index.package("beta")
    write_lock_file(workdir, ["alpha", "beta"])
    fake = fake_python3("create")
    result = run(SYNC.format(arg=arg), env=fake.env)
    assert result.returncode == 0, result
    assert result.out.startswith(SYNCING + NOT_FOUND + "Processing package: alpha\n"), result
    assert result.out_lines[-1] == "True", result
    assert "Processing package: beta" in result.out_lines, result
    assert result.err == "", result
    assert fake.runs() == [["-m", "venv", "--", ".venv"]]
    assert first_seen(index.names()) == ["alpha", "beta"]


@pytest.mark.parametrize("edit", ["replace", "in-place"])
def test_sync_sees_a_change_made_by_another_process_between_names(
        run, index, workdir, fake_python3, edit):
    """While alpha is being looked up, another process takes beta's version
    away; the check for beta must read the changed file, find no version
    and record beta again, instead of trusting the earlier read."""
    write_lock_file(workdir, ["alpha", "beta", "gamma"])
    document = json.loads((workdir / "tarn.wick").read_text())
    document["packages"][1]["version"] = ""
    # Same length as before in the in-place case: only the time tells them apart.
    changed = json.dumps(document, indent=4) + ("   " if edit == "in-place" else "")
    write = {"path": str(workdir / "tarn.wick"), "text": changed, "replace": edit == "replace"}
    alpha = {"json": {"info": {"version": "0.1", "requires_dist": None}}}
    index.route("/pypi/alpha/json", {"sequence": [alpha, alpha, {**alpha, "write_file": write}, alpha]})
    index.package("beta", "0.2")
    index.package("gamma", "0.1")
    fake = fake_python3("create")
    result = run(SYNC.format(arg=""), env=fake.env)
    assert result.out_lines[-1] == "True", result
    entries = json.loads((workdir / "tarn.wick").read_text())["packages"]
    assert [(e["name"], e["version"]) for e in entries] == [("alpha", "0.1"), ("beta", "0.2"), ("gamma", "0.1")]
    assert index.names().count("beta") == 5   # looked up and recorded again


@pytest.mark.parametrize("lock_text, out, expected", [
    (None, "False\n", "No tarn.wick file found.\n"),
    ('{"generated": "", "metadata": {}, "packages": []}',
     SYNCING + "No packages found in tarn.wick file to sync.\nTrue\n", ""),
])
def test_sync_with_nothing_to_do_touches_no_environment_and_no_index(
        run, index, workdir, fake_python3, lock_text, out, expected):
    if lock_text is not None:
        (workdir / "tarn.wick").write_text(lock_text)
    fake = fake_python3("create")
    result = run(SYNC.format(arg="x"), env=fake.env)
    assert (result.out, result.err) == (out, expected), result
    assert not (workdir / ".venv").exists()
    assert fake.runs() == []
    assert index.requests() == []


@pytest.mark.parametrize("probe", [
    ".venv/lib/python3.11/site-packages/",      # a real package folder
    ".venv/lib/python3.99/site-packages",       # any version; a plain file counts too
])
def test_sync_finds_an_existing_environment_without_running_python(
        run, index, workdir, fake_python3, probe):
    target = workdir / probe.rstrip("/")
    target.parent.mkdir(parents=True)
    if probe.endswith("/"):
        target.mkdir()
    else:
        target.write_text("")
    index.package("alpha")
    write_lock_file(workdir, ["alpha"])
    fake = fake_python3("create")
    result = run(SYNC.format(arg=""), env=fake.env)
    assert result.out.startswith(SYNCING + "Found virtual environment at: .venv\n"), result
    assert result.out_lines[-1] == "True", result
    assert fake.runs() == []


@pytest.mark.parametrize("mode, failure", [
    ("1", "Failed to create virtual environment. Error code: 1\n"),
    ("3", "Failed to create virtual environment. Error code: 3\n"),
    ("kill", "Failed to create virtual environment. Error code: 137\n"),
    ("nothing", ""),        # exits 0 but leaves no package folder: no message of its own
    (None, "Failed to create virtual environment. Error code: 127\n"),   # no python3 at all
])
def test_sync_goes_on_when_the_environment_cannot_be_made(
        run, index, workdir, tmp_path, fake_python3, mode, failure):
    index.package("alpha")
    write_lock_file(workdir, ["alpha"])
    if mode is None:
        empty = tmp_path / "empty-bin"
        empty.mkdir()
        env = {"PATH": str(empty)}
    else:
        env = fake_python3(mode).env
    result = run(SYNC.format(arg=""), env=env)
    assert result.err == failure + "Error creating virtual environment\n", result
    assert result.out.startswith(SYNCING + NOT_FOUND + "Processing package: alpha\n"), result
    assert result.out_lines[-1] == "True", result
    assert "alpha" in index.names()


# --- the environment path handed to python3 --------------------------------

UNSAFE_NAMES = ["-x", "--help", "my project", "it's \"quoted\"", "a;b", "$(touch pwned)",
                "line\nbreak", "`touch pwned`", "a && touch pwned"]


@pytest.mark.parametrize("name", UNSAFE_NAMES)
def test_project_path_reaches_python3_as_one_location_argument(run, workdir, fake_python3, name):
    fake = fake_python3("create")
    result = run(f"""
        import tarnwick_core
        tarnwick_core.TW_Wrapper().create_project({name!r})
    """, stdin="4\n", env=fake.env)
    assert result.returncode == 0, result
    assert result.out.startswith(NOT_FOUND), result
    assert result.out.endswith(f"Project {name} created successfully!\n"), result
    assert fake.runs() == [["-m", "venv", "--", name + "/.venv"]]
    assert sorted(p.name for p in workdir.iterdir()) == sorted(
        [name, name + ".ipynb", name + ".py", ".gitignore", "README.md"])
    assert [p.name for p in (workdir / name).iterdir()] == [".venv"]
    assert (workdir / name / ".venv/lib/python3.11/site-packages").is_dir()


def test_real_python3_creates_a_usable_environment_at_an_awkward_path(run, workdir):
    # Starts with "-", holds blanks, ";" and "$(...)": one real venv run.
    name = "-x my env; $(touch pwned)"
    result = run(f"""
        import tarnwick_core
        tarnwick_core.TW_Wrapper().create_project({name!r})
    """, stdin="4\n", timeout=300)
    assert result.returncode == 0, result
    assert result.out.startswith(NOT_FOUND), result
    assert result.out_lines[-1] == f"Project {name} created successfully!", result
    assert result.err == "", result
    env = workdir / name / ".venv"
    assert sorted(p.name for p in workdir.iterdir()) == sorted(
        [name, name + ".ipynb", name + ".py", ".gitignore", "README.md"])
    prefix = subprocess.run([str(env / "bin" / "python"), "-c", "import sys; print(sys.prefix)"],
                            capture_output=True, text=True, check=True).stdout.strip()
    assert prefix == str(env)
    assert list(env.glob("lib/python*/site-packages"))
