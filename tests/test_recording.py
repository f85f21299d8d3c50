"""Recording packages in the lock file: damaged lock files, the regeneration
dialogue, files and folders the user may not write, and several processes
recording into one lock file at once."""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from conftest import TIME_TEXT, Result, lock_entry, lock_text

INSTALL = """
    import tarnwick_core
    print(tarnwick_core.TW_Wrapper().install_packages({names!r}))
"""

NEW = "tarn.wick file not found, generating a new one"
FOUND = "tarn.wick file found, updating file"
NO_PACKAGES = "No packages installed in tarn.wick file."
ALREADY = "Package already installed"
READ_ERROR = "Error reading tarn.wick file"
CANNOT_OPEN = "Failed to open tarn.wick file for writing: ./tarn.wick"
# The JSON library's own texts (nlohmann json 3.11.2, as installed from Debian).
EMPTY_INPUT = ("[json.exception.parse_error.101] parse error at line 1, column 1: "
               "syntax error while parsing value - unexpected end of input; "
               "expected '[', '{', or a literal")
NOT_JSON = ("[json.exception.parse_error.101] parse error at line 1, column 2: "
            "syntax error while parsing value - invalid literal; last read: 'no'")
INDEX_ERROR_ON_STRING = ("[json.exception.type_error.305] cannot use operator[] "
                         "with a string argument with string")

OLD_LOCK = {
    "generated": "Sun Sep 16 01:03:52 1973",
    "metadata": {"platform": "windows", "python_version": "", "tarnwick_version": "1.0.0"},
    "packages": [{"dependencies": [], "install_date": "Sun Sep 16 01:03:52 1973",
                  "name": "old", "source": "pypi", "version": "0.1"}],
}
OLD_TEXT = json.dumps(OLD_LOCK, indent=4, sort_keys=True)


def install(run, names, **kw):
    return run(INSTALL.format(names=list(names)), **kw)


def check_alpha_entry(entry, version="1.0.0", dependencies=()):
    assert re.fullmatch(TIME_TEXT, entry["install_date"]), entry
    assert {k: v for k, v in entry.items() if k != "install_date"} == {
        "name": "alpha", "version": version, "source": "pypi",
        "dependencies": list(dependencies)}


# Each row: the lock file's text before the run, the lines printed after
# "Processing package: alpha", the standard error lines, the index requests
# made, and the "packages" afterwards (None: the file is left byte for byte as
# it was, and the package counts as not installed).
BAD_LOCK_FILES = {
    "empty": ("", [FOUND], [READ_ERROR, "Error parsing JSON" + EMPTY_INPUT], 3, None),
    "empty-object": ("{}", [FOUND, NO_PACKAGES], [], 3, None),
    "top-level-array": ("[]", [FOUND, NO_PACKAGES], [], 3, None),
    "not-json": ("not json", [FOUND],
                 ["Error reading json object: " + NOT_JSON, "Error parsing JSON" + NOT_JSON], 3, None),
    "packages-object": ('{"packages": {"k": {"name": "beta"}}}', [FOUND],
                        ["Error parsing JSON[json.exception.type_error.308] "
                         "cannot use push_back() with object"], 5, None),
    "packages-string": ('{"packages": "alpha"}', [FOUND],
                        ["Error reading json object: " + INDEX_ERROR_ON_STRING,
                         "Error parsing JSON[json.exception.type_error.308] "
                         "cannot use push_back() with string"], 5, None),
    "packages-null": ('{"extra": [1], "generated": "kept", "packages": null}', [FOUND], [], 5,
                      ["alpha"]),
    "entry-not-an-object": ('{"packages": ["alpha"]}', [FOUND],
                            ["Error reading json object: " + INDEX_ERROR_ON_STRING], 5,
                            ["alpha", "alpha"]),
}


@pytest.mark.parametrize("text, lines, err, requests, after", BAD_LOCK_FILES.values(),
                         ids=BAD_LOCK_FILES)
def test_damaged_lock_file(run, index, workdir, text, lines, err, requests, after):
    index.package("alpha")
    path = workdir / "tarn.wick"
    path.write_text(text)
    result = install(run, ["alpha"])
    if after is None:
        assert result.out_lines == ["Processing package: alpha", *lines, "False"], result
        assert result.err_lines == err + ["Package not installed: alpha"]
        assert index.names() == ["alpha"] * requests
        assert path.read_text() == text
        return
    assert result.out_lines == [
        "Processing package: alpha", *lines, "Successfully installed alpha", "True"], result
    assert result.err_lines == err
    assert index.names() == ["alpha"] * requests
    document, before = json.loads(path.read_text()), json.loads(text)
    *kept, entry = document.pop("packages")
    check_alpha_entry(entry)
    assert kept == (before.pop("packages") or [])
    assert document == before  # every other member stays as it was


# The 4th and 5th requests of a requested name are the lookups that fill its
# record; a failure there must record nothing.
FAILED_RECORD_LOOKUPS = {
    "version-503": ([{"html": "<html>busy</html>", "status": 503}, "ok"],
                    "error parsing json: [json.exception.parse_error.101] parse error at line 1, "
                    "column 1: syntax error while parsing value - invalid literal; last read: '<'"),
    "dependencies-503": (["ok", {"html": "<html>busy</html>", "status": 503}],
                         "Error parsing dependencies for alpha: [json.exception.parse_error.101] "
                         "parse error at line 1, column 1: syntax error while parsing value - "
                         "invalid literal; last read: '<'"),
    "dependencies-missing": (["ok", {"json": {"info": {"version": "1.0.0"}}}],
                             "Error finding package version"),
}


@pytest.mark.parametrize("replies, message", FAILED_RECORD_LOOKUPS.values(), ids=FAILED_RECORD_LOOKUPS)
def test_failed_record_lookup_records_nothing_and_a_retry_repairs(run, index, workdir, replies, message):
    ok = {"json": {"info": {"name": "alpha", "version": "1.0.0", "requires_dist": None}}}
    index.route("/pypi/alpha/json", {"sequence": [ok] * 3 + [ok if r == "ok" else r for r in replies] + [ok]})
    (workdir / "tarn.wick").write_text(OLD_TEXT)
    result = install(run, ["alpha"])
    assert result.out_lines == ["Processing package: alpha", FOUND, "False"], result
    assert result.err_lines == [message, "Package not installed: alpha"]
    assert (workdir / "tarn.wick").read_text() == OLD_TEXT
    # Nothing passes for installed: the next run records alpha for real.
    result = install(run, ["alpha"])
    assert result.out_lines[-2:] == ["Successfully installed alpha", "True"], result
    *_, entry = json.loads((workdir / "tarn.wick").read_text())["packages"]
    check_alpha_entry(entry)


def test_entry_left_without_a_version_is_repaired_in_place(run, index, workdir):
    index.package("alpha")
    broken = [lock_entry("alpha", version=""), lock_entry("old", "0.1")]
    (workdir / "tarn.wick").write_text(lock_text(broken))
    result = install(run, ["alpha"])
    assert result.out_lines[-2:] == ["Successfully installed alpha", "True"], result
    entries = json.loads((workdir / "tarn.wick").read_text())["packages"]
    assert [e["name"] for e in entries] == ["alpha", "old"]
    check_alpha_entry(entries[0])
    # Recorded now: a second run finds it.
    assert install(run, ["alpha"]).out_lines[-3:] == [ALREADY, "Successfully installed alpha", "True"]


GARBAGE = '{"packages": ['


def serve_alpha_spoiling_lock_file(index, workdir, text=GARBAGE):
    """alpha's document; the first lookup made while recording (the 4th
    request) overwrites tarn.wick with `text`, after add_to_lock_file has
    read it and before record_package does."""
    document = {"json": {"info": {"name": "alpha", "version": "1.0.0", "requires_dist": None}}}
    spoil = {**document, "write_file": {"path": str(workdir / "tarn.wick"), "text": text}}
    index.route("/pypi/alpha/json", {"sequence": [document] * 3 + [spoil, document]})


PROMPT = ("Error reading JSON in tarn.wick:[json.exception.parse_error.101] parse error at "
          "line 1, column 15: syntax error while parsing value - unexpected end of input; "
          "expected '[', '{', or a literal\nRegenerate? y/n: ")

# Answer on standard input -> whether the lock file is regenerated.
ANSWERS = {
    "y": ("y\n", True),
    "y-after-blank-lines": ("\n \n\t y and more\n", True),
    "n": ("n\n", False),
    "upper-Y": ("Y\n", False),
    "yes": ("yes\n", False),
    "end-of-input": ("", False),
}


@pytest.mark.parametrize("answer, regenerate", ANSWERS.values(), ids=ANSWERS)
def test_regeneration_dialogue(run, index, workdir, answer, regenerate):
    path = workdir / "tarn.wick"
    path.write_text(OLD_TEXT)
    serve_alpha_spoiling_lock_file(index, workdir)
    result = install(run, ["alpha"], stdin=answer)
    # The prompt has no line end: what follows stands on the same line.
    assert result.err == PROMPT + ("" if regenerate else "Package not installed: alpha\n"), result
    if regenerate:
        assert result.out_lines == [
            "Processing package: alpha", FOUND, "Successfully installed alpha", "True"], result
        document = json.loads(path.read_text())
        [entry] = document.pop("packages")  # the old entries are gone
        check_alpha_entry(entry)
        assert re.fullmatch(TIME_TEXT, document.pop("generated"))
        assert document == {"metadata": OLD_LOCK["metadata"]}
    else:
        assert result.out_lines == ["Processing package: alpha", FOUND, "False"], result
        assert path.read_text() == GARBAGE
    assert index.names() == ["alpha"] * 5


def test_lock_file_emptied_while_looking_up(run, index, workdir):
    (workdir / "tarn.wick").write_text(OLD_TEXT)
    serve_alpha_spoiling_lock_file(index, workdir, text="")
    result = install(run, ["alpha"], stdin="y\n")
    assert result.out_lines == ["Processing package: alpha", FOUND, "False"], result
    assert result.err_lines == [READ_ERROR, "Package not installed: alpha"]
    assert (workdir / "tarn.wick").read_text() == ""


def test_other_process_records_while_dialogue_waits(run, index, workdir, base_env):
    """Waiting for the user's answer holds no lock: a second process records
    its package meanwhile and keeps it when the first one declines."""
    path = workdir / "tarn.wick"
    path.write_text(OLD_TEXT)
    serve_alpha_spoiling_lock_file(index, workdir)
    index.package("beta")
    env = {**base_env, "TARNWICK_INDEX_URL": index.url}
    waiting = subprocess.Popen(
        [sys.executable, "-c", "import tarnwick_core\n"
         "print(tarnwick_core.TW_Wrapper().install_packages(['alpha']))"],
        cwd=workdir, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    try:
        prompt = b""
        while not prompt.endswith(b"Regenerate? y/n: "):
            chunk = os.read(waiting.stderr.fileno(), 4096)
            assert chunk, prompt
            prompt += chunk
        # The user repairs the file by hand (in place) and records beta.
        with open(path, "r+") as repaired:
            repaired.write(OLD_TEXT)
            repaired.truncate()
        result = install(run, ["beta"], timeout=30)
        assert result.out_lines[-2:] == ["Successfully installed beta", "True"], result
        out, err = waiting.communicate(b"n\n", timeout=30)
    finally:
        if waiting.poll() is None:
            waiting.kill()
            waiting.wait()
    assert out.decode().splitlines()[-1] == "False"
    assert err == b"Package not installed: alpha\n"
    assert [e["name"] for e in json.loads(path.read_text())["packages"]] == ["old", "beta"]


# ----- the user may not write: privileges dropped in the child -------------

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def nobody_env(module, **extra):
    """A small environment for the unprivileged child; a sanitizer runtime
    preloaded into this run is passed on, or the module could not load."""
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": str(module), **extra}
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


@pytest.fixture(scope="session")
def as_nobody():
    """(interpreter, module folder) that the unprivileged user can run and
    import; the test session's own interpreter may live in a private home."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to drop privileges")
    module = Path(importlib.util.find_spec("tarnwick_core").origin).parent
    version = "%d.%d" % sys.version_info[:2]
    candidates = [sys.executable, os.path.realpath(sys.executable),
                  f"/usr/bin/python{version}", f"/usr/local/bin/python{version}"]
    for python in candidates:
        probe = subprocess.run(
            NOBODY + [python, "-c", "import sys, tarnwick_core; print('%d.%d' % sys.version_info[:2])"],
            env=nobody_env(module),
            cwd="/", capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == version:
            return python, module
    pytest.skip(f"no Python {version} that user 65534 can run with the module")


@pytest.fixture
def open_folder():
    """A working folder outside the private pytest tree, reachable by user
    65534; the test sets its owner and mode."""
    base = Path(tempfile.mkdtemp(prefix="tarnwick-test-"))
    base.chmod(0o755)
    work = base / "work"
    work.mkdir()
    yield work
    shutil.rmtree(base)


def run_as_nobody(as_nobody, index, cwd, code, merge=False):
    """The run's Result, or with `merge` the lines of both streams together
    in the order they were written."""
    python, module = as_nobody
    env = nobody_env(module, TARNWICK_INDEX_URL=index.url)
    completed = subprocess.run(
        NOBODY + [python, "-c", code], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merge else subprocess.PIPE,
        timeout=60)
    return completed.stdout.decode().splitlines() if merge else Result(completed)


def unwritable_folder(work):
    work.chmod(0o755)  # owned by root


def unreadable_lock_file(mode):
    def setup(work):
        os.chown(work, 65534, 65534)  # the folder itself is writable
        (work / "tarn.wick").write_text(OLD_TEXT)
        (work / "tarn.wick").chmod(mode)
    return setup


def read_only_lock_file(work):
    os.chown(work, 65534, 65534)
    (work / "tarn.wick").write_text(OLD_TEXT)
    (work / "tarn.wick").chmod(0o444)


GENERATION_FAILS_OUT = ["Processing package: alpha", NEW, "Error generating new tarn.wick file", "False"]
GENERATION_FAILS_ERR = [CANNOT_OPEN, READ_ERROR, "Error parsing JSON" + EMPTY_INPUT,
                        "Package not installed: alpha"]

# Each row: folder setup, standard output, standard error, and the merged
# sequence of both streams where the order across them matters.
NOT_WRITABLE = {
    "unwritable-folder": (unwritable_folder, GENERATION_FAILS_OUT, GENERATION_FAILS_ERR,
                          ["Processing package: alpha", NEW, CANNOT_OPEN,
                           "Error generating new tarn.wick file", READ_ERROR,
                           "Error parsing JSON" + EMPTY_INPUT,
                           "Package not installed: alpha", "False"]),
    # An existing file that cannot be read is never replaced by a fresh one.
    "unreadable-lock-file": (unreadable_lock_file(0o000), GENERATION_FAILS_OUT,
                             GENERATION_FAILS_ERR, None),
    "write-only-lock-file": (unreadable_lock_file(0o222), GENERATION_FAILS_OUT,
                             GENERATION_FAILS_ERR, None),
    # A failed write keeps the old file and the package counts as not installed.
    "read-only-lock-file": (read_only_lock_file, ["Processing package: alpha", FOUND, "False"],
                            [CANNOT_OPEN, "Package not installed: alpha"], None),
}


@pytest.mark.parametrize("setup, out, err, merged", NOT_WRITABLE.values(), ids=NOT_WRITABLE)
def test_lock_file_not_writable(as_nobody, index, open_folder, setup, out, err, merged):
    index.package("alpha")
    setup(open_folder)
    lock = open_folder / "tarn.wick"
    before = (lock.read_bytes(), lock.stat().st_mode, lock.stat().st_ino) if lock.exists() else None
    code = textwrap.dedent(INSTALL.format(names=["alpha"]))
    result = run_as_nobody(as_nobody, index, open_folder, code)
    assert (result.out_lines, result.err_lines) == (out, err), result
    if merged:
        assert run_as_nobody(as_nobody, index, open_folder, code, merge=True) == merged
    after = (lock.read_bytes(), lock.stat().st_mode, lock.stat().st_ino) if lock.exists() else None
    assert after == before
    assert sorted(p.name for p in open_folder.iterdir()) == (["tarn.wick"] if before else [])


# ----- several processes recording at once ----------------------------------

BARRIER = """
    import os, sys, time
    open("ready-" + sys.argv[1], "w").close()
    while not os.path.exists("go"):
        time.sleep(0.001)
    import tarnwick_core
    print(tarnwick_core.TW_Wrapper().install_packages([sys.argv[1]]))
"""


def test_simultaneous_installs_all_recorded(index, workdir, base_env):
    names = ["alpha", "beta", "gamma", "delta"]
    for name in names:
        # A delay on every lookup lines the four processes' writes up together.
        index.document(name, {"info": {"version": "1.0", "requires_dist": None}}, delay_ms=40)
    env = {**base_env, "TARNWICK_INDEX_URL": index.url}
    for turn in range(4):
        folder = workdir / f"round{turn}"
        folder.mkdir()
        if turn % 2:  # the other rounds also race to create the lock file
            (folder / "tarn.wick").write_text(OLD_TEXT)
        children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(BARRIER), name],
                                     cwd=folder, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for name in names]
        deadline = time.time() + 30
        while len(list(folder.glob("ready-*"))) < len(names) and time.time() < deadline:
            time.sleep(0.005)
        (folder / "go").touch()
        outputs = [child.communicate(timeout=60) for child in children]
        for name, (out, err) in zip(names, outputs):
            assert out.splitlines()[-2:] == [f"Successfully installed {name}", "True"], (out, err)
            assert err == ""
        recorded = [e["name"] for e in json.loads((folder / "tarn.wick").read_text())["packages"]]
        expected = (["old"] if turn % 2 else []) + names
        assert sorted(recorded) == sorted(expected), f"round {turn}: {recorded}"


RACE = """
    import os, sys, time
    names = sys.argv[2:]
    open("ready-" + sys.argv[1], "w").close()
    while not os.path.exists("go"):
        time.sleep(0.001)
    import tarnwick_core
    print(tarnwick_core.TW_Wrapper().install_packages(names))
"""


def test_processes_recording_the_same_names_record_each_once(index, workdir, base_env):
    names = [f"pkg{n:02d}" for n in range(12)]
    for name in names:
        index.document(name, {"info": {"version": "1.0", "requires_dist": None}})
    (workdir / "tarn.wick").write_text(OLD_TEXT)
    env = {**base_env, "TARNWICK_INDEX_URL": index.url}
    children = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(RACE), str(n), *names],
                                 cwd=workdir, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for n in range(3)]
    deadline = time.time() + 30
    while len(list(workdir.glob("ready-*"))) < len(children) and time.time() < deadline:
        time.sleep(0.005)
    (workdir / "go").touch()
    for child in children:
        out, err = child.communicate(timeout=120)
        assert (out.splitlines()[-1], err) == ("True", ""), (out, err)
    recorded = [e["name"] for e in json.loads((workdir / "tarn.wick").read_text())["packages"]]
    assert sorted(recorded) == sorted(["old"] + names)
