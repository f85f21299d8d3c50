"""The type stub of tarnwick_core: mypy --strict sees the module's classes and
signatures, rejects wrong uses, and the stub agrees with the built module."""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarnwick_core

REPO = Path(__file__).resolve().parents[1]
STUB = REPO / "python" / "tarnwick_core-stubs" / "__init__.pyi"

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed for this interpreter (scripts/setup.sh installs it into .venv)")

GOOD = """
    from typing import assert_type

    import tarnwick_core
    from tarnwick_core import Package, TW_Wrapper

    wrapper = TW_Wrapper()
    wrapper.create_project("demo")
    assert_type(wrapper.install_packages(["pandas", "numpy"]), bool)
    assert_type(wrapper.install_packages(("pandas",)), bool)
    assert_type(wrapper.sync_packages("."), bool)
    assert_type(wrapper.get_info("numpy"), Package)
    assert_type(wrapper.is_installed("numpy"), bool)
    assert_type(wrapper.uninstall_packages(["numpy"]), bool)
    assert_type(wrapper.get_installed_packages(), list[Package])
    assert_type(TW_Wrapper.Package, type[Package])

    record = TW_Wrapper.Package()
    record.name, record.version, record.source, record.installDate = "numpy", "2.0.1", "pypi", ""
    record.dependencies = ("a", "b")
    assert_type(record.dependencies, list[str])
    assert_type(repr(record), str)
    assert_type(tarnwick_core.__doc__, str)
"""

BAD = """
    import tarnwick_core

    wrapper = tarnwick_core.TW_Wrapper(1)  # error
    record = tarnwick_core.Package("numpy")  # error
    wrapper.is_installed(name="numpy")  # error
    wrapper.install_packages([1, 2])  # error
    wrapper.get_installed_packages("x")  # error
    record.version = 3  # error
    record.dependencies = [None]  # error
    flag: str = wrapper.sync_packages(".")  # error
    size = wrapper.get_info("numpy").size  # error
    record.dependencies.append("x")
"""


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """mypy(source, search_path) -> (status, output), mypy --strict on `source`
    with `search_path` where the installed packages are looked for."""
    folder = tmp_path_factory.mktemp("mypy")
    cache = folder / "cache"

    def check(source, search_path, *extra):
        sample = folder / "sample.py"
        sample.write_text(textwrap.dedent(source))
        env = dict(os.environ, PYTHONPATH=str(search_path))
        env.pop("MYPYPATH", None)
        completed = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), str(sample), *extra],
            cwd=folder, env=env, capture_output=True, text=True, timeout=300)
        return completed.returncode, completed.stdout + completed.stderr
    return check


def test_strict_check_accepts_the_api_and_the_command(mypy):
    # The command's package carries py.typed and must pass as well.
    status, output = mypy(GOOD, REPO / "python", str(REPO / "python" / "tarnwick"))
    assert status == 0, output
    assert output.startswith("Success: no issues found in"), output


def test_strict_check_rejects_wrong_uses(mypy):
    status, output = mypy(BAD, REPO / "python")
    expected = {number for number, line in enumerate(textwrap.dedent(BAD).splitlines(), 1)
                if line.endswith("# error")}
    found = {int(number) for number in re.findall(r"^\S*sample\.py:(\d+): error:", output, re.M)}
    assert status == 1
    assert found == expected, output


def test_stub_agrees_with_the_built_module():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(STUB.parent.parent), str(Path(tarnwick_core.__file__).parent)])
    completed = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "tarnwick_core"],
                               env=env, capture_output=True, text=True, timeout=300)
    # pybind11 gives its classes a metaclass of its own that no stub can name.
    problems = [line for line in completed.stdout.splitlines()
                if line and not line.endswith("is inconsistent, metaclass differs")]
    assert problems == [], completed.stdout + completed.stderr

    # stubtest does not notice a stub attribute missing at run time, nor can it
    # read the signatures of pybind11 functions: check the names both ways.
    stub = ast.parse(STUB.read_text())
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    assert set(classes) == {"Package", "TW_Wrapper"}
    for name, node in classes.items():
        runtime = getattr(tarnwick_core, name)
        declared = {item.target.id if isinstance(item, ast.AnnAssign) else item.name
                    for item in node.body if isinstance(item, (ast.AnnAssign, ast.FunctionDef))}
        assert {attr for attr in declared if not attr.startswith("_")} == \
            {attr for attr in vars(runtime) if not attr.startswith("_")}, name
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                # pybind11 methods take their arguments by position only.
                assert [arg.arg for arg in item.args.args][1:] == [] and not item.args.kwonlyargs, item.name


def test_stub_is_installed_beside_the_module(tmp_path, mypy):
    folder = Path(tarnwick_core.__file__).parent
    if (folder / "CMakeCache.txt").exists():
        # The module comes from a CMake build folder: install it the way the wheel does.
        cmake = shutil.which("cmake")
        if cmake is None:
            pytest.skip("cmake is not on PATH, so the build folder cannot be installed")
        folder = tmp_path / "site"
        subprocess.run([cmake, "--install", str(Path(tarnwick_core.__file__).parent), "--prefix", str(folder)],
                       check=True, capture_output=True, timeout=300)
        assert list(folder.glob("tarnwick_core*.so")), list(folder.iterdir())
    assert (folder / "tarnwick_core-stubs" / "__init__.pyi").read_text() == STUB.read_text()
    status, output = mypy("import tarnwick_core\nreveal_type(tarnwick_core.TW_Wrapper().get_info)\n", folder)
    assert status == 0, output
    assert 'Revealed type is "def (str) -> tarnwick_core.Package"' in output, output
