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
