"""The wheel installer: unpacking into the cache, installing into a real
virtual environment, replacing and removing by RECORD, refusing unsafe
archives, and surviving an install killed at any point."""

import csv
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import zipfile
from pathlib import Path

import pytest

from tarnwick_core import _installer as installer
from wheels import make_wheel, record_hash
from conftest import venv_python

DEMO_ENTRY_POINTS = textwrap.dedent("""\
    [console_scripts]
    demo-cli = demo.cli:main
    [gui_scripts]
    demo-gui = demo.cli:gui [extra]
    [demo.plugins]
    ignored = demo:nothing
    """)


def demo_files(version="1.0"):
    return {
        "demo/__init__.py": f"VERSION = {version!r}\n",
        "demo/cli.py": "import sys\ndef main():\n    print('demo says', sys.argv[1:])\n    return 3\n"
                       "def gui():\n    return 0\n",
        "demo/run.sh": "#!/bin/sh\necho run\n",
        "demo/data.txt": "plain data\n",
        "demo_paths.pth": "demo_extra\n",
        "demo_extra/extramod.py": "ANSWER = 42\n",
        f"demo-{version}.data/scripts/demo-tool": "#!python -u\nimport demo\nprint('tool', demo.VERSION)\n",
        f"demo-{version}.data/scripts/plain.sh": "#!/bin/sh\necho plain\n",
        f"demo-{version}.data/data/share/demo/readme.txt": "shared\n",
        f"demo-{version}.data/headers/demo.h": "#define DEMO 1\n",
    }




def scheme_of(env):
    code = ("import json, sys, sysconfig; p = sysconfig.get_paths(); "
            "print(json.dumps({'purelib': p['purelib'], 'platlib': p['platlib'], "
            "'scripts': p['scripts'], 'data': p['data'], "
            "'headers': sys.prefix + '/include/site/python3/demo', 'interpreter': sys.executable}))")
    out = subprocess.run([venv_python(env), "-c", code], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


@pytest.fixture
def make_env(template_venv, tmp_path):
    def copy(name="env"):
        env = tmp_path / name
        shutil.copytree(template_venv, env, symlinks=True)
        return env, scheme_of(env)
    return copy


@pytest.fixture
def wheels(tmp_path):
    folder = tmp_path / "wheels"
    folder.mkdir()
    return folder


def pip(env, *args):
    return subprocess.run([venv_python(env), "-m", "pip", "--disable-pip-version-check", *args],
                          capture_output=True, text=True)


def pip_versions(env):
    listed = json.loads(pip(env, "list", "--format", "json").stdout)
    return {entry["name"].lower(): entry["version"] for entry in listed}


def record_rows(dist_info):
    with open(Path(dist_info) / "RECORD", newline="") as handle:
        return list(csv.reader(handle))


def assert_record_matches_disk(dist_info):
    """Every RECORD line names an existing file with that hash and size."""
    site = Path(dist_info).parent
    rows = record_rows(dist_info)
    for path, digest, size in rows:
        target = (site / path).resolve()
        if path.endswith("/RECORD"):
            assert digest == "" and size == ""
            continue
        data = target.read_bytes()
        assert (digest, size) == (record_hash(data), str(len(data))), path
    return {str((site / path).resolve()) for path, _, _ in rows}


def leftovers(*folders):
    """Staging or unpacking folders the installer left behind."""
    return [p for folder in folders for p in Path(folder).glob(".*") if "tarnwick" in p.name
            or p.name.startswith(".staging-")]


@pytest.mark.parametrize("purelib", [True, False], ids=["pure", "platform"])
def test_installed_wheel_works_in_the_environment(make_env, wheels, tmp_path, purelib):
    env, scheme = make_env()
    tag = "py3-none-any" if purelib else "cp311-cp311-linux_x86_64"
    wheel = make_wheel(wheels, "demo", "1.0", demo_files(), purelib=purelib, tag=tag,
                       entry_points=DEMO_ENTRY_POINTS, executable={"demo/run.sh"})
    dist = installer.install_wheel(str(wheel), scheme, cache_root=str(tmp_path / "cache"))
    site = Path(scheme["purelib"] if purelib else scheme["platlib"])
    assert (dist["name"], dist["version"], dist["installer"]) == ("demo", "1.0", "tarnwick")
    assert Path(dist["dist_info"]) == site / "demo-1.0.dist-info"
    assert (site / "demo-1.0.dist-info" / "INSTALLER").read_text() == "tarnwick\n"
    assert not (site / "demo-1.0.dist-info" / "direct_url.json").exists()

    # The package and the folder its .pth file adds are importable.
    probe = subprocess.run([venv_python(env), "-c",
                            "import demo, extramod; print(demo.VERSION, extramod.ANSWER)"],
                           capture_output=True, text=True)
    assert probe.stdout == "1.0 42\n", probe.stderr

    bin_folder = Path(scheme["scripts"])
    console = subprocess.run([str(bin_folder / "demo-cli"), "a", "b"], capture_output=True, text=True)
    assert (console.returncode, console.stdout) == (3, "demo says ['a', 'b']\n"), console.stderr
    tool = subprocess.run([str(bin_folder / "demo-tool")], capture_output=True, text=True)
    assert tool.stdout == "tool 1.0\n", tool.stderr
    shebang = f"#!{scheme['interpreter']}"
    assert (bin_folder / "demo-tool").read_text().splitlines()[0] == shebang + " -u"
    assert (bin_folder / "demo-gui").read_text().splitlines()[0] == shebang
    for script in ("demo-cli", "demo-gui", "demo-tool", "plain.sh"):
        assert (bin_folder / script).stat().st_mode & 0o777 == 0o755, script
    assert (site / "demo" / "run.sh").stat().st_mode & 0o111
    assert not (site / "demo" / "data.txt").stat().st_mode & 0o111

    assert (Path(scheme["data"]) / "share/demo/readme.txt").read_text() == "shared\n"
    assert (Path(scheme["headers"]) / "demo.h").read_text() == "#define DEMO 1\n"

    recorded = assert_record_matches_disk(dist["dist_info"])
    assert str(bin_folder / "demo-cli") in recorded
    assert str(Path(scheme["data"]) / "share/demo/readme.txt") in recorded
    assert pip_versions(env)["demo"] == "1.0"
    assert pip(env, "check").returncode == 0
    assert not leftovers(site, bin_folder, scheme["data"])


def test_data_purelib_of_a_platform_wheel_goes_to_purelib(make_env, wheels, tmp_path):
    env, scheme = make_env()
    scheme["purelib"] = str(env / "pure")  # apart from platlib, to see where each file goes
    wheel = make_wheel(wheels, "split", "1.0", {"split_native.py": "", "split-1.0.data/purelib/split_pure.py": ""},
                       purelib=False, tag="cp311-cp311-linux_x86_64")
    installer.install_wheel(str(wheel), scheme, cache_root=str(tmp_path / "cache"))
    assert (Path(scheme["platlib"]) / "split_native.py").exists()
    assert (Path(scheme["purelib"]) / "split_pure.py").exists()
    assert (Path(scheme["platlib"]) / "split-1.0.dist-info").is_dir()


def test_cache_entry_is_keyed_by_hash_and_reused(wheels, tmp_path):
    wheel = make_wheel(wheels, "demo", "1.0", demo_files(), executable={"demo/run.sh"})
    cache = tmp_path / "cache"
    digest = installer.file_sha256(str(wheel))
    first = installer.unpack_wheel_to_cache(str(wheel), str(cache), digest.upper())
    assert first == {"root": str(cache / "wheels-v1" / digest), "sha256": digest,
                     "name": "demo", "version": "1.0"}
    run_sh = Path(first["root"]) / "demo" / "run.sh"
    assert run_sh.stat().st_mode & 0o777 == 0o755
    assert (Path(first["root"]) / "demo-1.0.data/scripts/plain.sh").stat().st_mode & 0o111
    # A second unpack finds the entry and writes nothing.
    before = run_sh.stat().st_ino
    assert installer.unpack_wheel_to_cache(str(wheel), str(cache)) == first
    assert run_sh.stat().st_ino == before
    assert os.listdir(cache / "wheels-v1") == [digest]
    # With the expected hash of an entry present, the file is not even read.
    wheel.unlink()
    assert installer.unpack_wheel_to_cache(str(wheel), str(cache), digest) == first


def test_hash_mismatch_is_refused_before_unpacking(wheels, tmp_path):
    wheel = make_wheel(wheels, "demo", "1.0", {"demo/__init__.py": ""})
    with pytest.raises(RuntimeError, match=r"demo-1.0-py3-none-any.whl: sha256 mismatch \(expected 0+, got [0-9a-f]{64}\)"):
        installer.unpack_wheel_to_cache(str(wheel), str(tmp_path / "cache"), "0" * 64)
    with pytest.raises(RuntimeError, match="sha256 mismatch"):
        installer.verify_sha256(str(wheel), "ab" * 32)
    assert not (tmp_path / "cache").exists()


def _wheel_cases():
    ok = {"good/__init__.py": ""}
    return [
        ("dotdot", dict(unlisted=[("good/../../evil.py", b"x")]), "unsafe member 'good/../../evil.py': a '..' segment"),
        ("absolute", dict(unlisted=[("/tmp/evil.py", b"x")]), "unsafe member '/tmp/evil.py': an absolute path"),
        ("backslash", dict(unlisted=[("good\\..\\..\\evil.py", b"x")]), "a backslash in the member name"),
        ("drive", dict(unlisted=[("C:/evil.py", b"x")]), "a drive letter"),
        ("duplicate", dict(unlisted=[("good/__init__.py", b"x")]), "duplicate member 'good/__init__.py'"),
        ("file-and-folder", dict(unlisted=[("good/__init__.py/x", b"x")]), "is both a file and a folder"),
        ("link-outside", dict(symlinks={"good/escape": "../../outside"}), "link member 'good/escape' points outside the wheel"),
        ("link-absolute", dict(symlinks={"good/escape": "/etc/passwd"}), "points outside the wheel ('/etc/passwd')"),
        ("write-through-link", dict(symlinks={"good/sub": "."}, unlisted=[("good/sub/x.py", b"x")]), "is both a file and a folder"),
        ("not-in-record", dict(unlisted=[("good/extra.py", b"x")]), "member 'good/extra.py' is not listed in RECORD"),
        ("wrong-record-hash", dict(record_hashes={"good/__init__.py": record_hash(b"other")}), "member 'good/__init__.py' does not match its RECORD hash"),
    ], ok


@pytest.mark.filterwarnings("ignore:Duplicate name")
@pytest.mark.parametrize("spoil,message", [c[1:] for c in _wheel_cases()[0]],
                         ids=[c[0] for c in _wheel_cases()[0]])
def test_unsafe_or_damaged_wheel_is_refused_whole(make_env, wheels, tmp_path, spoil, message):
    env, scheme = make_env()
    wheel = make_wheel(wheels, "good", "1.0", _wheel_cases()[1], **spoil)
    site_before = sorted(os.listdir(scheme["purelib"]))
    with pytest.raises(RuntimeError) as raised:
        installer.install_wheel(str(wheel), scheme, cache_root=str(tmp_path / "cache"))
    assert str(raised.value).startswith("good-1.0-py3-none-any.whl: ")
    assert message in str(raised.value)
    assert sorted(os.listdir(scheme["purelib"])) == site_before
    store = tmp_path / "cache" / "wheels-v1"
    assert not store.exists() or os.listdir(store) == []
    assert not list(tmp_path.rglob("evil.py")) and not (tmp_path / "outside").exists()


@pytest.mark.parametrize("source", ["file", "memory"])
@pytest.mark.parametrize("padding", [0, 8], ids=["small", "unpacked-by-several-threads"])
@pytest.mark.parametrize("compression", [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED], ids=["deflated", "stored"])
def test_corrupted_member_data_is_refused(wheels, tmp_path, compression, padding, source):
    """Bytes changed inside the archive (the RECORD still matches the
    original) are caught by the archive's own checksum, also when the wheel
    is large enough to be unpacked by several threads, and when it is
    inflated in place from memory (a published wheel whose hash is locked
    can still be damaged inside)."""
    pads = {f"good/pad{i}.bin": bytes(4 << 20) for i in range(padding)}
    wheel = make_wheel(wheels, "good", "1.0", {"good/__init__.py": "VALUE = 1\n" * 400, **pads},
                       compression=compression)
    with zipfile.ZipFile(wheel) as archive:
        info = archive.getinfo("good/__init__.py")
    data = bytearray(wheel.read_bytes())
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    data[start + info.compress_size // 2] ^= 0x55
    wheel.write_bytes(bytes(data))
    cache = str(tmp_path / "cache")
    with pytest.raises(RuntimeError, match="^good-1.0-py3-none-any.whl: damaged archive member 'good/__init__.py'$"):
        if source == "file":
            installer.unpack_wheel_to_cache(str(wheel), cache)
        else:
            installer.unpack_wheel_bytes_to_cache(bytes(data), wheel.name, cache, installer.file_sha256(str(wheel)))
    assert os.listdir(tmp_path / "cache" / "wheels-v1") == []


@pytest.mark.parametrize("record_ok", [True, False], ids=["intact", "wrong-record-hash"])
def test_member_too_large_for_memory_is_streamed_and_checked(wheels, tmp_path, record_ok):
    big = b"0123456789abcdef" * (65 * 2**16)  # 65 MiB, past the in-memory limit
    hashes = {} if record_ok else {"big/blob.bin": record_hash(b"other")}
    wheel = make_wheel(wheels, "big", "1.0", {"big/blob.bin": big}, record_hashes=hashes)
    cache = tmp_path / "cache"
    if record_ok:
        root = Path(installer.unpack_wheel_to_cache(str(wheel), str(cache))["root"])
        assert (root / "big" / "blob.bin").read_bytes() == big
    else:
        with pytest.raises(RuntimeError, match="member 'big/blob.bin' does not match its RECORD hash"):
            installer.unpack_wheel_to_cache(str(wheel), str(cache))
        assert os.listdir(cache / "wheels-v1") == []


def test_link_inside_the_wheel_is_kept(make_env, wheels, tmp_path):
    env, scheme = make_env()
    wheel = make_wheel(wheels, "linky", "1.0", {"linky/__init__.py": "", "linky/real.txt": "r"},
                       symlinks={"linky/alias.txt": "real.txt"})
    installer.install_wheel(str(wheel), scheme, cache_root=str(tmp_path / "cache"))
    alias = Path(scheme["purelib"]) / "linky" / "alias.txt"
    assert alias.is_symlink() and alias.read_text() == "r"


@pytest.mark.parametrize("entry_points,message", [
    ("[console_scripts]\nx = os:system('id')\n", "entry point is not module:function"),
    ("[console_scripts]\n../x = demo:main\n", "unsafe script name"),
    ("[console_scripts]\nx = demo\n", "entry point is not module:function"),
])
def test_entry_point_that_is_not_a_plain_name_fails_the_install(make_env, wheels, tmp_path,
                                                               entry_points, message):
    env, scheme = make_env()
    wheel = make_wheel(wheels, "ep", "1.0", {"ep.py": ""}, entry_points=entry_points)
    with pytest.raises(RuntimeError, match=f"^ep 1.0: .*{message}"):
        installer.install_wheel(str(wheel), scheme, cache_root=str(tmp_path / "cache"))
    assert not list(Path(scheme["purelib"]).glob("ep*"))
    assert not leftovers(scheme["purelib"], scheme["scripts"])


def test_upgrade_replaces_by_record_and_uninstall_removes_exactly_it(make_env, wheels, tmp_path):
    env, scheme = make_env()
    site, bin_folder = Path(scheme["purelib"]), Path(scheme["scripts"])
    cache = str(tmp_path / "cache")
    old_files = {**demo_files("1.0"), "demo/old_only.py": "", "demo/sub/deep.py": ""}
    new_files = {**demo_files("2.0"), "demo/new_only.py": ""}
    installer.install_wheel(str(make_wheel(wheels, "demo", "1.0", old_files, entry_points=DEMO_ENTRY_POINTS)),
                            scheme, cache_root=cache)
    # Bytecode Python caches is not in RECORD, yet must not keep folders alive.
    subprocess.run([venv_python(env), "-c", "import demo.sub.deep, demo.old_only"], check=True)
    (site / "unrelated.py").write_text("")

    new = installer.install_wheel(str(make_wheel(wheels, "demo", "2.0", new_files)), scheme, cache_root=cache)
    assert not (site / "demo" / "old_only.py").exists()
    assert not (site / "demo" / "sub").exists()
    assert not (site / "demo-1.0.dist-info").exists()
    assert not (bin_folder / "demo-cli").exists()  # the new version has no entry points
    assert (site / "demo" / "new_only.py").exists() and (site / "unrelated.py").exists()
    assert_record_matches_disk(new["dist_info"])
    assert pip_versions(env)["demo"] == "2.0"

    listed = installer.list_installed(str(site))
    assert [d["normalized_name"] for d in listed] == sorted(pip_versions(env))
    assert {d["normalized_name"]: d["installer"] for d in listed}["pip"] == "pip"

    installer.uninstall(str(site), "Demo", scheme)
    assert not [p for p in site.iterdir() if p.name.startswith("demo")]
    assert not (bin_folder / "demo-tool").exists()
    assert not (Path(scheme["data"]) / "share" / "demo").exists()
    assert (site / "unrelated.py").exists()
    assert "demo" not in pip_versions(env) and "pip" in pip_versions(env)
    assert pip(env, "check").returncode == 0


@pytest.mark.parametrize("outside", ["../../../../../../../{victim}", "{victim}"],
                         ids=["relative", "absolute"])
def test_uninstall_refuses_a_record_reaching_outside(make_env, wheels, tmp_path, outside):
    env, scheme = make_env()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    dist = installer.install_wheel(str(make_wheel(wheels, "demo", "1.0", {"demo/__init__.py": ""})),
                                   scheme, cache_root=str(tmp_path / "cache"))
    with open(Path(dist["dist_info"]) / "RECORD", "a") as record:
        record.write(outside.format(victim=str(victim).lstrip("/") if outside.startswith("..") else victim) + ",,\n")
    with pytest.raises(RuntimeError, match="^demo: RECORD lists .*victim.txt' outside the environment; nothing was removed"):
        installer.uninstall(scheme["purelib"], "demo", scheme)
    assert victim.read_text() == "keep me"
    assert (Path(scheme["purelib"]) / "demo" / "__init__.py").exists()


@pytest.mark.parametrize("link_mode", ["hardlink_or_copy", "copy"])
def test_second_environment_links_files_from_the_cache(make_env, wheels, tmp_path, link_mode):
    cache = tmp_path / "cache"
    wheel = make_wheel(wheels, "demo", "1.0", demo_files(), entry_points=DEMO_ENTRY_POINTS)
    tree = installer.unpack_wheel_to_cache(str(wheel), str(cache))["root"]
    for name in ("one", "two"):
        env, scheme = make_env(name)
        dist = installer.install_wheel(tree, scheme, link_mode=link_mode)
        site = Path(scheme["purelib"])
        cached = Path(tree) / "demo" / "cli.py"
        same = (site / "demo" / "cli.py").stat().st_ino == cached.stat().st_ino
        assert same == (link_mode == "hardlink_or_copy")
        # Files the installer changes are written, never links into the cache.
        for written in ("demo-1.0.dist-info/RECORD", "demo-1.0.dist-info/INSTALLER"):
            assert (site / written).stat().st_nlink == 1
        assert (Path(scheme["scripts"]) / "demo-tool").stat().st_nlink == 1
        assert_record_matches_disk(dist["dist_info"])
    assert (cached.stat().st_nlink == 3) == (link_mode == "hardlink_or_copy")
    assert (Path(tree) / "demo-1.0.data/scripts/demo-tool").read_text().startswith("#!python")


def test_cache_on_another_file_system_is_copied_from(make_env, wheels, tmp_path):
    other = Path("/dev/shm")
    if not other.is_dir() or other.stat().st_dev == tmp_path.stat().st_dev:
        pytest.skip("needs /dev/shm on a file system of its own")
    cache = Path(tempfile.mkdtemp(dir=other, prefix="tarnwick-test-cache-"))
    try:
        env, scheme = make_env()
        dist = installer.install_wheel(str(make_wheel(wheels, "demo", "1.0", demo_files(),
                                                      executable={"demo/run.sh"})),
                                       scheme, cache_root=str(cache))
        installed = Path(scheme["purelib"]) / "demo" / "run.sh"
        assert installed.stat().st_dev != cache.stat().st_dev
        assert installed.stat().st_mode & 0o777 == 0o755
        assert_record_matches_disk(dist["dist_info"])
    finally:
        shutil.rmtree(cache)


def test_parallel_installs_share_namespace_folders(wheels, tmp_path):
    """Two distributions of one namespace package, installed from two threads
    at once (each call releases the interpreter lock): neither disturbs the
    other's staging folders, and both land whole in the shared folders."""
    from concurrent.futures import ThreadPoolExecutor
    cache = str(tmp_path / "cache")
    pair = [make_wheel(wheels, f"ns_{part}", "1.0", {f"ns/{part}/__init__.py": part,
                                                     f"ns_{part}-1.0.data/data/share/ns/{part}.txt": part})
            for part in ("a", "b")]
    trees = [installer.unpack_wheel_to_cache(str(wheel), cache)["root"] for wheel in pair]
    for attempt in range(15):
        prefix = tmp_path / f"prefix{attempt}"
        site = prefix / "site"
        scheme = {"purelib": str(site), "platlib": str(site), "scripts": str(prefix / "bin"),
                  "data": str(prefix), "headers": str(prefix / "include"), "interpreter": sys.executable}
        with ThreadPoolExecutor(max_workers=2) as pool:
            list(pool.map(lambda tree: installer.install_wheel(tree, scheme), trees))
        assert sorted(p.name for p in (site / "ns").iterdir()) == ["a", "b"]
        assert sorted(p.name for p in (prefix / "share" / "ns").iterdir()) == ["a.txt", "b.txt"]
        assert [d["name"] for d in installer.list_installed(str(site))] == ["ns_a", "ns_b"]


def test_direct_url_is_written_when_given(make_env, wheels, tmp_path):
    env, scheme = make_env()
    direct = '{"url": "file:///wheels/demo-1.0-py3-none-any.whl", "archive_info": {}}'
    dist = installer.install_wheel(str(make_wheel(wheels, "demo", "1.0", {"demo/__init__.py": ""})),
                                   scheme, direct_url_json=direct)
    assert (Path(dist["dist_info"]) / "direct_url.json").read_text() == direct
    assert_record_matches_disk(dist["dist_info"])
    assert not leftovers(scheme["purelib"])  # the cacheless unpack folder is gone


KILLED_INSTALL = """
import json, sys, time
from tarnwick_core import _installer
wheel, scheme, cache = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
print("go", flush=True)
began = time.monotonic()
_installer.install_wheel(wheel, scheme, cache_root=cache)
print(time.monotonic() - began, flush=True)
"""


def test_install_killed_at_any_point_is_completed_by_a_rerun(make_env, wheels, tmp_path):
    """An upgrade killed with SIGKILL at random moments of the install call,
    with a cold cache and a warm one. Whenever the new version is visible it
    is whole, and a re-run ends with exactly the new version. Many top-level
    modules make the final moves a large share of the call."""
    many = {f"demo_mod{i:04d}.py": f"X = {i}\n" for i in range(1500)}
    old = make_wheel(wheels, "demo", "1.0", {**demo_files("1.0"), "demo/old_only.py": ""},
                     entry_points=DEMO_ENTRY_POINTS)
    newer = make_wheel(wheels, "demo", "2.0", {**demo_files("2.0"), **many}, entry_points=DEMO_ENTRY_POINTS)

    def start(env_scheme, cache):
        child = subprocess.Popen([sys.executable, "-c", KILLED_INSTALL, str(newer), json.dumps(env_scheme),
                                  str(cache)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "go\n"
        return child

    def call_time(warm):
        env, scheme = make_env(f"timing-{warm}")
        cache = tmp_path / f"timing-cache-{warm}"
        if warm:
            installer.unpack_wheel_to_cache(str(newer), str(cache))
        child = start(scheme, cache)
        seconds = float(child.stdout.readline())
        assert child.wait() == 0
        child.stdout.close()
        return seconds

    durations = {warm: call_time(warm) for warm in (False, True)}
    rng = random.Random(17)
    for attempt in range(8):
        warm = attempt % 2 == 1
        env, scheme = make_env(f"killed{attempt}")
        site = Path(scheme["purelib"])
        cache = tmp_path / f"cache{attempt}"
        installer.install_wheel(str(old), scheme, cache_root=str(cache))
        if warm:
            installer.unpack_wheel_to_cache(str(newer), str(cache))
        child = start(scheme, cache)
        time.sleep(rng.uniform(0, durations[warm]))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        visible = site / "demo-2.0.dist-info"
        if visible.exists():
            assert_record_matches_disk(visible)

        dist = installer.install_wheel(str(newer), scheme, cache_root=str(cache))
        assert pip_versions(env)["demo"] == "2.0"
        assert pip(env, "check").returncode == 0
        assert sorted(p.name for p in site.glob("demo-*.dist-info")) == ["demo-2.0.dist-info"]
        assert not (site / "demo" / "old_only.py").exists()
        recorded = assert_record_matches_disk(dist["dist_info"])
        installed = {str(p) for p in site.glob("demo*") if p.is_file()}
        installed |= {str(p) for p in (site / "demo").rglob("*") if p.is_file() and "__pycache__" not in p.parts}
        assert installed <= recorded
        probe = subprocess.run([venv_python(env), "-c", "import demo, demo_mod1499 as m; print(demo.VERSION, m.X)"],
                               capture_output=True, text=True)
        assert probe.stdout == "2.0 1499\n", probe.stderr
        # What the killed run was staging is cleared by the next one.
        assert not leftovers(site, scheme["scripts"], scheme["data"], cache / "wheels-v1")
