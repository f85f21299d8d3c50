"""The lock file's text form and how it is written: a fresh file, recorded
entries, the time text, and writes that fail without harming the old file."""

import json
import os
import re
import stat

import textwrap

import pytest

from conftest import TIME_TEXT, lock_entry, lock_text

FRESH = (
    '{\n'
    '    "generated": "TIME",\n'
    '    "metadata": {\n'
    '        "platform": "windows",\n'
    '        "python_version": "",\n'
    '        "tarnwick_version": "1.0.0"\n'
    '    },\n'
    '    "packages": []\n'
    '}'
)

# Checks, inside the child, that a time text names a local moment between two
# instants (whole seconds) and that its weekday belongs to its date.
TIME_CHECK = """
    import time
    def time_text_fits(text, started, ended):
        moment = time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))
        return (int(started) <= moment <= ended
                and time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(moment)) == text)
"""

NOBODY = 65534


def code(*pieces):
    """Child code made of pieces indented each in its own way."""
    return "\n".join(textwrap.dedent(piece) for piece in pieces)


def pattern_of(text):
    """A regex for `text` in which each TIME stands for one time text."""
    return re.escape(text).replace("TIME", f"({TIME_TEXT})")


def limited_install(limit, name="alpha"):
    """Child code: install `name` while no file may grow beyond `limit` bytes
    (writes past it fail with EFBIG instead of ending the process)."""
    return f"""
        import resource, signal, time
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        import tarnwick_core
        started = time.time()
        print(tarnwick_core.TW_Wrapper().install_packages([{name!r}]))
        ended = time.time()
    """


def test_fresh_lock_file_is_the_nine_line_text(run, index, workdir):
    # The first install creates the lock file; recording the entry then needs
    # more than the fresh text's size and fails, so the fresh file stays.
    index.package("alpha", "2.0.1")
    result = run(code(limited_install(300), TIME_CHECK, """
        text = open("tarn.wick").read()
        generated = text.split('"generated": "')[1][:24]
        print(time_text_fits(generated, started, ended))
    """), env={"TZ": "ABC-13:45"})
    assert result.out_lines == ["Processing package: alpha",
                                "tarn.wick file not found, generating a new one",
                                "False", "True"], result
    assert result.err_lines == ["Failed to write to tarn.wick file: ./tarn.wick",
                                "Package not installed: alpha"]
    data = (workdir / "tarn.wick").read_bytes()
    assert re.fullmatch(pattern_of(FRESH), data.decode()), data
    assert data.count(b"\n") == 8 and not data.endswith(b"\n")
    assert sorted(p.name for p in workdir.iterdir()) == ["tarn.wick"]


def test_new_lock_file_gets_the_ordinary_mode(run, index, workdir):
    index.package("alpha", "2.0.1")
    result = run("""
        import os
        os.umask(0o027)
        import tarnwick_core
        print(tarnwick_core.TW_Wrapper().install_packages(["alpha"]))
    """)
    assert result.out_lines[-1] == "True", result
    assert stat.S_IMODE((workdir / "tarn.wick").stat().st_mode) == 0o640


def test_recorded_entries_are_written_in_key_order(run, index, workdir):
    index.package("alpha", "2.0.1", requires=["beta>=1.0"])
    index.package("beta", "1.0-ß \"q\" \\ \t")
    result = run(code(TIME_CHECK, """
        import tarnwick_core
        started = time.time()
        print(tarnwick_core.TW_Wrapper().install_packages(["alpha"]))
        ended = time.time()
        import re
        stamps = re.findall(r'"(?:generated|install_date)": "([^"]*)"', open("tarn.wick").read())
        print([time_text_fits(s, started, ended) for s in stamps])
    """), env={"TZ": "XYZ+11"})
    assert result.out_lines[-2:] == ["True", "[True, True, True]"], result
    expected = FRESH.replace('    "packages": []', """\
    "packages": [
        {
            "dependencies": [
                "beta"
            ],
            "install_date": "TIME",
            "name": "alpha",
            "source": "pypi",
            "version": "2.0.1"
        },
        {
            "dependencies": [],
            "install_date": "TIME",
            "name": "beta",
            "source": "pypi",
            "version": "1.0-ß \\"q\\" \\\\ \\t"
        }
    ]""")
    text = (workdir / "tarn.wick").read_bytes().decode("utf-8")
    assert re.fullmatch(pattern_of(expected), text), text


OLD_ENTRIES = [lock_entry("numpy", "2.0.1"), lock_entry("pandas", "2.2.0", ["numpy", "pytz"])]


@pytest.mark.parametrize("limit", [0, 64, "old size"])
def test_failed_write_keeps_the_old_lock_file(run, index, workdir, limit):
    index.package("alpha", "1.0.0")
    lock = workdir / "tarn.wick"
    original = lock_text(OLD_ENTRIES).encode()
    lock.write_bytes(original)
    if limit == "old size":
        limit = len(original)
    result = run(limited_install(limit))
    assert result.out_lines == ["Processing package: alpha", "tarn.wick file found, updating file",
                                "False"], result
    assert result.err_lines == ["Failed to write to tarn.wick file: ./tarn.wick",
                                "Package not installed: alpha"]
    assert lock.read_bytes() == original
    assert sorted(p.name for p in workdir.iterdir()) == ["tarn.wick"]


def drop_privileges():
    """Child code that turns a root child into the unprivileged user for
    good. The interpreter and the module are loaded first, so they need not
    be readable by that user."""
    if os.geteuid() != 0:
        return ""
    return f"""
        import os, tarnwick_core
        os.setgroups([])
        os.setresgid({NOBODY}, {NOBODY}, {NOBODY})
        os.setresuid({NOBODY}, {NOBODY}, {NOBODY})
    """


@pytest.mark.parametrize("case", ["read-only file", "read-only folder"])
def test_unwritable_lock_file_is_refused_and_left_alone(run, index, workdir, case):
    index.package("alpha", "1.0.0")
    lock = workdir / "tarn.wick"
    original = lock_text(OLD_ENTRIES).encode()
    lock.write_bytes(original)
    if case == "read-only file":
        # Owned by root (or read-only to its owner) in a folder anyone may write.
        lock.chmod(0o644 if os.geteuid() == 0 else 0o444)
        workdir.chmod(0o777)
    else:
        # The file itself may be written, the folder may not.
        if os.geteuid() == 0:
            os.chown(lock, NOBODY, NOBODY)
        workdir.chmod(0o555)
    try:
        result = run(code(drop_privileges(), """
            import tarnwick_core
            print(tarnwick_core.TW_Wrapper().install_packages(["alpha"]))
        """))
    finally:
        workdir.chmod(0o755)
    assert result.out_lines == ["Processing package: alpha", "tarn.wick file found, updating file",
                                "False"], result
    assert result.err_lines == ["Failed to open tarn.wick file for writing: ./tarn.wick",
                                "Package not installed: alpha"]
    assert lock.read_bytes() == original
    assert sorted(p.name for p in workdir.iterdir()) == ["tarn.wick"]


def test_rewrite_keeps_mode_and_owner(run, index, workdir):
    index.package("alpha", "1.0.0")
    lock = workdir / "tarn.wick"
    lock.write_text(lock_text(OLD_ENTRIES))
    lock.chmod(0o640)
    owner = (NOBODY, NOBODY) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(lock, *owner)
    result = run("""
        import os
        os.umask(0o077)
        import tarnwick_core
        print(tarnwick_core.TW_Wrapper().install_packages(["alpha"]))
    """)
    assert result.out_lines[-1] == "True", result
    info = lock.stat()
    assert stat.S_IMODE(info.st_mode) == 0o640
    assert (info.st_uid, info.st_gid) == owner
    assert [e["name"] for e in json.loads(lock.read_text())["packages"]] == ["numpy", "pandas", "alpha"]


@pytest.mark.parametrize("target_exists", [True, False])
def test_writing_through_a_symbolic_link_updates_its_target(run, index, workdir, tmp_path,
                                                            target_exists):
    index.package("alpha", "1.0.0")
    shared = tmp_path / "shared"
    shared.mkdir()
    target = shared / "project.wick"
    if target_exists:
        target.write_text(lock_text(OLD_ENTRIES))
    (workdir / "tarn.wick").symlink_to("../shared/project.wick")
    result = run("""
        import tarnwick_core
        print(tarnwick_core.TW_Wrapper().install_packages(["alpha"]))
    """)
    assert result.out_lines[-1] == "True", result
    assert (workdir / "tarn.wick").is_symlink()
    names = [e["name"] for e in json.loads(target.read_text())["packages"]]
    assert names == (["numpy", "pandas", "alpha"] if target_exists else ["alpha"])
    assert sorted(p.name for p in shared.iterdir()) == ["project.wick"]
    assert sorted(p.name for p in workdir.iterdir()) == ["tarn.wick"]


# ----- a lock file that is not a regular file -------------------------------

NOT_REGULAR = "tarn.wick is not a regular file: ./tarn.wick"

QUERIES_AND_WORKFLOWS = """
    import tarnwick_core
    w = tarnwick_core.TW_Wrapper()
    print("has", w.is_installed("alpha"), flush=True)
    print("list", w.get_installed_packages(), flush=True)
    print("add", w.install_packages(["alpha"]), flush=True)
    print("sync", w.sync_packages("."), flush=True)
"""


@pytest.mark.parametrize("kind", ["fifo", "link-to-dev-zero", "folder"])
def test_lock_file_that_is_not_a_regular_file_is_refused(run, index, workdir, kind):
    index.package("alpha")
    lock = workdir / "tarn.wick"
    if kind == "fifo":
        os.mkfifo(lock)
    elif kind == "folder":
        lock.mkdir()
    else:
        lock.symlink_to("/dev/zero")
    result = run(QUERIES_AND_WORKFLOWS, timeout=60)
    assert result.returncode == 0, result
    assert [line for line in result.out_lines if line.split()[0] in ("has", "list", "add", "sync")] == [
        "has False", "list []", "add False", "sync False"], result
    assert NOT_REGULAR in result.err_lines
    assert result.err_lines[-1] == "No tarn.wick file found.", result
    assert lock.is_symlink() or lock.is_fifo() or lock.is_dir()


# ----- temporary copies of the lock file ------------------------------------

def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".tarnwick-"))


def test_killed_rewrite_leaves_no_readable_copy_and_the_next_writer_cleans_up(run, index, workdir):
    import fcntl
    index.package("alpha", "1.0.0")
    index.package("beta", "1.0.0")
    lock = workdir / "tarn.wick"
    lock.write_text(lock_text(OLD_ENTRIES))
    lock.chmod(0o600)
    # Writing past the size limit ends the writer with SIGXFSZ in the middle
    # of its copy, as a kill would.
    result = run("""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)   # Python ignores it by default
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        import tarnwick_core
        tarnwick_core.TW_Wrapper().install_packages(["alpha"])
    """)
    assert result.returncode < 0, result
    [left] = temporaries(workdir)
    assert stat.S_IMODE((workdir / left).stat().st_mode) == 0o600
    # A temporary file that a live writer holds is not touched.
    live = workdir / ".tarnwick-0123456789abcdef.tmp"
    live.write_text("being written")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        result = run("""
            import tarnwick_core
            print(tarnwick_core.TW_Wrapper().install_packages(["beta"]))
        """)
    assert result.out_lines[-1] == "True", result
    assert temporaries(workdir) == [live.name]
    assert [e["name"] for e in json.loads(lock.read_text())["packages"]] == ["numpy", "pandas", "beta"]
    assert stat.S_IMODE(lock.stat().st_mode) == 0o600
