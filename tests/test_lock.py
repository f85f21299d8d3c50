"""`tarnwick lock` against a fake index serving generated universes: what is
chosen (chains, diamonds, backtracking, markers, extras, Requires-Python,
yanked files, pre-releases, platforms, sdist-only releases), how a clash is
explained, the pylock.toml written, keeping and upgrading locked versions,
the cache, `tarnwick add` with requirement strings, and Ctrl-C."""

import hashlib
import json
import random
import signal
import subprocess
import sys
import time
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

from index_universe import serve_universe

REPO = Path(__file__).resolve().parents[1]

LOCK = """
import sys, tarnwick_core
print(tarnwick_core.lock(".", python=sys.executable{options}))
"""


@pytest.fixture
def lock_env(tmp_path):
    return {"TARNWICK_CACHE_DIR": str(tmp_path / "cache"), "PYTHONPATH": str(REPO / "python")}


@pytest.fixture
def serve(index, tmp_path):
    def serving(universe, **kw):
        return serve_universe(index, universe, tmp_path / "files", **kw)
    return serving


@pytest.fixture
def lock(run, workdir, lock_env):
    """lock(requirements=None, **options) -> Result; writes pyproject.toml
    with `requirements` first when given."""
    def locking(requirements=None, **options):
        if requirements is not None:
            write_pyproject(workdir, requirements)
        text = "".join(f", {key}={value!r}" for key, value in options.items())
        return run(LOCK.format(options=text), env=lock_env)
    return locking


def write_pyproject(folder, requirements):
    (folder / "pyproject.toml").write_text(
        '[project]\nname = "demo"\nversion = "0"\ndependencies = [\n'
        + "".join(f"    {json.dumps(r)},\n" for r in requirements) + "]\n")


def locked(folder):
    document = tomllib.loads((folder / "pylock.toml").read_text())
    return {package["name"]: package["version"] for package in document["packages"]}


def wheel(*tags):
    return {"wheels": list(tags)}


def needs(*requirements, **release):
    return {"requires": list(requirements), **release}


# Each row: the universe, the project's requirements, the versions locked.
RESOLUTIONS = {
    "chain": (
        {"a": {"1.0": {}, "2.0": needs("b>=2")}, "b": {"1.0": {}, "2.0": needs("c<2"), "3.0": needs("c>=9")},
         "c": {"1.0": {}, "2.0": {}}},
        ["a", "b<3"], {"a": "2.0", "b": "2.0", "c": "1.0"}),
    "diamond": (
        {"a": {"1.0": needs("b", "c")}, "b": {"1.0": needs("d<2")}, "c": {"1.0": needs("d>=1.5")},
         "d": {"1.0": {}, "1.5": {}, "1.7": {}, "2.0": {}}},
        ["a"], {"a": "1.0", "b": "1.0", "c": "1.0", "d": "1.7"}),
    "backtracking": (
        # a 2.0 wants b 2, which c rules out: only a 1.0 fits with c.
        {"a": {"1.0": needs("b<2"), "2.0": needs("b>=2")}, "b": {"1.0": {}, "2.0": {}},
         "c": {"1.0": needs("b<2")}},
        ["a", "c"], {"a": "1.0", "b": "1.0", "c": "1.0"}),
    "markers": (
        {"a": {"1.0": needs("win; sys_platform == 'win32'", "old; python_version < '3'",
                            "new>=1; python_version >= '3.8'", "new<2; python_version >= '3'",
                            "new<1.5; python_version < '3'", "bad; os_name == 'nt'")},
         "new": {"1.0": {}, "1.7": {}, "2.0": {}}},
        ["a", "skipped; sys_platform == 'win32'"], {"a": "1.0", "new": "1.7"}),
    "extra-not-asked": (
        {"a": {"1.0": needs(extras={"plot": ["p>=2"]})}, "p": {"1.0": {}, "2.0": {}}},
        ["a"], {"a": "1.0"}),
    "extra-asked": (
        {"a": {"1.0": needs("b", extras={"plot": ["p>=2", "w; sys_platform == 'win32'"]})}, "b": {"1.0": {}},
         "p": {"1.0": {}, "2.0": {}}},
        ["a[plot]"], {"a": "1.0", "b": "1.0", "p": "2.0"}),
    "extra-asked-by-a-dependency": (
        {"a": {"1.0": needs("b[fast]")}, "b": {"1.0": needs(extras={"fast": ["c<2"]})},
         "c": {"1.0": {}, "2.0": {}}},
        ["a", "c"], {"a": "1.0", "b": "1.0", "c": "1.0"}),
    "requires-python-of-files": (
        {"a": {"1.0": {}, "2.0": {"requires_python": ">=3.99"}, "1.5": {"requires_python": ">=3.8"}}},
        ["a"], {"a": "1.5"}),
    "yanked": (
        {"a": {"1.0": {}, "2.0": {"yanked": "broken"}}},
        ["a"], {"a": "1.0"}),
    "yanked-release-pinned-exactly": (
        {"a": {"1.0": {}, "2.0": {"yanked": True}, "3.0": {}}, "b": {"1.0": needs("a>=1")}},
        ["a==2.0", "b"], {"a": "2.0", "b": "1.0"}),
    "yanked-release-pinned-by-a-dependency": (
        {"a": {"1.0": {}, "2.0": {"yanked": True}, "3.0": {}}, "b": {"1.0": needs("a==2.0")}},
        ["b"], {"a": "2.0", "b": "1.0"}),
    "pre-release-passed-over": (
        {"a": {"1.0": {}, "2.0b1": {}}},
        ["a"], {"a": "1.0"}),
    "pre-release-asked-for": (
        {"a": {"1.0": {}, "2.0b1": {}}},
        ["a>=2.0b1"], {"a": "2.0b1"}),
    "pre-release-needed": (
        {"a": {"1.0rc1": {}, "1.0rc2": {}}},
        ["a"], {"a": "1.0rc2"}),
    "pre-release-asked-for-beside-a-plain-requirement": (
        {"a": {"1.0": {}, "2.0b1": {}}, "b": {"1.0": needs("a")}},
        ["a>=2.0b1", "b"], {"a": "2.0b1", "b": "1.0"}),
    "names-compared-normalised": (
        {"foo-bar": {"1.0": needs("Baz.Qux>=1")}, "baz-qux": {"1.0": {}}},
        ["Foo_Bar"], {"foo-bar": "1.0", "baz-qux": "1.0"}),
    "other-platforms-only": (
        {"a": {"1.0": {}, "2.0": wheel("cp311-cp311-win_amd64", "cp311-cp311-macosx_11_0_arm64")}},
        ["a"], {"a": "1.0"}),
    "sdist-only": (
        {"a": {"1.0": {}, "2.0": {"wheels": "sdist-only", "requires": ["b>=2"]}},
         "b": {"1.0": {}, "2.0": {}}},
        ["a"], {"a": "2.0", "b": "2.0"}),
    "sdist-only-through-the-project-document": (
        {"a": {"1.0": {}, "2.0": {"wheels": "sdist-only", "json": "project-only", "requires": ["b<2"]}},
         "b": {"1.0": {}, "2.0": {}}},
        ["a"], {"a": "2.0", "b": "1.0"}),
}


@pytest.mark.parametrize("universe, requirements, expected", RESOLUTIONS.values(), ids=RESOLUTIONS)
def test_resolution(lock, serve, workdir, universe, requirements, expected):
    serve(universe)
    result = lock(requirements)
    assert result.out_lines == ["True"], result
    assert locked(workdir) == expected
    assert "warning" not in result.err


def test_sdist_only_release_without_any_document_is_locked_without_dependencies(lock, serve, workdir):
    # The release is not the project's newest, so no document describes it.
    serve({"a": {"1.0": {"wheels": "sdist-only", "json": "project-only", "requires": ["b"]},
                 "2.0": {"requires_python": ">=3.99"}},
           "b": {"1.0": {}}})
    result = lock(["a"])
    assert result.out_lines == ["True"], result
    assert locked(workdir) == {"a": "1.0"}
    warnings = [line for line in result.err_lines if line.startswith("warning: ")]
    assert len(warnings) == 1 and "a 1.0" in warnings[0], result


# Each row: the universe, the requirements, and the texts the explanation must name.
FAILURES = {
    "clash": (
        {"a": {"1.0": needs("c>=2")}, "b": {"1.0": needs("c<2")}, "c": {"1.0": {}, "2.0": {}}},
        ["a", "b"], ["a", "b", "c>=2", "c<2"]),
    "clash-after-backtracking": (
        {"a": {"1.0": needs("c==1.0"), "2.0": needs("c==2.0")}, "b": {"1.0": needs("c==3.0")},
         "c": {"1.0": {}, "2.0": {}, "3.0": {}}},
        ["a", "b"], ["a", "b", "c==3.0"]),
    "unknown-name": (
        {"a": {"1.0": needs("nosuch>=1")}},
        ["a"], ["nosuch was not found on the package index"]),
    "only-yanked-releases": (
        {"a": {"1.0": {"yanked": True}}},
        ["a>=1"], ["a>=1 (only yanked releases match: 1.0)"]),
    "python-too-old": (
        {"a": {"1.0": {"requires_python": ">=3.99"}}},
        ["a"], ["a"]),
}


@pytest.mark.parametrize("universe, requirements, named", FAILURES.values(), ids=FAILURES)
def test_unsatisfiable_sets_are_explained_and_nothing_is_written(
        run, serve, workdir, lock_env, universe, requirements, named):
    serve(universe)
    write_pyproject(workdir, requirements)
    result = run("import sys; from tarnwick.cli import main; sys.exit(main(['lock', '--python', sys.executable]))",
                 env=lock_env)
    assert result.returncode == 1, result
    assert result.out == ""
    assert result.err_lines[0].startswith("error: "), result
    for text in named:
        assert text in result.err, (text, result.err)
    assert not (workdir / "pylock.toml").exists()


# ------------------------------------------------------------ brute force

def random_universe(rng, prefix):
    names = [f"{prefix}p{n}" for n in range(4)]
    ops = [">=", "<", "==", "!=", "<=", ">"]

    def requirement(name):
        version = rng.choice(["1", "2", "3"])
        return f"{name}{rng.choice(ops)}{version}" if rng.random() < 0.8 else name

    universe = {}
    for name in names:
        versions = rng.sample(["1", "2", "3"], rng.randint(1, 3))
        universe[name] = {
            f"{v}.0": {"requires": [requirement(other) for other in rng.sample(
                [n for n in names if n != name], rng.randint(0, 2))]}
            for v in sorted(versions)}
    root = [requirement(name) for name in rng.sample(names, rng.randint(1, 2))]
    return universe, root


def satisfied(universe, root, chosen):
    """Whether every requirement of the root and of each chosen release is
    met by the chosen versions."""
    def met(texts):
        for text in texts:
            requirement = Requirement(text)
            version = chosen.get(requirement.name)
            if version is None or Version(version) not in requirement.specifier:
                return False
        return True
    return met(root) and all(met(universe[name][version]["requires"]) for name, version in chosen.items())


def solvable(universe, root):
    """Exhaustive search over every choice of absent-or-one-version per package."""
    names = list(universe)

    def search(position, chosen):
        if position == len(names):
            return satisfied(universe, root, chosen)
        name = names[position]
        if search(position + 1, chosen):
            return True
        for version in universe[name]:
            chosen[name] = version
            if search(position + 1, chosen):
                return True
            del chosen[name]
        return False
    return search(0, {})


BATCH = """
import json, os, sys, tarnwick_core
results = {}
for folder in sorted(os.listdir(".")):
    results[folder] = tarnwick_core.lock(folder, python=sys.executable, quiet=True)
print(json.dumps(results))
"""


def test_random_universes_agree_with_exhaustive_search(run, serve, workdir, lock_env):
    rng = random.Random(20261216)
    cases = {}
    for number in range(150):
        universe, root = random_universe(rng, f"u{number}")
        serve(universe)
        folder = workdir / f"u{number:03d}"
        folder.mkdir()
        write_pyproject(folder, root)
        cases[folder.name] = (universe, root)
    result = run(BATCH, env=lock_env, timeout=300)
    outcomes = json.loads(result.out_lines[-1])
    found = 0
    for folder, (universe, root) in cases.items():
        expected = solvable(universe, root)
        assert outcomes[folder] == expected, (folder, universe, root, result.err)
        if expected:
            found += 1
            chosen = locked(workdir / folder)
            assert satisfied(universe, root, chosen), (folder, universe, root, chosen)
    # The seed gives both outcomes plenty of times.
    assert 30 < found < len(cases) - 30, found


# --------------------------------------------------------- the file written

def test_written_file_has_every_required_key(lock, serve, workdir, tmp_path):
    serve({"a": {"1.0": needs("b"), "2.0": {**needs("b"), **wheel("py3-none-any", "cp311-cp311-win_amd64")}},
           "b": {"1.0": {"wheels": "sdist-only"}}})
    assert lock(["a"]).out_lines == ["True"]
    document = tomllib.loads((workdir / "pylock.toml").read_text())
    assert document["lock-version"] == "1.0"
    assert document["created-by"] == "tarnwick"
    assert document["requires-python"]
    packages = {p["name"]: p for p in document["packages"]}
    assert {name: p["version"] for name, p in packages.items()} == {"a": "2.0", "b": "1.0"}
    files = tmp_path / "files"
    # Every wheel of the release is listed, not only the one this machine installs.
    assert sorted(w["name"] for w in packages["a"]["wheels"]) == [
        "a-2.0-cp311-cp311-win_amd64.whl", "a-2.0-py3-none-any.whl"]
    entries = packages["a"]["wheels"] + [packages["b"]["sdist"]]
    assert "wheels" not in packages["b"]
    for entry in entries:
        data = (files / entry["url"].rsplit("/", 1)[1]).read_bytes()
        assert entry["url"].startswith("http://127.0.0.1:") and "/packages/" in entry["url"]
        assert entry["size"] == len(data)
        assert entry["hashes"]["sha256"] == hashlib.sha256(data).hexdigest()
    for package in packages.values():
        assert package["index"].startswith("http://127.0.0.1:")


def test_locked_versions_are_kept_until_upgrade_or_until_they_no_longer_fit(lock, serve, workdir):
    serve({"a": {"1.0": needs("b")}, "b": {"1.0": {}}})
    assert lock(["a"]).out_lines == ["True"]
    serve({"a": {"1.0": needs("b"), "2.0": needs("b")}, "b": {"1.0": {}, "1.1": {}}})
    assert lock().out_lines == ["True"]
    assert locked(workdir) == {"a": "1.0", "b": "1.0"}
    # A requirement the locked version no longer meets moves only that package.
    assert lock(["a", "b>1.0"]).out_lines == ["True"]
    assert locked(workdir) == {"a": "1.0", "b": "1.1"}
    assert lock(upgrade=True).out_lines == ["True"]
    assert locked(workdir) == {"a": "2.0", "b": "1.1"}


def test_second_lock_reads_metadata_from_the_cache_and_revalidates_listings(lock, serve, index, workdir):
    serve({"a": {"1.0": needs("b")}, "b": {"1.0": {}}}, etag=True)
    assert lock(["a"]).out_lines == ["True"]
    first = index.requests()
    assert any(entry["range"] for entry in first), "the METADATA is read with range requests"
    assert locked(workdir) == {"a": "1.0", "b": "1.0"}
    (workdir / "pylock.toml").unlink()
    assert lock().out_lines == ["True"]
    second = index.requests()[len(first):]
    assert sorted(entry["path"] for entry in second) == ["/simple/a/", "/simple/b/"]
    assert all(entry["if_none_match"] for entry in second), second
    assert locked(workdir) == {"a": "1.0", "b": "1.0"}
    # --refresh reads everything again.
    assert lock(refresh=True).out_lines == ["True"]
    assert any(entry["path"].startswith("/packages/") for entry in index.requests()[len(first) + 2:])


def test_target_interpreter_is_described_once_until_it_changes(run, serve, workdir, lock_env, tmp_path):
    serve({"a": {"1.0": {}}})
    write_pyproject(workdir, ["a"])
    runs = tmp_path / "runs.log"
    wrapper = tmp_path / "python"
    wrapper.write_text(f"#!/bin/sh\necho run >> {runs}\nexec {sys.executable} \"$@\"\n")
    wrapper.chmod(0o755)
    code = f"import tarnwick_core; print(tarnwick_core.lock('.', python={str(wrapper)!r}))"
    for _ in range(2):
        assert run(code, env=lock_env).out_lines == ["True"]
    assert runs.read_text().splitlines() == ["run"]
    # Another binary at that path (an upgrade, a new environment) is described anew.
    wrapper.write_text(wrapper.read_text() + "# changed\n")
    assert run(code, env=lock_env).out_lines == ["True"]
    assert runs.read_text().splitlines() == ["run", "run"]


# ------------------------------------------------------------------- add

ADD = "import sys; from tarnwick.cli import main; sys.exit(main(['add', *sys.argv[1:]]))"


def add(run, lock_env, *words):
    code = "import sys; sys.argv[1:] = {!r}\n{}".format(list(words), ADD)
    return run(code, env=lock_env)


def test_add_keeps_the_requirement_records_the_name_and_lock_honours_it(run, serve, index, workdir, lock, lock_env):
    serve({"alpha": {"1.0": {}, "2.5": {}, "3.0": {}}})
    index.package("alpha", "3.0")
    result = add(run, lock_env, "alpha>=2,<3")
    assert result.returncode == 0, result
    text = (workdir / "pyproject.toml").read_text()
    assert tomllib.loads(text)["project"]["dependencies"] == ["alpha<3,>=2"]
    assert [e["name"] for e in json.loads((workdir / "tarn.wick").read_text())["packages"]] == ["alpha"]
    assert lock().out_lines == ["True"]
    assert locked(workdir) == {"alpha": "2.5"}


# Each row: an existing pyproject.toml, the dependencies after adding
# "alpha[fast]>=2", and parts of the text that must stay as they were.
EXISTING_PYPROJECTS = {
    "list-with-comments": (
        '# my project\n[project]\nname = "demo"  # the name\ndependencies = [\n'
        '    "numpy>=1",  # arrays\n]\n\n[tool.other]\nkey = "value"\n',
        ["numpy>=1", "alpha[fast]>=2"],
        ["# my project\n", '"demo"  # the name', '"numpy>=1",  # arrays', '[tool.other]\nkey = "value"\n']),
    "one-line-list-and-same-name-replaced": (
        '[project]\nname = "demo"\ndependencies = ["ALPHA<1", "numpy"]\n[tool.x]\ny = 1\n',
        ["alpha[fast]>=2", "numpy"], ['[tool.x]\ny = 1\n']),
    "no-dependencies-key": (
        '[project]\nname = "demo"\nversion = "1"\n\n[tool.x]\ndependencies = ["no"]\n',
        ["alpha[fast]>=2"], ['[tool.x]\ndependencies = ["no"]\n', 'version = "1"\n']),
    "no-project-table": (
        '[build-system]\nrequires = ["hatchling"]\n',
        ["alpha[fast]>=2"], ['[build-system]\nrequires = ["hatchling"]\n']),
}


@pytest.mark.parametrize("original, dependencies, kept", EXISTING_PYPROJECTS.values(), ids=EXISTING_PYPROJECTS)
def test_add_edits_an_existing_pyproject_without_disturbing_it(run, index, workdir, lock_env,
                                                              original, dependencies, kept):
    index.package("alpha", "3.0")
    (workdir / "pyproject.toml").write_text(original)
    result = add(run, lock_env, "alpha[fast]>=2")
    assert result.returncode == 0, result
    text = (workdir / "pyproject.toml").read_text()
    document = tomllib.loads(text)
    assert document["project"]["dependencies"] == dependencies
    for part in kept:
        assert part in text, text


@pytest.mark.parametrize("bad", ["alpha>=", "alpha[", "alpha; os_name =="])
def test_unparsable_requirement_is_refused_before_anything_is_recorded(run, index, workdir, lock_env, bad):
    index.package("alpha", "3.0")
    result = add(run, lock_env, "beta>=1", bad)
    assert result.returncode == 1, result
    assert result.err_lines[0].startswith(f'error: "{bad}" is not a valid requirement: '), result
    assert len(result.err_lines[0]) > len(f'error: "{bad}" is not a valid requirement: ')
    assert sorted(p.name for p in workdir.iterdir()) == []
    assert index.requests() == []


# ---------------------------------------------------------------- Ctrl-C

@pytest.mark.parametrize("earlier", [False, True], ids=["no-earlier-lock", "earlier-lock"])
def test_interrupted_lock_exits_130_and_leaves_no_half_written_file(
        serve, index, workdir, lock, lock_env, base_env, earlier):
    names = {f"n{i}": {"1.0": {}} for i in range(8)}
    serve({"a": {"1.0": needs(*names)}, **names})
    write_pyproject(workdir, ["a"])
    old = None
    if earlier:
        assert lock().out_lines == ["True"]
        old = (workdir / "pylock.toml").read_bytes()
        write_pyproject(workdir, ["a>=1"])
    for path, route in list(index.routes.items()):
        route["delay_ms"] = 3000
    index._save()
    seen = len(index.requests())
    child = subprocess.Popen(
        [sys.executable, "-m", "tarnwick", "lock", "--refresh", "--python", sys.executable], cwd=workdir,
        env={**base_env, **lock_env, "TARNWICK_INDEX_URL": index.url, "TARNWICK_HTTP_TIMEOUT": "60"},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    while len(index.requests()) == seen:
        assert child.poll() is None and time.time() < deadline, child.communicate()
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    sent = time.time()
    out, err = child.communicate(timeout=30)
    assert child.returncode == 130, (out, err)
    assert time.time() - sent < 2.5, "the slow reply was waited for"
    assert "Traceback" not in err
    if earlier:
        assert (workdir / "pylock.toml").read_bytes() == old
    else:
        assert not (workdir / "pylock.toml").exists()
    assert [p.name for p in workdir.iterdir() if p.name not in ("pyproject.toml", "pylock.toml")] == []
