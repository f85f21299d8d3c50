"""Faults and hostile input: a full disk, a failing index, huge and deeply
nested documents, many writers at once. After each, everything recorded
before is still there and the messages say what happened."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import lock_entry, lock_text


INSTALL = """
    import sys, tarnwick_core
    print(tarnwick_core.TW_Wrapper().install_packages(sys.argv[1:] or {names!r}))
"""


def lock_entries(folder):
    return json.loads((folder / "tarn.wick").read_text())["packages"]


@pytest.fixture
def small_disk(tmp_path):
    """A real 128 KiB file system, so that writes end with ENOSPC."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(mount_point)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system here: " + mounted.stderr.decode().strip())
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)])


def test_disk_filling_up_keeps_the_lock_file(run, index, small_disk):
    index.package("alpha")
    index.package("beta")
    assert "True" in run(INSTALL.format(names=["alpha"]), cwd=small_disk).out
    before = (small_disk / "tarn.wick").read_bytes()
    # Fill the disk to the last block: the next rewrite cannot be stored.
    filler = os.open(small_disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(filler, b"x" * 512):
            pass
    except OSError:
        pass
    finally:
        os.close(filler)

    result = run(INSTALL.format(names=["beta"]), cwd=small_disk)

    assert result.err_lines[-2:] == ["Failed to write to tarn.wick file: ./tarn.wick",
                                     "Package not installed: beta"], result
    assert result.out_lines[-1] == "False"
    assert (small_disk / "tarn.wick").read_bytes() == before
    assert sorted(p.name for p in small_disk.iterdir()) == ["filler", "tarn.wick"]


def test_index_closing_mid_body_keeps_what_was_recorded(run, index, workdir):
    # The index promises a long body, sends a piece and closes. (The index
    # going away altogether is covered with the installation workflow.)
    index.package("alpha", requires=["x"])
    index.package("x")
    index.route("/pypi/beta/json", {"truncate": '{"info": {"version": "1.0", "requires_dist"',
                                    "length": 100000})

    result = run(INSTALL.format(names=["alpha", "beta", "gamma"]))

    assert result.returncode == 0 and result.out_lines[-1] == "False", result
    assert result.err_lines[0] == "Failed to query PyPI: Transferred a partial file", result
    assert result.err_lines[-1] == "Could not get version for package: beta"
    assert [e["name"] for e in lock_entries(workdir)] == ["alpha", "x"]
    assert "gamma" not in index.names()


def test_metadata_with_invalid_utf8_is_a_parse_error(run, index, workdir):
    # requires_dist = ["ok", "bad\xff", "also"], the middle name not UTF-8.
    body = b'{"info": {"version": "1.0", "requires_dist": ["ok", "bad\xff", "also"]}}'
    index.route("/pypi/alpha/json", {"body_hex": body.hex()})
    index.package("ok")
    index.package("also")

    result = run("""
        import tarnwick_core
        info = tarnwick_core.TW_Wrapper().get_info("alpha")
        print(repr(info.version), info.dependencies)
    """)

    # The document is not valid UTF-8 JSON, so nothing comes out of it: the
    # parse errors are reported and the record holds nothing to convert.
    assert result.out_lines == ["'' []"], result
    assert result.err_lines[0].startswith(
        "error parsing json: [json.exception.parse_error.101] parse error at line 1, column 57: "
        "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: "), result


def test_invalid_utf8_in_a_caller_name_raises_only_on_conversion(run, index, workdir):
    index.route("/pypi/bad%FF/json", {"json": {"info": {"version": "1.0", "requires_dist": None}}})
    index.package("alpha")

    result = run("""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        info = w.get_info(b"bad\\xff")
        print(info.version, info.source)
        try:
            info.name
        except UnicodeDecodeError as error:
            print("decode error:", error.reason)
        print(w.install_packages(["alpha", b"bad\\xff"]))
        print([p.name for p in w.get_installed_packages()], w.is_installed(b"bad\\xff"))
    """)

    assert result.returncode == 0, result
    assert result.out_lines[:2] == ["1.0 pypi", "decode error: invalid start byte"], result
    # The lock file stores UTF-8 only: the name cannot be written, the file
    # keeps its earlier entry and stays valid.
    assert ("Error parsing JSON[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF"
            in result.err_lines), result
    assert result.out_lines[-1] == "['alpha'] False"
    assert [e["name"] for e in lock_entries(workdir)] == ["alpha"]


def test_huge_lock_file_and_long_name(run, index, workdir):
    names = [f"package-{n:05d}" for n in range(10000)]
    (workdir / "tarn.wick").write_text(lock_text([lock_entry(n) for n in names]))
    long_name = "n" * 10000
    index.package(long_name)

    result = run("""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        print(w.install_packages([%r]))
        packages = w.get_installed_packages()
        print(len(packages), packages[0].name, len(packages[-1].name))
        print(w.is_installed("package-09999"), w.is_installed(%r))
    """ % (long_name, long_name), timeout=300)

    assert result.out_lines[-3:] == ["True", "10001 package-00000 10000", "True True"], result
    entries = lock_entries(workdir)
    assert [e["name"] for e in entries] == names + [long_name]


DEEP = 100000


def test_deeply_nested_metadata_document(run, index, workdir):
    nested = "[" * DEEP + "]" * DEEP
    index.route("/pypi/deep/json", {"body": '{"info": {"version": "1.0", "requires_dist": ["x", %s]},'
                                            ' "releases": %s}' % (nested, nested)})
    index.route("/pypi/deeper/json", {"body": '{"info": %s}' % ("{\"a\":" * DEEP + "1" + "}" * DEEP)})

    result = run("""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        info = w.get_info("deep")
        print(info.version, info.dependencies)
        print(repr(w.get_info("deeper").version))
    """)

    assert result.returncode == 0, result
    assert result.out_lines == ["1.0 ['x']", "''"]
    assert result.err_lines == [
        "Error parsing dependencies for deep: [json.exception.type_error.302] type must be string, but is array",
        "error retrieving version. Retry or report an issue on GitHub.",
        "Error finding package version",
    ]


def test_deeply_nested_lock_file(run, index, workdir):
    text = ('{"packages": [%s], "extra": %s}'
            % (json.dumps(lock_entry("alpha")), "[" * DEEP + "]" * DEEP))
    (workdir / "tarn.wick").write_text(text)
    index.package("beta")

    result = run("""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        print([p.name for p in w.get_installed_packages()], w.is_installed("alpha"))
        print(w.install_packages(["beta"]))
    """)

    assert result.returncode == 0, result
    assert result.out_lines[0] == "['alpha'] True"
    assert result.out_lines[-1] == "False"
    assert result.err_lines == [
        "tarn.wick is nested more than 1000 levels deep and cannot be rewritten: ./tarn.wick",
        "Package not installed: beta",
    ]
    assert (workdir / "tarn.wick").read_text() == text


def test_twenty_writers_lose_nothing(index, workdir, base_env):
    writers, per_writer = 20, 25
    names = [[f"w{w:02d}-p{p:02d}" for p in range(per_writer)] for w in range(writers)]
    for group in names:
        for name in group:
            index.package(name)
    env = dict(base_env, TARNWICK_INDEX_URL=index.url)
    start = workdir / "start"
    code = textwrap.dedent("""
        import os, sys, time, tarnwick_core
        while not os.path.exists("start"):
            time.sleep(0.005)
        print(tarnwick_core.TW_Wrapper().install_packages(sys.argv[1:]))
    """)
    children = [subprocess.Popen([sys.executable, "-c", code, *group], cwd=workdir, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for group in names]
    time.sleep(0.5)
    start.write_text("go")
    results = [child.communicate(timeout=600) for child in children]

    for (out, err), child in zip(results, children):
        assert child.returncode == 0 and out.decode().splitlines()[-1] == "True", err.decode()
    recorded = [e["name"] for e in lock_entries(workdir)]
    assert sorted(recorded) == sorted(n for group in names for n in group)
