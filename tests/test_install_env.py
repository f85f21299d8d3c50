"""`tarnwick install` and `tarnwick new` end to end: a project locked against
the fake index, serving wheels the tests build, and installed into a real
virtual environment, which must then work, pass `pip check` and hold
exactly the locked versions."""

import csv
import hashlib
import json
import os
import pty
import random
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest

from served_wheels import ServedWheels
from conftest import venv_python

# The last line of an install: installed, removed, already in place.
SUMMARY = re.compile(r"Installed (\d+) packages?(?:, removed (\d+))? in \d+\.\d+ s(?: \((\d+) already in place\))?")




def pip(venv, *args):
    return subprocess.run([venv_python(venv), "-m", "pip", "--disable-pip-version-check", *args],
                          capture_output=True, text=True)


def pip_list(venv):
    listed = json.loads(pip(venv, "list", "--format", "json").stdout)
    return {entry["name"].lower(): entry["version"] for entry in listed}


@pytest.fixture(scope="module")
def created_with(template_venv):
    """What the fresh environment holds before anything is installed."""
    return pip_list(template_venv)


def platform_tag():
    """This interpreter's most specific wheel tag."""
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    return f"cp{version}-cp{version}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")


class Project:
    """A project folder with its own copy of the template environment in
    .venv, and the `tarnwick` command run in it against the fake index."""

    def __init__(self, folder: Path, template_venv, env):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.env = env
        self.venv = self.copy_venv(".venv", template_venv)

    def copy_venv(self, name, template_venv):
        venv = self.folder / name
        shutil.copytree(template_venv, venv, symlinks=True)
        return venv

    def requires(self, *requirements):
        lines = "".join(f'    "{r}",\n' for r in requirements)
        (self.folder / "pyproject.toml").write_text(
            f'[project]\nname = "proj"\nversion = "0.1"\ndependencies = [\n{lines}]\n')

    def popen(self, *args, env=None):
        return subprocess.Popen([sys.executable, "-m", "tarnwick", *args], cwd=self.folder, env=env or self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def tarnwick(self, *args, timeout=180):
        return subprocess.run([sys.executable, "-m", "tarnwick", *args], cwd=self.folder, env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def install(self, *args):
        result = self.tarnwick("install", *args)
        assert result.returncode == 0, result.stderr
        return result

    def run(self, *args, venv=None):
        return subprocess.run([venv_python(venv or self.venv), *args], capture_output=True, text=True)

    def site_packages(self, venv=None):
        return Path(self.run("-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])",
                             venv=venv).stdout.strip())


@pytest.fixture
def cache_dir(tmp_path):
    return tmp_path / "cache"


@pytest.fixture
def tool_env(base_env, index, cache_dir):
    return {**base_env, "TARNWICK_INDEX_URL": index.url, "TARNWICK_CACHE_DIR": str(cache_dir)}


@pytest.fixture
def project(tmp_path, template_venv, tool_env):
    return Project(tmp_path / "proj", template_venv, tool_env)


@pytest.fixture
def served(index, tmp_path):
    return ServedWheels(index, tmp_path / "served")


def record_paths(dist_info: Path):
    with open(dist_info / "RECORD", newline="") as record:
        return [(dist_info.parent / row[0]).resolve() for row in csv.reader(record) if row]


def assert_consistent(venv, site, expected):
    """pip agrees the environment is whole and holds exactly `expected`
    (name -> version), and every file each RECORD lists is there."""
    check = pip(venv, "check")
    assert check.returncode == 0, check.stdout + check.stderr
    assert pip_list(venv) == expected
    for dist_info in site.glob("*.dist-info"):
        missing = [str(path) for path in record_paths(dist_info) if not path.exists()]
        assert not missing, (dist_info.name, missing)


def lock_versions(project):
    text = (project.folder / "pylock.toml").read_text()
    return dict(re.findall(r'(?m)^name = "([^"]+)"\nversion = "([^"]+)"', text))


APP_ENTRY_POINTS = """\
    [console_scripts]
    app-hello = app.cli:main
    """


def serve_app(served):
    """app (pure, with scripts, an entry point and a .pth file) needs helper
    (two versions) and native (platform wheels for this interpreter and for
    another platform)."""
    served.wheel("app", "1.0", {
        "app/__init__.py": "",
        "app/cli.py": "import sys, helper\ndef main():\n    print('hello', helper.VERSION, sys.argv[1:])\n",
        "app-1.0.data/scripts/app-tool": "#!python\nimport native\nprint('tool', native.WHERE)\n",
        "app.pth": "app_extra\n",
        "app_extra/extramod.py": "ANSWER = 42\n",
    }, requires=["helper>=1", "native"], entry_points=APP_ENTRY_POINTS, executable={"app-1.0.data/scripts/app-tool"})
    served.wheel("helper", "1.0")
    served.wheel("helper", "2.0")
    served.wheel("native", "1.0", {"native/__init__.py": "WHERE = 'here'\n"}, tag=platform_tag())
    served.wheel("native", "1.0", {"native/__init__.py": "WHERE = 'elsewhere'\n"}, tag="cp311-cp311-win_amd64")


def test_locked_project_installs_a_working_environment(project, served, created_with):
    serve_app(served)
    project.requires("app")
    result = project.install()
    assert result.stdout == ""
    summary = SUMMARY.fullmatch(result.stderr.splitlines()[-1])
    assert summary and summary.group(1) == "3", result.stderr

    locked = {"app": "1.0", "helper": "2.0", "native": "1.0"}
    assert lock_versions(project) == locked
    site = project.site_packages()
    assert_consistent(project.venv, site, {**created_with, **locked})
    probe = project.run("-c", "import app, helper, native, extramod; print(helper.VERSION, native.WHERE, extramod.ANSWER)")
    assert probe.stdout == "2.0 here 42\n", probe.stderr
    scripts = project.venv / "bin"
    hello = subprocess.run([str(scripts / "app-hello"), "x"], capture_output=True, text=True)
    assert hello.stdout == "hello 2.0 ['x']\n", hello.stderr
    tool = subprocess.run([str(scripts / "app-tool")], capture_output=True, text=True)
    assert tool.stdout == "tool here\n", tool.stderr
    assert (site / "app-1.0.dist-info" / "INSTALLER").read_text() == "tarnwick\n"

    # Installed and locked already: nothing to do, nothing fetched.
    requests = len(served.index.requests())
    again = project.install()
    assert SUMMARY.fullmatch(again.stderr.splitlines()[-1]).group(1) == "0", again.stderr
    assert served.index.requests()[requests:] == []


def test_upgrade_and_removal_leave_exactly_the_locked_set(project, served, created_with):
    served.wheel("alpha", "1.0", {"alpha/__init__.py": "", "alpha/old_only.py": ""})
    served.wheel("beta", "1.0", requires=["gamma"])
    served.wheel("gamma", "1.0")
    project.requires("alpha", "beta")
    project.install()
    site = project.site_packages()
    first = {**created_with, "alpha": "1.0", "beta": "1.0", "gamma": "1.0"}
    assert_consistent(project.venv, site, first)

    # A newer version on the index changes nothing until asked for.
    served.wheel("alpha", "2.0")
    project.install()
    assert pip_list(project.venv) == first
    quiet = project.install("--upgrade", "--quiet")
    assert (quiet.stdout, quiet.stderr) == ("", "")
    assert_consistent(project.venv, site, {**first, "alpha": "2.0"})
    assert not (site / "alpha" / "old_only.py").exists()

    # beta dropped from the requirements: it and its dependency go; what the
    # environment was created with stays.
    project.requires("alpha")
    project.install()
    assert_consistent(project.venv, site, {**created_with, "alpha": "2.0"})
    assert not list(site.glob("beta*")) and not list(site.glob("gamma*"))


def evil_wheel(kind, tmp_path):
    escape = str(tmp_path / "escaped.py")
    return {
        "dotdot": dict(unlisted=[("bad/../../escaped.py", b"x")]),
        "absolute": dict(unlisted=[(escape, b"x")]),
        "outside-link": dict(symlinks={"bad/link": "../../../escaped.py"}),
    }[kind]


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("kind, message", [
    ("hash", r"bad 1\.0: Hash mismatch for bad-1\.0-py3-none-any\.whl"),
    ("dotdot", r"bad 1\.0: .*unsafe member 'bad/\.\./\.\./escaped\.py'"),
    ("absolute", r"bad 1\.0: .*unsafe member '/.*escaped\.py': an absolute path"),
    ("outside-link", r"bad 1\.0: .*link member 'bad/link' points outside the wheel"),
])
def test_a_bad_wheel_fails_its_package_only(project, served, created_with, tmp_path, kind, message):
    served.wheel("good", "1.0")
    if kind == "hash":
        served.wheel("bad", "1.0", sha256="0" * 64)
    else:
        served.wheel("bad", "1.0", {"bad/__init__.py": ""}, **evil_wheel(kind, tmp_path))
    project.requires("good", "bad")
    result = project.tarnwick("install")
    assert result.returncode == 1, result
    errors = [line for line in result.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and re.match("error: " + message, errors[0]), result.stderr
    site = project.site_packages()
    assert pip_list(project.venv) == {**created_with, "good": "1.0"}
    assert not list(site.glob("bad*"))
    assert not list(tmp_path.rglob("escaped.py"))


def test_sdist_only_package_is_built_by_the_environment_and_installed(project, served, created_with):
    served.sdist("fromsource", "1.0", "WHO = 'built'\n", requires=["helper"])
    served.wheel("helper", "1.0")
    project.requires("fromsource")
    result = project.install()
    assert "Building fromsource 1.0 from its source distribution" in result.stderr.splitlines()
    assert_consistent(project.venv, project.site_packages(), {**created_with, "fromsource": "1.0", "helper": "1.0"})
    assert project.run("-c", "import fromsource; print(fromsource.WHO)").stdout == "built\n"


def cache_snapshot(cache):
    """Every path under the cache with its inode, and a file's change time."""
    return {str(path.relative_to(cache)): (path.lstat().st_ino, None if path.is_dir() else path.lstat().st_mtime_ns)
            for path in cache.rglob("*")}


def test_second_environment_links_from_the_cache_and_no_cache_copies(project, served, template_venv, cache_dir):
    wheel = served.wheel("shared", "1.0", {"shared/__init__.py": "", "shared/big.py": "X = 1\n" * 1000})
    project.requires("shared")
    assert re.search(r"(?m)^Downloaded 1 file \(\d+ KiB\)$", project.install().stderr)
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    cached = cache_dir / "wheels-v1" / digest / "shared" / "big.py"
    assert cached.is_file()
    # The wheel went from memory into its unpacked entry; the archive itself
    # is not kept, and the entry alone serves the next environment.
    assert not list(cache_dir.rglob("*.whl"))

    second = project.copy_venv("second", template_venv)
    from_cache = project.install("--venv", str(second))
    assert "Downloaded" not in from_cache.stderr and " + shared 1.0" in from_cache.stderr.splitlines()
    linked = project.site_packages(second) / "shared" / "big.py"
    assert linked.stat().st_ino == cached.stat().st_ino

    before = cache_snapshot(cache_dir)
    third = project.copy_venv("third", template_venv)
    project.install("--venv", str(third), "--no-cache")
    copied = project.site_packages(third) / "shared" / "big.py"
    assert copied.read_bytes() == cached.read_bytes()
    assert copied.stat().st_ino != cached.stat().st_ino and copied.stat().st_nlink == 1
    assert cache_snapshot(cache_dir) == before


def test_an_environment_like_a_described_one_is_not_asked_again(project, served, template_venv, cache_dir):
    """A second environment of the same interpreter and settings takes the
    first one's description, moved to where it lies: packages and launchers
    land in it, not in the first. Other settings are described anew."""
    served.wheel("tool", "1.0", {"tool/__init__.py": ""}, entry_points="[console_scripts]\ntool = tool:main\n")
    project.requires("tool")
    descriptions = cache_dir / "interpreters-v1"
    first = project.copy_venv("first", template_venv)
    project.install("--venv", str(first))
    kept = sorted(descriptions.iterdir())

    second = project.copy_venv("second", template_venv)
    project.install("--venv", str(second))
    assert sorted(descriptions.iterdir()) == kept  # nothing new had to be described
    assert project.run("-c", "import tool; print(tool.__file__)", venv=second).stdout.startswith(str(second))
    assert (second / "bin" / "tool").read_text().splitlines()[0] == f"#!{second}/bin/python"
    assert (first / "bin" / "tool").read_text().splitlines()[0] == f"#!{first}/bin/python"

    third = project.copy_venv("third", template_venv)
    config = third / "pyvenv.cfg"
    config.write_text(config.read_text().replace("include-system-site-packages = false",
                                                 "include-system-site-packages = true"))
    project.install("--venv", str(third))
    assert len(list(descriptions.iterdir())) == len(kept) + 2


def leftovers(cache):
    """Work folders of runs that ended without removing them."""
    return [str(p) for p in cache.rglob(".*") if p.name.startswith((".private-", ".staging-", ".build-"))]


def test_install_killed_at_random_points_is_completed_by_a_rerun(project, served, template_venv, created_with,
                                                                 cache_dir, tool_env):
    """SIGKILL at random moments of the install, with a cold cache, a warm
    one, and none. Whatever the killed run made visible is whole, and a
    re-run ends with exactly the locked set and clears what the killed run
    left in the cache."""
    locked = {}
    for number in range(8):
        name = f"pkg{number}"
        modules = {f"{name}/m{i:03d}.py": f"X = {i}\n" for i in range(600)}
        served.wheel(name, "1.0", {f"{name}/__init__.py": "", **modules})
        locked[name] = "1.0"
    project.requires(*locked)
    lock = project.tarnwick("lock", "--python", venv_python(project.venv))
    assert lock.returncode == 0, lock.stderr
    expected = {**created_with, **locked}

    def start_install(venv, cache, mode):
        env = {**tool_env, "TARNWICK_CACHE_DIR": str(cache)}
        flags = ["--no-cache"] if mode == "no-cache" else []
        return project.popen("install", "--quiet", "--venv", str(venv), *flags, env=env)

    def finish(child):
        status = child.wait(timeout=120)
        errors = child.stderr.read()
        child.stdout.close(), child.stderr.close()
        return status, errors

    modes = ("cold", "warm", "no-cache")
    durations = {}
    for mode in modes:
        started = time.monotonic()
        child = start_install(project.copy_venv(f"timing-{mode}", template_venv), cache_dir, mode)
        assert finish(child) == (0, "")
        durations[mode] = time.monotonic() - started

    rng = random.Random(17)
    for attempt in range(9):
        mode = modes[attempt % 3]
        cache = cache_dir.parent / f"cold{attempt}" if mode == "cold" else cache_dir
        venv = project.copy_venv(f"killed{attempt}", template_venv)
        child = start_install(venv, cache, mode)
        time.sleep(rng.uniform(0, durations[mode]))
        child.send_signal(signal.SIGKILL)
        finish(child)
        site = project.site_packages(venv)
        for dist_info in site.glob("pkg[0-9]*.dist-info"):
            assert all(path.exists() for path in record_paths(dist_info)), dist_info

        assert finish(start_install(venv, cache, mode)) == (0, "")
        assert_consistent(venv, site, expected)
        assert project.run("-c", "import pkg7.m599 as m; print(m.X)", venv=venv).stdout == "599\n"
        assert not leftovers(cache)


def test_progress_is_redrawn_in_place_on_a_terminal(project, served):
    for name in ("one", "two"):
        served.wheel(name, "1.0")
    project.requires("one", "two")
    main, secondary = pty.openpty()
    child = subprocess.Popen([sys.executable, "-m", "tarnwick", "install"], cwd=project.folder, env=project.env,
                             stdout=subprocess.PIPE, stderr=secondary)
    os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal closed with the child
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    assert child.wait(timeout=60) == 0
    child.stdout.close()
    text = shown.decode()
    for phase in ("Resolving: ", "Downloading [", "Installing ["):
        assert "\r\x1b[2K" + phase in text, text
    assert SUMMARY.fullmatch(text.rstrip("\r\n").split("\n")[-1].strip("\r")), text


def test_ctrl_c_during_a_slow_download_exits_130(project, served, index, cache_dir):
    wheel = served.wheel("slow", "1.0")
    project.requires("slow")
    lock = project.tarnwick("lock", "--python", venv_python(project.venv))
    assert lock.returncode == 0, lock.stderr
    url = f"/files/{wheel.name}"
    index.route(url, {"download": str(wheel), "delay_ms": 60000})

    child = project.popen("install")
    deadline = time.monotonic() + 60
    while not any(r["path"] == url and r["range"] is None for r in index.requests()):
        assert time.monotonic() < deadline and child.poll() is None, child.stderr.read()
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    # Well before the server would answer.
    assert child.wait(timeout=20) == 130
    out, err = child.communicate()
    assert "Traceback" not in err, err
    assert not list(project.site_packages().glob("slow*"))
    assert not [p for p in cache_dir.rglob("*") if p.is_file() and wheel.name in p.name]


# Import names of the template packages that differ from their project names.
IMPORT_NAMES = {"scikit-learn": "sklearn"}


def serve_template(index, served, template):
    import tarnwick_core
    names = tarnwick_core._cli.TEMPLATES[template]
    for name in names:
        module = IMPORT_NAMES.get(name, name.replace("-", "_"))
        index.package(name, "1.0")  # what the recording workflow reads
        served.wheel(name, "1.0", {f"{module}/__init__.py": f"NAME = {name!r}\n"})
    return names


def test_new_from_a_template_ends_with_an_installed_environment(tmp_path, index, served, tool_env):
    names = serve_template(index, served, "basic")
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, "-m", "tarnwick", "new", "analysis", "--template", "basic"],
                            cwd=work, env=tool_env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    summary = SUMMARY.fullmatch(result.stderr.splitlines()[-1])
    assert summary and summary.group(1) == str(len(names)), result.stderr
    python = work / "analysis" / ".venv" / "bin" / "python"
    imports = ", ".join(IMPORT_NAMES.get(n, n) for n in names)
    probe = subprocess.run([str(python), "-c", f"import {imports}"], capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    assert {n: "1.0" for n in names}.items() <= pip_list(work / "analysis" / ".venv").items()
    # Found in place again under their installed names (scikit_learn-1.0.dist-info).
    again = subprocess.run([sys.executable, "-m", "tarnwick", "install", "--venv", "analysis/.venv"],
                           cwd=work, env=tool_env, capture_output=True, text=True, timeout=120)
    summary = SUMMARY.fullmatch(again.stderr.splitlines()[-1])
    assert summary and summary.groups() == ("0", None, str(len(names))), again.stderr


def test_new_with_no_install_only_records(tmp_path, index, served, tool_env, fake_python3):
    names = serve_template(index, served, "basic")
    fake = fake_python3("create")
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run([sys.executable, "-m", "tarnwick", "new", "analysis", "--template", "basic",
                             "--no-install"], cwd=work, env={**tool_env, **fake.env},
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert fake.runs() == [["-m", "venv", "--", "analysis/.venv"]]
    recorded = [p["name"] for p in json.loads((work / "tarn.wick").read_text())["packages"]]
    assert recorded == names
    assert not (work / "pylock.toml").exists()
    assert not [p for p in index.paths() if p.startswith(("/simple/", "/files/"))]
