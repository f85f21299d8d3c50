"""The installation workflow against the fake index: processing order, the
"Found " block, one level of dependencies, failures and request counts."""

import json
import re
import time

import pytest

from conftest import TIME_TEXT

INSTALL = """
    import tarnwick_core
    print(tarnwick_core.TW_Wrapper().install_packages({names!r}))
"""

NEW = "tarn.wick file not found, generating a new one"
FOUND = "tarn.wick file found, updating file"
ALREADY = "Package already installed"


def install(run, names, **kw):
    return run(INSTALL.format(names=list(names)), **kw)


def lock(workdir):
    return json.loads((workdir / "tarn.wick").read_text())


def recorded(workdir):
    return [entry["name"] for entry in lock(workdir)["packages"]]


def parse_time(text):
    return time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))


def test_one_name_without_dependencies(run, index, workdir):
    index.package("alpha", "2.0.1", requires=None)
    before = time.time()
    result = install(run, ["alpha"])
    after = time.time()
    assert result.out_lines == [
        "Processing package: alpha", NEW, "Successfully installed alpha", "True"], result
    assert result.err == ""
    text = (workdir / "tarn.wick").read_text()
    document = json.loads(text)
    # The whole file is the sorted, 4-space serialisation with no final newline.
    assert text == json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False)
    assert document["metadata"] == {
        "platform": "windows", "python_version": "", "tarnwick_version": "1.0.0"}
    [entry] = document["packages"]
    stamp = entry.pop("install_date")
    assert entry == {"name": "alpha", "version": "2.0.1", "source": "pypi", "dependencies": []}
    assert re.fullmatch(TIME_TEXT, stamp), stamp
    assert int(before) - 1 <= parse_time(stamp) <= after + 1


def success(name, *lock_lines):
    return [f"Processing package: {name}", *lock_lines, f"Successfully installed {name}"]


# Each row: the index's packages (name -> requires_dist), the requested names,
# the standard output lines, and the names recorded in the lock file.
WORKFLOWS = {
    "dependencies-first-in-reverse-order": (
        {"alpha": ["x>=1", "y (<3)", "z; python_version > '3'"], "beta": None,
         "x": None, "y": None, "z": ["w"]},
        ["alpha", "beta"],
        ["Processing package: alpha",
         "Found 3 dependencies for alpha:", "  - x", "  - y", "  - z",
         NEW, "Successfully installed alpha",
         *success("z", FOUND), *success("y", FOUND), *success("x", FOUND),
         *success("beta", FOUND)],
        ["alpha", "z", "y", "x", "beta"]),
    "one-dependency-and-name-requested-twice": (
        {"solo": ["dep>=1"], "dep": None},
        ["solo", "solo"],
        ["Processing package: solo", "Found 1 dependencies for solo:", "  - dep",
         NEW, "Successfully installed solo",
         *success("dep", FOUND),
         "Processing package: solo", "Found 1 dependencies for solo:", "  - dep",
         FOUND, ALREADY, "Successfully installed solo",
         *success("dep", FOUND, ALREADY)],
        ["solo", "dep"]),
    "dependency-shared-by-two-packages": (
        {"alpha": ["shared"], "beta": ["shared"], "shared": None},
        ["alpha", "beta"],
        ["Processing package: alpha", "Found 1 dependencies for alpha:", "  - shared",
         NEW, "Successfully installed alpha",
         *success("shared", FOUND),
         "Processing package: beta", "Found 1 dependencies for beta:", "  - shared",
         FOUND, "Successfully installed beta",
         *success("shared", FOUND, ALREADY)],
        ["alpha", "shared", "beta"]),
}


@pytest.mark.parametrize("packages, names, out, entries", WORKFLOWS.values(), ids=WORKFLOWS)
def test_workflow_order_and_found_block(run, index, workdir, packages, names, out, entries):
    for name, requires in packages.items():
        index.package(name, "1.0", requires=requires)
    result = install(run, names)
    assert result.out_lines == out + ["True"], result
    assert result.err == ""
    assert recorded(workdir) == entries
    # A dependency is never expanded: its own dependencies are never asked for.
    assert "w" not in index.names()


def test_unknown_first_name_stops_the_run(run, index, workdir):
    index.package("alpha")
    result = install(run, ["nosuch", "alpha"])
    assert result.out_lines == ["Processing package: nosuch", "False"], result
    assert result.err_lines == [
        "error retrieving version. Retry or report an issue on GitHub.",
        "Could not get version for package: nosuch"]
    assert index.names() == ["nosuch"]
    assert not (workdir / "tarn.wick").exists()


def test_dependency_without_version_ends_the_run_after_recording(run, index, workdir):
    # The index does not know the dependency "x".
    index.package("alpha", requires=["x!=1.5,>=1.0"])
    result = install(run, ["alpha"])
    assert result.out_lines == [
        "Processing package: alpha", "Found 1 dependencies for alpha:", "  - x",
        NEW, "Successfully installed alpha", "Processing package: x", "False"], result
    assert result.err_lines == [
        "error retrieving version. Retry or report an issue on GitHub.",
        "Could not get version for package: x"]
    assert recorded(workdir) == ["alpha"]


def test_index_going_down_mid_run_keeps_earlier_entries(run, index, workdir):
    index.package("alpha", requires=["x"])
    index.package("x")
    index.route("/pypi/beta/json", {"exit": True})
    result = install(run, ["alpha", "beta"])
    assert result.out_lines == [
        "Processing package: alpha", "Found 1 dependencies for alpha:", "  - x",
        NEW, "Successfully installed alpha", *success("x", FOUND),
        "Processing package: beta", "False"], result
    assert len(result.err_lines) == 2, result
    assert result.err_lines[0].startswith("Failed to query PyPI: ")
    assert result.err_lines[1] == "Could not get version for package: beta"
    assert recorded(workdir) == ["alpha", "x"]


def test_request_counts_per_name(run, index, workdir):
    # x is recorded before the run; beta is both alpha's dependency and
    # requested itself, so it is never expanded and gamma is never asked for.
    index.package("alpha", requires=["x", "beta"])
    index.package("beta", requires=["gamma"])
    index.package("x")
    assert install(run, ["x"]).out_lines[-1] == "True"
    start = len(index.names())
    result = install(run, ["alpha", "beta"])
    assert result.out_lines[-1] == "True", result
    assert index.names()[start:] == (
        ["alpha"] * 3 + ["alpha"] * 2   # expanded, then recorded
        + ["beta"] + ["beta"] * 2       # as a dependency, then recorded
        + ["x"]                         # as a dependency, already recorded
        + ["beta"])                     # requested, already recorded
    assert recorded(workdir) == ["x", "alpha", "beta"]


def test_already_installed_leaves_file_untouched_and_case_matters(run, index, workdir):
    index.package("alpha", "1.0")
    index.package("Alpha", "2.0")
    assert install(run, ["alpha"]).out_lines[-1] == "True"
    path = workdir / "tarn.wick"
    before, inode = path.read_bytes(), path.stat().st_ino
    result = install(run, ["alpha"])
    assert result.out_lines == success("alpha", FOUND, ALREADY) + ["True"], result
    assert result.err == ""
    assert path.read_bytes() == before and path.stat().st_ino == inode

    result = install(run, ["Alpha"])
    assert result.out_lines == success("Alpha", FOUND) + ["True"], result
    assert [(e["name"], e["version"]) for e in lock(workdir)["packages"]] == [
        ("alpha", "1.0"), ("Alpha", "2.0")]


def test_empty_request(run, index):
    result = install(run, [])
    assert (result.out, result.err) == ("False\n", "No packages specified for installation.\n")
    assert index.names() == []
