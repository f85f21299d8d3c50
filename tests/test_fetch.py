"""Concurrent index fetching and the shared cache, driven through the private
`tarnwick_core._fetch` bindings against the fake index: project listings,
wheel metadata by each of its three routes, the JSON release data, many
transfers on shared connections, stall limits, cancellation, downloads into
the cache, and cache entries shared by concurrent processes."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

METADATA = "Metadata-Version: 2.1\nName: demo-pkg\nVersion: 1.0\nRequires-Dist: numpy>=1.20\n\n"


def make_wheel(path, name="demo_pkg", version="1.0", metadata=METADATA, members=(),
               metadata_first=False, compression=zipfile.ZIP_DEFLATED):
    """A wheel with `members` ((name, bytes) pairs) and its dist-info; the
    METADATA member is written first or, as tools do, with the dist-info last."""
    dist_info = f"{name}-{version}.dist-info"
    entries = list(members)
    meta = [(f"{dist_info}/METADATA", metadata.encode()), (f"{dist_info}/WHEEL", b"Wheel-Version: 1.0\n")]
    entries = meta + entries if metadata_first else entries + meta
    with zipfile.ZipFile(path, "w", compression) as archive:
        for member, data in entries:
            archive.writestr(member, data)
    return path


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def fetch(run, tmp_path):
    """fetch(code, env=None) -> the JSON value the child prints last. The
    child has `f` (the bindings), `index_url` and `cache` (a fresh cache
    folder) at hand."""
    cache = tmp_path / "cache"

    def runner(code, env=None, timeout=120):
        prologue = f"import json, time, tarnwick_core, os\nf = tarnwick_core._fetch\ncache = {str(cache)!r}\n" \
                   "index_url = os.environ['TARNWICK_INDEX_URL']\n"
        result = run(prologue + textwrap.dedent(code), env=env, timeout=timeout)
        assert result.returncode == 0, result
        return json.loads(result.out_lines[-1])
    runner.cache = cache
    return runner


def listing_page(files, name="demo-pkg", versions=("1.0",)):
    return {"meta": {"api-version": "1.1"}, "name": name, "versions": list(versions), "files": files}


def serve_wheel(index, path, url_path, **reply):
    index.route(url_path, {"download": str(path), **reply})


# ---------------------------------------------------------------- listings

def test_listing_reads_every_field_and_resolves_addresses(fetch, index):
    files = [
        {"filename": "demo_pkg-1.0-py3-none-any.whl", "url": "../../packages/ab/demo_pkg-1.0-py3-none-any.whl",
         "hashes": {"sha256": "AB" * 32}, "requires-python": ">=3.8", "yanked": False, "size": 1234,
         "core-metadata": {"sha256": "cd" * 32}, "upload-time": "2024-01-02T03:04:05.000000Z"},
        {"filename": "demo_pkg-0.9.tar.gz", "url": "/files/demo_pkg-0.9.tar.gz", "hashes": {},
         "requires-python": None, "yanked": "broken build", "dist-info-metadata": True},
        {"filename": "demo_pkg-0.8.tar.gz", "url": "https://mirror.invalid/x/demo_pkg-0.8.tar.gz",
         "hashes": {"sha256": "ef" * 32}, "yanked": True, "core-metadata": False},
    ]
    index.route("/simple/demo-pkg/", {"simple": listing_page(files, versions=["0.8", "0.9", "1.0"])})
    listing = fetch("print(json.dumps(f.listing(index_url, 'Demo_.Pkg', cache)))")
    assert listing["name"] == "demo-pkg" and listing["versions"] == ["0.8", "0.9", "1.0"]
    wheel, sdist, old = listing["files"]
    assert wheel == {
        "filename": "demo_pkg-1.0-py3-none-any.whl", "url": f"{index.url}/packages/ab/demo_pkg-1.0-py3-none-any.whl",
        "sha256": "ab" * 32, "requires_python": ">=3.8", "yanked": False, "yanked_reason": "", "size": 1234,
        "core_metadata": True, "core_metadata_sha256": "cd" * 32, "upload_time": "2024-01-02T03:04:05.000000Z"}
    assert (sdist["url"], sdist["sha256"], sdist["requires_python"], sdist["size"]) == \
        (f"{index.url}/files/demo_pkg-0.9.tar.gz", "", None, None)
    assert (sdist["yanked"], sdist["yanked_reason"], sdist["core_metadata"]) == (True, "broken build", True)
    assert (old["url"], old["yanked"], old["core_metadata"]) == ("https://mirror.invalid/x/demo_pkg-0.8.tar.gz", True, False)
    [request] = index.requests()
    assert request["path"] == "/simple/demo-pkg/"
    assert request["accept"] == "application/vnd.pypi.simple.v1+json"


@pytest.mark.parametrize("base, reference, expected", [
    ("http://h/simple/a/", "../../packages/x.whl", "http://h/packages/x.whl"),
    ("http://h/simple/a/", "x.whl#sha256=00", "http://h/simple/a/x.whl#sha256=00"),
    ("http://h/simple/a/", "/root/x.whl", "http://h/root/x.whl"),
    ("http://h:8/simple/a/", "//other:9/x.whl", "http://other:9/x.whl"),
    ("http://h/simple/a/", "https://o/p/x.whl", "https://o/p/x.whl"),
])
def test_file_addresses_resolve_against_the_page(base, reference, expected):
    import tarnwick_core
    assert tarnwick_core._fetch.resolve_address(base, reference) == expected


@pytest.mark.parametrize("reply, message", [
    (None, "No project named demo-pkg on the index"),
    ({"status": 500, "json": {}}, "The index answered 500"),
    ({"html": "<html></html>"}, "Malformed project listing"),
    ({"simple": {"name": "demo-pkg"}}, "no list of files"),
    ({"simple": listing_page([{"filename": "a.whl"}])}, "file a.whl has no url"),
])
def test_listing_failures_are_errors_with_a_reason(fetch, index, reply, message):
    if reply:
        index.route("/simple/demo-pkg/", reply)
    error = fetch("""
        try:
            f.listing(index_url, 'demo-pkg', cache)
            print(json.dumps(None))
        except RuntimeError as e:
            print(json.dumps(str(e)))
    """)
    assert error is not None and message in error


@pytest.mark.parametrize("validators, conditional_header, value", [
    ({"etag": '"v7"'}, "if_none_match", '"v7"'),
    ({"last_modified": "Tue, 02 Jan 2024 03:04:05 GMT"}, "if_modified_since", "Tue, 02 Jan 2024 03:04:05 GMT"),
    ({}, None, None),
])
def test_listing_is_revalidated_with_the_servers_validators(fetch, index, validators, conditional_header, value):
    files = [{"filename": "demo_pkg-1.0.tar.gz", "url": "../../p/demo_pkg-1.0.tar.gz", "hashes": {}}]
    index.route("/simple/demo-pkg/", {"simple": listing_page(files), **validators})
    urls = fetch("""
        runs = [f.listing(index_url, 'demo-pkg', cache), f.listing(index_url, 'demo-pkg', cache),
                f.listing(index_url, 'demo-pkg', cache, refresh=True)]
        print(json.dumps([[file['url'] for file in r['files']] for r in runs]))
    """)
    assert urls == [[f"{index.url}/p/demo_pkg-1.0.tar.gz"]] * 3
    first, second, refreshed = index.requests()
    assert first["if_none_match"] is None and first["if_modified_since"] is None
    assert refreshed["if_none_match"] is None and refreshed["if_modified_since"] is None
    if conditional_header:
        assert second[conditional_header] == value
    else:
        assert second["if_none_match"] is None and second["if_modified_since"] is None


# ---------------------------------------------------------------- wheel metadata

WHEEL = "demo_pkg-1.0-py3-none-any.whl"


def zip64_wheel(path):
    """A wheel written with ZIP64 records throughout: every directory entry
    keeps its sizes and offset in the ZIP64 extra field, and the end record's
    fields are saturated, so only the ZIP64 end record locates the directory."""
    limits = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        make_wheel(path, members=[("demo_pkg/__init__.py", b"x = 1\n")], compression=zipfile.ZIP_STORED)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = limits
    data = bytearray(path.read_bytes())
    end = len(data) - 22
    data[end + 8:end + 12] = b"\xff" * 4     # entries on this disk, entries in all
    data[end + 12:end + 20] = b"\xff" * 8    # directory size and offset
    path.write_bytes(bytes(data))
    with zipfile.ZipFile(path) as archive:   # still a valid archive
        assert archive.read("demo_pkg-1.0.dist-info/METADATA").decode() == METADATA
    return path


WHEELS = {
    "small": lambda p: make_wheel(p, members=[("demo_pkg/__init__.py", b"x = 1\n")]),
    # METADATA at the front, 200 KiB after it: beyond the tail.
    "metadata_far_from_tail": lambda p: make_wheel(
        p, metadata_first=True, members=[("demo_pkg/blob.bin", os.urandom(200 * 1024))]),
    # 4000 entries: a central directory larger than the tail.
    "large_directory": lambda p: make_wheel(
        p, members=[(f"demo_pkg/module_{i:04d}_with_a_rather_long_file_name.py", b"") for i in range(4000)]),
    "zip64": zip64_wheel,
}


@pytest.mark.parametrize("wheel, reply, core_metadata, expected_ranges", [
    ("small", {}, False, ["bytes=-65536"]),
    ("metadata_far_from_tail", {}, False, ["bytes=-65536", "bytes=0-"]),
    ("large_directory", {}, False, ["bytes=-65536", "bytes="]),
    ("zip64", {}, False, ["bytes=-65536"]),
    ("metadata_far_from_tail", {"ranges": False}, False, ["bytes=-65536"]),
    ("small", {}, True, [None]),
], ids=["tail", "tail_then_member", "directory_beyond_tail", "zip64", "server_ignores_ranges", "metadata_file"])
def test_wheel_metadata_by_each_route_then_from_the_cache(fetch, index, tmp_path, wheel, reply,
                                                          core_metadata, expected_ranges):
    path = WHEELS[wheel](tmp_path / WHEEL)
    serve_wheel(index, path, f"/packages/{WHEEL}", **reply)
    if core_metadata:
        metadata_file = tmp_path / "METADATA"
        metadata_file.write_text(METADATA)
        index.route(f"/packages/{WHEEL}.metadata", {"download": str(metadata_file)})
    file = {"filename": WHEEL, "url": f"{index.url}/packages/{WHEEL}", "sha256": sha256(path),
            "core_metadata": core_metadata,
            "core_metadata_sha256": hashlib.sha256(METADATA.encode()).hexdigest() if core_metadata else ""}
    results = fetch(f"""
        file = {file!r}
        runs = [f.wheel_metadata([file], cache), f.wheel_metadata([file], cache)]
        print(json.dumps([[text.decode() if text else error for text, error in r] for r in runs]))
    """)
    assert results == [[METADATA], [METADATA]]
    requests = index.requests()  # the second run is served by the cache alone
    assert len(requests) == len(expected_ranges)
    for request, expected in zip(requests, expected_ranges):
        if expected is None:
            assert (request["path"], request["range"]) == (f"/packages/{WHEEL}.metadata", None)
        else:
            assert request["path"] == f"/packages/{WHEEL}" and request["range"].startswith(expected)


def test_a_missing_metadata_file_falls_back_to_the_wheel(fetch, index, tmp_path):
    path = WHEELS["small"](tmp_path / WHEEL)
    serve_wheel(index, path, f"/packages/{WHEEL}")
    file = {"filename": WHEEL, "url": f"{index.url}/packages/{WHEEL}", "sha256": "", "core_metadata": True}
    [[text, error]] = fetch(f"print(json.dumps([[t.decode(), e] for t, e in f.wheel_metadata([{file!r}], cache)]))")
    assert (text, error) == (METADATA, None)
    assert [(r["path"], r["range"]) for r in index.requests()] == \
        [(f"/packages/{WHEEL}.metadata", None), (f"/packages/{WHEEL}", "bytes=-65536")]


@pytest.mark.parametrize("setup, message", [
    ("not_a_zip", "not a ZIP archive"),
    ("no_metadata", "the wheel has no .dist-info/METADATA"),
    ("damaged_member", "fails its CRC-32 check"),
    ("metadata_file_hash", "the metadata file does not match its sha256"),
    ("missing_wheel", "the index answered 404"),
])
def test_wheel_metadata_failures_name_the_file_and_the_reason(fetch, index, tmp_path, setup, message):
    path = tmp_path / WHEEL
    core_metadata = setup == "metadata_file_hash"
    if setup == "not_a_zip":
        path.write_bytes(b"<html>not found</html>" * 100)
    elif setup == "no_metadata":
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("demo_pkg/__init__.py", b"")
    elif setup == "damaged_member":
        make_wheel(path, compression=zipfile.ZIP_STORED)
        data = path.read_bytes()
        path.write_bytes(data.replace(b"numpy>=1.20", b"numpy>=9.99"))
    elif setup == "metadata_file_hash":
        (tmp_path / "METADATA").write_text(METADATA)
        index.route(f"/packages/{WHEEL}.metadata", {"download": str(tmp_path / "METADATA")})
    if setup != "missing_wheel":
        serve_wheel(index, path if path.exists() else tmp_path / "METADATA", f"/packages/{WHEEL}")
    file = {"filename": WHEEL, "url": f"{index.url}/packages/{WHEEL}", "sha256": "",
            "core_metadata": core_metadata, "core_metadata_sha256": "00" * 32}
    [[text, error]] = fetch(f"print(json.dumps([[t, e] for t, e in f.wheel_metadata([{file!r}], cache)]))")
    assert text is None
    assert error.startswith(f"Cannot read the metadata of {WHEEL}: ") and message in error
    assert not (fetch.cache / "metadata-v1").exists()


def test_release_dependencies_from_the_json_interface_are_kept(fetch, index):
    index.route("/pypi/old-pkg/2.0/json", {"json": {"info": {
        "requires_dist": ["six", "attrs>=20; extra == 'tests'"], "requires_python": ">=3.7"}}})
    index.route("/pypi/bare/1.0/json", {"json": {"info": {"requires_dist": None, "requires_python": ""}}})
    result = fetch("""
        runs = [f.release_dependencies(index_url, 'old-pkg', '2.0', cache) for _ in range(2)]
        runs.append(f.release_dependencies(index_url, 'bare', '1.0', cache))
        print(json.dumps(runs))
    """)
    assert result == [[["six", "attrs>=20; extra == 'tests'"], ">=3.7"]] * 2 + [[[], None]]
    assert index.paths() == ["/pypi/old-pkg/2.0/json", "/pypi/bare/1.0/json"]


# ---------------------------------------------------------------- transfers

def test_many_requests_share_a_bounded_set_of_connections(fetch, index):
    for i in range(40):
        index.route(f"/doc/{i}", {"body": f"document {i}", "delay_ms": 150})
    bodies, totals = fetch("""
        replies, totals = f.fetch_many([{'url': f'{index_url}/doc/{i}'} for i in range(40)],
                                       connections_per_host=4, with_totals=True)
        print(json.dumps([[[r['status'], r['body'].decode(), r['error']] for r in replies], totals]))
    """)
    assert bodies == [[200, f"document {i}", ""] for i in range(40)]
    connections = {request["connection"] for request in index.requests()}
    assert len(index.requests()) == 40
    # Transfers overlapped (more than one connection), and no more
    # connections were opened than allowed: the rest were reused.
    assert 2 <= len(connections) <= 4
    assert totals == {"transfers": 40, "connections_opened": len(connections),
                      "bytes_received": sum(len(f"document {i}") for i in range(40))}


def test_range_and_conditional_requests_reach_the_server(fetch, index, tmp_path):
    blob = tmp_path / "blob.bin"
    blob.write_bytes(bytes(range(256)) * 4)
    index.route("/blob", {"download": str(blob), "etag": '"e1"'})
    replies = fetch("""
        replies = f.fetch_many([{'url': f'{index_url}/blob', 'range': (10, 6)},
                                {'url': f'{index_url}/blob', 'range': (None, 4)},
                                {'url': f'{index_url}/blob', 'if_none_match': '"e1"'}])
        print(json.dumps([[r['status'], list(r['body']), r['content_range'], r['etag']] for r in replies]))
    """)
    assert replies == [[206, list(range(10, 16)), "bytes 10-15/1024", '"e1"'],
                       [206, [252, 253, 254, 255], "bytes 1020-1023/1024", '"e1"'],
                       [304, [], "", '"e1"']]


def test_a_stalled_transfer_ends_after_the_stall_limit(fetch, index):
    index.route("/stall", {"stall": True, "stall_seconds": 30})
    [reply] = fetch("""
        replies = f.fetch_many([{'url': f'{index_url}/stall'}])
        print(json.dumps([{'error': r['error'], 'cancelled': r['cancelled']} for r in replies]))
    """, env={"TARNWICK_HTTP_TIMEOUT": "1"}, timeout=20)
    assert reply["error"].startswith(f"Failed to fetch {index.url}/stall: ")
    assert not reply["cancelled"]


def test_cancellation_ends_running_transfers_promptly(fetch, index):
    index.route("/stall", {"stall": True, "stall_seconds": 30})
    index.route("/quick", {"body": "done"})
    replies = fetch("""
        start = time.monotonic()
        replies = f.fetch_many([{'url': f'{index_url}/quick'}, {'url': f'{index_url}/stall'}],
                               cancel=lambda: time.monotonic() - start > 0.5)
        print(json.dumps([[r['status'], r['cancelled'], r['error'], time.monotonic() - start < 5] for r in replies]))
    """, env={"TARNWICK_HTTP_TIMEOUT": "60"}, timeout=30)
    assert replies[0] == [200, False, "", True]
    assert replies[1][1:] == [True, f"Cancelled: {index.url}/stall", True]


def test_transfers_run_without_the_interpreter_lock(fetch, index):
    index.route("/slow", {"body": "late", "delay_ms": 1000})
    ticks = fetch("""
        import threading
        ticks, done = 0, threading.Event()
        worker = threading.Thread(target=lambda: (f.fetch_many([{'url': f'{index_url}/slow'}]), done.set()))
        worker.start()
        while not done.is_set():
            ticks += 1
            time.sleep(0.01)
        worker.join()
        print(json.dumps(ticks))
    """)
    # Held for the whole second, the lock would leave the main thread one
    # tick or two.
    assert ticks > 20


@pytest.mark.parametrize("variable, value, expected", [
    ("TARNWICK_CACHE_DIR", "/c/tw", "/c/tw"),
    ("XDG_CACHE_HOME", "/c/xdg", "/c/xdg/tarnwick"),
    ("HOME", "/c/home", "/c/home/.cache/tarnwick"),
])
def test_cache_root_follows_the_environment(run, variable, value, expected):
    env = {"TARNWICK_CACHE_DIR": "", "XDG_CACHE_HOME": "", "HOME": "/c/unused", variable: value}
    result = run("import tarnwick_core; print(tarnwick_core._fetch.cache_root())", env=env)
    assert result.out == expected + "\n", result


# ---------------------------------------------------------------- downloads

def cache_leftovers(cache):
    return [p for p in cache.rglob("*") if ".tmp-" in p.name]


def files_under(folder):
    return [p for p in folder.rglob("*") if p.is_file()]


@pytest.fixture
def served_files(index, tmp_path):
    """Three wheels of different sizes served by the index, as download
    requests (url, sha256, size, filename)."""
    files = []
    for i, size in enumerate([10, 5000, 300_000]):
        name = f"pkg{i}-1.0-py3-none-any.whl"
        path = tmp_path / name
        path.write_bytes(os.urandom(size))
        index.route(f"/files/{name}", {"download": str(path)})
        files.append({"url": f"{index.url}/files/{name}", "sha256": sha256(path), "size": size, "filename": name})
    return files


def test_downloads_land_in_the_cache_by_hash_and_are_not_fetched_again(fetch, index, served_files):
    bad = dict(served_files[1], sha256="0" * 64, filename="bad-1.0-py3-none-any.whl")
    wanted = served_files + [bad]
    first, second = fetch(f"""
        runs = [f.download_files({wanted!r}, cache) for _ in range(2)]
        print(json.dumps(runs))
    """)
    paths, (done, total, reports) = first
    for (path, error), file in zip(paths[:3], served_files):
        assert error is None
        assert path == str(fetch.cache / "files-v1" / file["sha256"][:2] / file["sha256"] / file["filename"])
        assert hashlib.sha256(open(path, "rb").read()).hexdigest() == file["sha256"]
    bad_path, bad_error = paths[3]
    assert bad_path is None
    assert "Hash mismatch" in bad_error and bad["filename"] in bad_error
    assert files_under(fetch.cache / "files-v1" / "00" / bad["sha256"]) == []
    assert (done, total) == (sum(f["size"] for f in wanted),) * 2 and reports > 0
    assert second[0] == paths  # cached files again; the mismatch again
    # Each good file once; the mismatched one (served from pkg1's address) on
    # both runs, since it never entered the cache.
    assert sorted(index.paths()) == sorted([f"/files/{f['filename']}" for f in served_files] + [
        bad["url"][len(index.url):]] * 2)
    assert cache_leftovers(fetch.cache) == []


def test_files_kept_in_memory_come_back_as_checked_bytes(fetch, index, served_files):
    index.route("/files/gone.whl", {"body": "not here", "status": 404})
    gone = {"url": f"{index.url}/files/gone.whl", "sha256": "ab" * 32, "size": 8, "filename": "gone.whl"}
    bad = dict(served_files[2], sha256="0" * 64, filename="bad-1.0-py3-none-any.whl")
    wanted = [dict(file, in_memory=True) for file in served_files + [bad, gone]]
    paths = fetch(f"""
        import hashlib
        paths, _ = f.download_files({wanted!r}, cache)
        print(json.dumps([[None if body is None else hashlib.sha256(body).hexdigest(), error]
                          for body, error in paths]))
    """)
    assert paths[:3] == [[file["sha256"], None] for file in served_files]
    assert paths[3][0] is None and "Hash mismatch" in paths[3][1] and bad["filename"] in paths[3][1]
    assert paths[4] == [None, f"The index answered 404 for {gone['url']}"]
    # Nothing of them is written to the cache.
    assert not (fetch.cache / "files-v1").exists() or files_under(fetch.cache / "files-v1") == []


def test_large_files_wait_their_turn_and_a_failed_one_passes_it_on(fetch, index, tmp_path, served_files):
    """Files of 4 MiB and more are fetched two at a time in the order given
    (small ones at once), so each large one arrives as early as it can; a
    large file that fails lets the next one start as surely as one that
    arrives."""
    large = []
    for name, route in [("first", {"delay_ms": 700}), ("gone", {"delay_ms": 700, "status": 404}),
                        ("mismatched", {}), ("last", {})]:
        path = tmp_path / f"{name}-1.0-py3-none-any.whl"
        path.write_bytes(os.urandom(4 << 20))
        url_path = f"/files/{path.name}"
        index.route(url_path, {"body": "not here"} | route if name == "gone" else {"download": str(path)} | route)
        large.append({"url": index.url + url_path, "sha256": "0" * 64 if name == "mismatched" else sha256(path),
                      "size": 4 << 20, "filename": path.name, "in_memory": name != "last"})
    small = served_files[2]
    paths = fetch(f"""
        import hashlib
        results, _ = f.download_files({large + [small]!r}, cache)
        print(json.dumps([[None if got is None else got if isinstance(got, str)
                           else hashlib.sha256(got).hexdigest(), error] for got, error in results]))
    """)
    assert paths[0] == [large[0]["sha256"], None]
    assert paths[1] == [None, f"The index answered 404 for {large[1]['url']}"]
    assert paths[2][0] is None and "Hash mismatch" in paths[2][1]
    assert paths[3][1] is None and hashlib.sha256(open(paths[3][0], "rb").read()).hexdigest() == large[3]["sha256"]
    assert paths[4][1] is None
    asked = {entry["path"]: entry["time"] for entry in index.requests()}
    when = lambda file: asked[file["url"][len(index.url):]]  # noqa: E731
    # The server holds the first two back for 0.7 s: the other large files
    # are asked for only after one of them ended, the small file before that.
    for late in large[2:]:
        assert when(late) >= min(when(large[0]), when(large[1])) + 0.6
        assert when(small) < when(late)


@pytest.mark.parametrize("file, message", [
    ({"sha256": "", "filename": "a.whl"}, "No sha256 given for a.whl"),
    ({"sha256": "ab" * 32, "filename": "../a.whl"}, "Unusable sha256 or file name for ../a.whl"),
    ({"sha256": "xy" * 32, "filename": "a.whl"}, "Unusable sha256 or file name for a.whl"),
])
def test_download_requests_that_cannot_be_kept_are_refused(fetch, index, file, message):
    [[[path, error]], _] = fetch(f"print(json.dumps(f.download_files([{dict(file, url=index.url + '/a.whl')!r}], cache)))")
    assert (path, error) == (None, message)
    assert index.paths() == []


def test_a_cancelled_download_leaves_nothing_in_the_cache(fetch, index, served_files):
    index.route("/files/slow.whl", {"stall": True, "stall_seconds": 30})
    slow = {"url": f"{index.url}/files/slow.whl", "sha256": "ab" * 32, "size": 100, "filename": "slow.whl"}
    [paths, _] = fetch(f"""
        start = time.monotonic()
        print(json.dumps(f.download_files({[served_files[0], slow]!r}, cache,
                                          cancel=lambda: time.monotonic() - start > 0.5)))
    """, env={"TARNWICK_HTTP_TIMEOUT": "60"}, timeout=20)
    assert paths[1] == [None, f"Cancelled: {slow['url']}"]
    assert files_under(fetch.cache / "files-v1" / "ab" / slow["sha256"]) == []
    assert cache_leftovers(fetch.cache) == []


def test_concurrent_processes_share_the_cache_without_torn_entries(index, base_env, tmp_path, served_files):
    cache = tmp_path / "shared-cache"
    files = [{"filename": f["filename"], "url": f["url"], "sha256": f["sha256"], "size": f["size"]}
             for f in served_files]
    for file in served_files:
        index.route(f"/files/{file['filename']}", {"download": index.routes[f"/files/{file['filename']}"]["download"],
                                                   "delay_ms": 200})
    index.route("/simple/demo-pkg/", {"simple": listing_page([]), "etag": '"x"', "delay_ms": 200})
    code = textwrap.dedent(f"""
        import json, tarnwick_core
        f = tarnwick_core._fetch
        paths, _ = f.download_files({files!r}, {str(cache)!r})
        f.listing({index.url!r}, 'demo-pkg', {str(cache)!r})
        print(json.dumps(paths))
    """)
    env = dict(base_env, TARNWICK_INDEX_URL=index.url)
    children = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=tmp_path) for _ in range(4)]
    outputs = [child.communicate(timeout=60) for child in children]
    assert [child.returncode for child in children] == [0] * 4, outputs
    results = [json.loads(out) for out, _ in outputs]
    assert all(result == results[0] for result in results)
    for (path, error), file in zip(results[0], files):
        assert error is None and sha256(type(cache)(path)) == file["sha256"]
    assert len(list((cache / "simple-v1").rglob("*.json"))) == 1
    assert cache_leftovers(cache) == []


@pytest.fixture
def h2_index(tmp_path):
    """The HTTP/2 server of h2_index.py with a certificate made for 127.0.0.1,
    trusted by the child through SSL_CERT_FILE."""
    folder = tmp_path / "h2"
    folder.mkdir()
    cert, key, log = folder / "cert.pem", folder / "key.pem", folder / "requests.log"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(key), "-out", str(cert), "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    server = subprocess.Popen([sys.executable, str(Path(__file__).parent / "h2_index.py"), str(cert), str(key),
                               str(log), "150"], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    yield {"url": f"https://127.0.0.1:{port}", "env": {"SSL_CERT_FILE": str(cert)}, "log": log}
    server.kill()
    server.wait()
    server.stdout.close()


def test_requests_are_multiplexed_over_one_http2_connection(fetch, h2_index):
    bodies = fetch(f"""
        replies = f.fetch_many([{{'url': f'{h2_index["url"]}/doc/{{i}}'}} for i in range(30)])
        print(json.dumps([[r['status'], r['body'].decode(), r['error']] for r in replies]))
    """, env=h2_index["env"])
    assert bodies == [[200, f"document {i}", ""] for i in range(30)]
    requests = [json.loads(line) for line in h2_index["log"].read_text().splitlines()]
    assert len(requests) == 30
    assert {r["http_version"] for r in requests} == {"2"}
    assert len({r["client_port"] for r in requests}) == 1


def test_a_cache_that_cannot_be_written(fetch, index, tmp_path, served_files):
    """A download fails with the reason; metadata, which the cache only
    speeds up, is still returned."""
    blocked = tmp_path / "not-a-folder"
    blocked.write_text("a file where the cache root should be")
    wheel = WHEELS["small"](tmp_path / WHEEL)
    serve_wheel(index, wheel, f"/packages/{WHEEL}")
    file = {"filename": WHEEL, "url": f"{index.url}/packages/{WHEEL}", "sha256": sha256(wheel)}
    download, metadata = fetch(f"""
        [[path, error]], _ = f.download_files({served_files[:1]!r}, {str(blocked)!r})
        [[text, problem]] = f.wheel_metadata([{file!r}], {str(blocked)!r})
        print(json.dumps([[path, error], [text.decode(), problem]]))
    """)
    assert download[0] is None
    assert download[1].startswith(f"Cannot create folder {blocked}") and download[1].endswith("Not a directory")
    assert metadata == [METADATA, None]
