"""Shared test support: the fake index, scenario runs in subprocesses.

Every scenario runs the module in a child interpreter (`sys.executable -c`)
with its own working directory, because a call holds the interpreter lock for
its whole run, may read standard input and may end the process. The module
writes through the C++ streams straight to file descriptors 1 and 2, so the
children's output is captured through pipes and checked exactly.
"""

import json
import os
import shlex
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
FAKE_INDEX = HERE / "fake_index.py"

# A run started as a background job of a shell without job control has
# SIGINT ignored, and an ignored signal stays ignored in every child it
# starts: the Ctrl-C tests would then interrupt nothing. A handled signal is
# reset to its default in a child, so the children see Ctrl-C as usual.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


class FakeIndex:
    """The fake package index process and its routes table."""

    def __init__(self, folder: Path, delay_ms: float = 0):
        self.folder = folder
        self.routes_file = folder / "routes.json"
        self.log_file = folder / "requests.log"
        self.routes = {}
        self._save()
        args = [sys.executable, str(FAKE_INDEX), str(self.routes_file), str(self.log_file)]
        if delay_ms:
            args += ["--delay-ms", str(delay_ms)]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def _save(self):
        temp = self.routes_file.with_suffix(".tmp")
        temp.write_text(json.dumps(self.routes))
        temp.replace(self.routes_file)

    def route(self, path, reply):
        """Serve `reply` (see fake_index.py) at `path`."""
        self.routes[path] = reply
        self._save()

    def package(self, name, version="1.0.0", requires=None, **info):
        """Serve a metadata document for `name` with `info` -> `version` and
        `info` -> `requires_dist` (None is served as JSON null)."""
        document = {"info": {"name": name, "version": version, "requires_dist": requires, **info},
                    "releases": {version: []}}
        self.route(f"/pypi/{name}/json", {"json": document})

    def document(self, name, document, **reply):
        self.route(f"/pypi/{name}/json", {"json": document, **reply})

    def requests(self):
        text = self.log_file.read_text() if self.log_file.exists() else ""
        return [json.loads(line) for line in text.splitlines() if line]

    def paths(self):
        return [entry["path"] for entry in self.requests()]

    def names(self):
        """The package names requested, in order."""
        return [p[len("/pypi/"):-len("/json")] for p in self.paths()
                if p.startswith("/pypi/") and p.endswith("/json")]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def index(tmp_path):
    folder = tmp_path / "index"
    folder.mkdir()
    server = FakeIndex(folder)
    yield server
    server.stop()


class Result:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.out_bytes = completed.stdout
        self.err_bytes = completed.stderr
        self.out = completed.stdout.decode("utf-8", "surrogateescape")
        self.err = completed.stderr.decode("utf-8", "surrogateescape")

    @property
    def out_lines(self):
        return self.out.splitlines()

    @property
    def err_lines(self):
        return self.err.splitlines()

    def __repr__(self):
        return f"Result(rc={self.returncode}, out={self.out!r}, err={self.err!r})"


def run_python(code, cwd, stdin=b"", env=None, timeout=120):
    """Runs `code` in a child interpreter in `cwd`; standard input is
    `stdin` (bytes, or None to inherit nothing but an empty pipe)."""
    if isinstance(stdin, str):
        stdin = stdin.encode()
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd, input=stdin if stdin is not None else b"", env=env,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return Result(completed)


@pytest.fixture
def workdir(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.fixture
def base_env(tmp_path):
    """The child environment: the index address points nowhere unless a
    test asks for the fake index, so no test ever reaches a real one."""
    env = dict(os.environ)
    env["TARNWICK_INDEX_URL"] = "http://127.0.0.1:9"
    env["TARNWICK_HTTP_TIMEOUT"] = "5"
    env.pop("PYTHONSTARTUP", None)
    return env


@pytest.fixture
def run(workdir, base_env, request):
    """run(code, stdin=b"", env=None, cwd=None) -> Result. Uses the fake
    index when the test also requests the `index` fixture."""
    def runner(code, stdin=b"", env=None, cwd=None, timeout=120):
        child_env = dict(base_env)
        if "index" in request.fixturenames:
            child_env["TARNWICK_INDEX_URL"] = request.getfixturevalue("index").url
        if env:
            child_env.update(env)
        return run_python(code, cwd or workdir, stdin=stdin, env=child_env, timeout=timeout)
    return runner


LOCK_HEADER = {"generated": "Sun Sep 16 01:03:52 1973",
               "metadata": {"platform": "windows", "python_version": "", "tarnwick_version": "1.0.0"}}


def lock_entry(name, version="1.0.0", dependencies=(), source="pypi",
               date="Sun Sep 16 01:03:52 1973"):
    """One package entry as the lock file holds it."""
    return {"name": name, "version": version, "source": source, "install_date": date,
            "dependencies": list(dependencies)}


def lock_text(packages, newline="\n"):
    """A lock file's text in its own form: indentation 4, keys sorted,
    UTF-8 unescaped, no final line end."""
    text = json.dumps({**LOCK_HEADER, "packages": packages}, indent=4, ensure_ascii=False,
                      sort_keys=True)
    return text.replace("\n", newline)


TIME_TEXT = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d \d{4}"


FAKE_PYTHON3_HELPER = '''\
import json, os, signal, sys
mode, trace = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
with open(trace, "a", encoding="utf-8", errors="surrogateescape") as log:
    log.write(json.dumps(args) + "\\n")
if mode == "create":
    os.makedirs(os.path.join(args[-1], "lib", "python3.11", "site-packages"))
elif mode == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
elif mode != "nothing":
    sys.exit(int(mode))
'''


class FakePython3:
    """A `python3` placed first on the child's PATH. Every run appends its
    argument vector (without the program name) to a trace file."""

    def __init__(self, folder: Path, mode):
        self.bin = folder / "bin"
        self.bin.mkdir(parents=True)
        self.trace = folder / "runs.jsonl"
        helper = folder / "fake_python3.py"
        helper.write_text(FAKE_PYTHON3_HELPER)
        script = self.bin / "python3"
        script.write_text("#!/bin/sh\nexec {} {} {} {} \"$@\"\n".format(
            shlex.quote(sys.executable), shlex.quote(str(helper)),
            shlex.quote(str(mode)), shlex.quote(str(self.trace))))
        script.chmod(0o755)
        self.env = {"PATH": str(self.bin) + os.pathsep + os.environ.get("PATH", "")}

    def runs(self):
        """The argument vectors of all runs so far, in order."""
        if not self.trace.exists():
            return []
        text = self.trace.read_text(encoding="utf-8", errors="surrogateescape")
        return [json.loads(line) for line in text.splitlines()]


@pytest.fixture
def fake_python3(tmp_path):
    """fake_python3(mode="create") -> FakePython3; pass its `env` to `run`.
    Modes: "create" makes <last argument>/lib/python3.11/site-packages and
    exits 0, "nothing" exits 0 and creates nothing, "kill" ends itself with
    SIGKILL, a number exits with that status. The child interpreter itself is
    started by absolute path, so only programs it looks up on PATH see this."""
    made = []

    def make(mode="create"):
        fake = FakePython3(tmp_path / f"fake_python3_{len(made)}", mode)
        made.append(fake)
        return fake
    return make


@pytest.fixture(scope="module")
def template_venv(tmp_path_factory):
    """One real virtual environment per test module (creating one takes
    seconds), for tests to copy."""
    venv = tmp_path_factory.mktemp("template") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    return venv


def venv_python(venv):
    return str(Path(venv) / "bin" / "python")
