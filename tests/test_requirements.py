"""The requirement language against the reference implementation, `packaging`:
versions, specifier sets, dependency strings, markers, wheel names, supported
tags, the target interpreter probe and core metadata.

The corpus is every `requires_dist` string and version string of a few dozen
real index documents (tests/data/index_strings.json) plus the benchmark
generator's specifiers and versions. Deliberate differences, each with a test
of its own:
- version numbers beyond 64 bits are refused (the reference takes any size);
- a marker literal with a backslash or a line break is refused (the reference
  reads Python escapes in it).
"""

import functools
import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
from packaging import tags as ptags
from packaging.markers import Marker as PMarker
from packaging.markers import default_environment
from packaging.requirements import InvalidRequirement
from packaging.requirements import Requirement as PRequirement
from packaging.specifiers import SpecifierSet as PSpecifierSet
from packaging.utils import parse_wheel_filename
from packaging.version import InvalidVersion
from packaging.version import Version as PVersion

import tarnwick_core.requirements as rq

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bench"))
import generate  # noqa: E402  (the benchmark's document generator)

INDEX = json.loads((HERE / "data" / "index_strings.json").read_text())


def reference(call, *args, **kwargs):
    """The reference's answer, or "error" when it raises."""
    try:
        return call(*args, **kwargs)
    except Exception:
        return "error"


def ours(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except ValueError:
        return "error"


def generated_requires_dist(count):
    writer = generate.Writer(7)
    out = []
    while len(out) < count:
        out += writer.requires_dist(["numpy", "scipy", "python-dateutil", "typing-extensions"], 25)
    return out


# Environments to evaluate markers in: this machine and two quite different
# targets, one of them a pre-release interpreter.
HOST = default_environment()
ENVIRONMENTS = [
    HOST,
    dict(HOST, sys_platform="win32", platform_system="Windows", os_name="nt", platform_machine="AMD64",
         python_version="3.8", python_full_version="3.8.10", implementation_version="3.8.10"),
    dict(HOST, sys_platform="darwin", platform_system="Darwin", platform_machine="arm64",
         python_version="3.13", python_full_version="3.13.0rc1", implementation_version="3.13.0rc1",
         platform_release="23.4.0"),
]


# ------------------------------------------------------------------ versions

TRICKY_VERSIONS = [
    "1.0", "v1.0", " 1.0 ", "1.0.0", "1!2.0", "0!0", "1.0a", "1.0alpha2", "1.0.a.2", "1.0-a-2", "1.0_a_2",
    "1.0pre", "1.0preview1", "1.0c1", "1.0RC1", "1.0b", "1.0a.", "1.0.", "1.0-", "1.0-1", "1.0-r", "1.0rev2",
    "1.0.post", "1.0post-1", "1.0.r", "1.0.dev", "1.0dev-3", "1.0-dev", "1.0-1.dev2", "1.0.post1.dev",
    "1.0a-1", "1.0a.dev", "1.0a-", "1.0a.-1", "1.0r1.dev0", "1.0a1.post2.dev3+x", "01.02.03", "1.0+ubuntu.1",
    "1.0+UBUNTU-1_2", "1.0+", "1.0+a..b", "1.0+007", "1.0.0.0+0", "1.0+abc.5", "1.0+5.abc", "1", "", "1.0 a",
    "1.0\t", "1.0_post", "1.0.post.1", "1.0.rc.1", "1.0alp", "V1.0", "1.0.1.2.3.4.5.6", "1.0.*", "a1.0",
]


def version_fields(v):
    return (str(v), v.epoch, tuple(v.release), v.pre, v.post, v.dev, v.local, v.is_prerelease,
            v.is_postrelease, v.is_devrelease, v.base_version, v.public)


def test_versions_parse_normalise_and_order_like_the_reference():
    writer = generate.Writer(3)
    texts = INDEX["versions"] + [writer.version() for _ in range(2000)] + TRICKY_VERSIONS
    assert len(texts) > 10000
    valid = []
    for text in texts:
        expected = reference(PVersion, text)
        got = ours(rq.Version, text)
        assert (expected == "error") == (got == "error"), text
        if expected != "error":
            assert version_fields(got) == version_fields(expected), text
            valid.append(text)
    # The same total order: sort by ours, and the reference agrees that each
    # neighbour is no greater than the next.
    by_ours = sorted(valid, key=functools.cmp_to_key(
        lambda a, b: -1 if rq.Version(a) < rq.Version(b) else int(rq.Version(b) < rq.Version(a))))
    assert all(PVersion(a) <= PVersion(b) for a, b in zip(by_ours, by_ours[1:]))
    assert all((rq.Version(a) == rq.Version(b)) == (PVersion(a) == PVersion(b))
               for a, b in zip(by_ours, by_ours[1:]))


def test_equal_versions_are_one_set_member():
    assert len({rq.Version(v) for v in ["1.0", "1.0.0", "v1.0", "1.0+A.5", "1.0+a-5", "1.0+a.05"]}) == 2


def test_an_invalid_version_is_an_error_naming_the_text():
    with pytest.raises(ValueError, match="Invalid version: '1.0-'"):
        rq.Version("1.0-")


def test_version_numbers_beyond_64_bits_are_refused():
    assert str(PVersion("99999999999999999999")) == "99999999999999999999"
    with pytest.raises(ValueError, match="64 bits"):
        rq.Version("99999999999999999999")
    assert str(rq.Version("18446744073709551615")) == "18446744073709551615"


# --------------------------------------------------------------- specifiers

TRICKY_SPECIFIERS = [
    "", ">=1.0", "==1.0.*", "!=1.0.*", "==1!1.0.*", "==1.*", "==1.0+local", "!=1.0+x", "==1.0.0", "==v1.0",
    "~=1.0", "~=1", "~=1.4.5a4", "~=2.2.post3", "~=1.0.dev0", "===foo", "===1.0", "===", "<1.0", "<1.0rc1",
    "<1.0.post2", ">1.0", ">1.0a1", ">1.0.post1", ">1.0.dev1", "<=1.0", "<=1.0.dev0", ">=1.0a", "!=1.0",
    ">=1.0,<2", ">=1.0,,<2", ",", "== 1.0", ">=1.0 ,  <2.0", "==1.0.*.*", ">=1.0+x", "<1.0.*", "==1.0a1.*",
    "==1.0.*+x", ">=1.0 <2.0", "=>1.0", ">=1.0,>=1.0.0,<2", "==1!1.0.0,==1!1.0,==1.0.0.0,~=1.0,~=1.0.0",
]
CANDIDATES = [
    "0.9", "0.9+x", "1.0", "1.0.0", "1.0a1", "1.0a1+x", "1.0a2", "1.0b1", "1.0rc1", "1.0.dev0", "1.0.post1",
    "1.0.post1+x", "1.0.post2", "1.0.post2.dev0", "1.0+local", "1.0+x", "1.0.1", "1.1", "1.1a1", "1.4.5",
    "1.4.6a1", "1.5", "2.0", "2.0.dev1", "2.2.post3", "2.3", "3.0", "1!1.0", "1!1.5",
]


@pytest.mark.parametrize("text", TRICKY_SPECIFIERS)
def test_specifier_sets_match_the_reference(text):
    expected = reference(PSpecifierSet, text)
    got = ours(rq.SpecifierSet, text)
    assert (isinstance(expected, str)) == (isinstance(got, str)), text
    if isinstance(expected, str):
        return
    assert str(got) == str(expected)
    for prereleases in (None, True, False):
        for candidate in CANDIDATES:
            assert got.contains(candidate, prereleases) == expected.contains(candidate, prereleases=prereleases), \
                (candidate, prereleases)
        finals = [c for c in CANDIDATES if not PVersion(c).is_prerelease]
        for pool in (CANDIDATES, ["1.0a1", "1.0b1"], ["0.5", "1.0a1"], finals):
            assert got.filter(pool, prereleases) == list(expected.filter(pool, prereleases=prereleases)), \
                (pool, prereleases)


@pytest.mark.parametrize("specifier, pool, chosen", [
    (">=1.0", ["0.9", "1.0", "2.0b1"], ["1.0"]),            # a final release hides pre-releases
    (">=1.0", ["0.9", "2.0b1", "2.0rc1"], ["2.0b1", "2.0rc1"]),  # unless none matches
    (">=2.0b1", ["1.0", "2.0b1", "2.0"], ["2.0b1", "2.0"]),  # naming one lets them in
    ("!=2.0b1", ["1.0", "2.0b2"], ["1.0"]),                 # excluding one does not
])
def test_filter_applies_the_prerelease_rule(specifier, pool, chosen):
    assert rq.SpecifierSet(specifier).filter(pool) == chosen


def test_requires_python_checks_agree_with_the_reference():
    pythons = ["2.7.18", "3.6.0", "3.8.10", "3.11.7", "3.12.0", "3.13.0rc1", "3.14.0a1"]
    for requires_python in INDEX["requires_python"] + [">=3.9", "~=3.10", ">=3.8,!=3.9.*", "<3.13"]:
        expected = reference(PSpecifierSet, requires_python)
        if isinstance(expected, str):
            with pytest.raises(ValueError):
                rq.check_requires_python(requires_python, "3.11.7")
            continue
        for python in pythons:
            assert rq.check_requires_python(requires_python, python) == expected.contains(python, prereleases=True), \
                (requires_python, python)


# ------------------------------------------------------- dependency strings

def compare_requirement(text):
    expected = reference(PRequirement, text)
    got = ours(rq.Requirement, text)
    assert (isinstance(expected, str)) == (isinstance(got, str)), text
    if isinstance(expected, str):
        return
    assert str(got) == str(expected)
    assert got.name == expected.name
    assert got.normalized_name == rq.normalize_name(expected.name)
    assert got.extras == sorted(expected.extras)
    assert str(got.specifier) == str(expected.specifier)
    assert got.url == expected.url
    assert (got.marker is None) == (expected.marker is None)
    if expected.marker is None:
        return
    assert str(got.marker) == str(expected.marker)
    for env in ENVIRONMENTS:
        for extra in ("", "test", "docs", "Sql_Other", ["test", "docs"]):
            want = reference(expected.marker.evaluate, dict(env, extra=extra))
            assert ours(got.marker.evaluate, env, extra) == want, (text, env["sys_platform"], extra)


def test_requires_dist_corpus_matches_the_reference():
    corpus = [text for texts in INDEX["requires_dist"].values() for text in texts]
    corpus += generated_requires_dist(5000)
    assert len(corpus) > 7000
    for text in corpus:
        compare_requirement(text)


@pytest.mark.parametrize("text", [
    "foo", "Foo.Bar_baz", "A", "1", "foo[]", "foo[ a , b ]", "foo[a b]", "foo[a,]", "foo[b,a,b]", "foo[x-y]",
    "foo[.x]", "foo (>=1.0)", "foo(>=1.0 , <2)", "foo()", "foo ()", "foo (", "foo )", "foo (>=1.0,)",
    "foo>=1.0,", "foo >= 1.0 ,", "foo>=1.0;python_version<'4'", "foo >=1.0\t;\tos_name=='posix'",
    "foo @ https://example.invalid/a.whl", "foo @ https://example.invalid/a.whl ; os_name == 'posix'",
    "foo@https://example.invalid/a.whl;os_name=='posix'", "foo @ https://example.invalid/a.whl ;",
    "foo[a] @ file:///x", "foo @", "foo @ ", "foo ;", "foo; ", "foo-", "foo_", "-foo", "foo.", "fóo",
    "  foo  ", "foo bar", "foo==1.0 and", "foo;os_name=='a' extra", "foo==1.0.*", "foo>=1.0.*",
    "foo>=1.0+x", "foo[a](>=1)", "foo===bar", "foo===bar;os_name=='x'", "foo; (os_name == 'nt'",
    "foo>=1.0 ; extra == 'A.B'", "name[quux, strange];python_version<'2.7' and platform_version=='2'",
    "foo==1.0; os_name == 'a' or",
])
def test_tricky_dependency_strings_match_the_reference(text):
    compare_requirement(text)


@pytest.mark.parametrize("text", [
    'python_version < "3.12"', "python_version<'3.12'", '(python_version >= "3.11")', '(a == "b")',
    'python_version >= "3.11" and sys_platform == "linux" or os_name == "nt"',
    '((os_name == "nt") and (python_version > "2"))', '(os_name == "nt" and (os_name=="a"))',
    'os_name == "posix" or (python_version < "3" and extra == "x")', 'os.name == "posix"',
    'platform.machine == "x86_64"', 'python_implementation == "CPython"', '"linux" in sys_platform',
    '"lin" not in sys_platform', 'sys_platform not  in "linux"', 'sys_platform notin "x"',
    'python_version ~= "3.1"', 'python_version ~= "3"', 'os_name ~= "posix"', 'os_name === "posix"',
    'python_version === "3.11"', 'os_name < "z"', 'os_name >= "posix"', 'extra == "Test_X"', 'extra != "dev"',
    'extra > "a"', '"3.8" < python_version', 'python_full_version == "3.11.*"', 'python_version == "3.*"',
    'platform_release >= "5"', 'python_version in "3.10 3.11"', 'implementation_version > "3.11.0"',
    'python_version > "3.10.*"', 'python_full_version < "3.11.7rc1"', 'python_version != "3.11.0"',
    'os_name=="posix"and os_name=="posix"', 'os_name=="posix"andos_name=="posix"', 'extras == "x"',
    '"a" in extras', 'dependency_groups == "x"', 'foo == "x"', "os_name == 'it''s'", 'os_name == "it\'s"',
    "os_name == 'say \"hi\"'", 'os_name == ""', "", "and", "os_name ==", '(os_name == "a"',
    ' os_name == "posix" ', '\tos_name == "posix"',
])
def test_markers_match_the_reference(text):
    expected = reference(PMarker, text)
    got = ours(rq.Marker, text)
    assert (isinstance(expected, str)) == (isinstance(got, str)), text
    if isinstance(expected, str):
        return
    assert str(got) == str(expected)
    for env in ENVIRONMENTS:
        for extra in ("", "test-x", "dev", ["test-x", "dev"], []):
            want = reference(expected.evaluate, dict(env, extra=extra))
            assert ours(got.evaluate, env, extra) == want, (env["sys_platform"], extra)


def test_marker_literals_with_escapes_are_refused():
    assert PMarker(r'os_name == "a\tb"').evaluate(dict(HOST, os_name="a\tb"))
    with pytest.raises(ValueError, match="Invalid quoted string"):
        rq.Marker(r'os_name == "a\tb"')
    # Where the reference refuses too: a line break or a NUL inside quotes.
    for text in ('os_name == "a\nb"', 'os_name == "a\0b"'):
        assert reference(PMarker, text) == "error"
        with pytest.raises(ValueError, match="Invalid quoted string"):
            rq.Marker(text)


def test_a_requirement_applies_by_marker_and_requested_features():
    env = dict(HOST, python_version="3.11", python_full_version="3.11.4")
    req = rq.Requirement('pytest>=8; python_version >= "3.9" and extra == "Test"')
    assert not req.applies(env)
    assert req.applies(env, ["docs", "test"])
    assert rq.Requirement("numpy>=1.26").applies(env)
    with pytest.raises(ValueError, match="Undefined"):
        rq.Requirement('foo; os_name ~= "posix"').applies(env)


# ------------------------------------------------------------ wheels, tags

@pytest.mark.parametrize("filename", [
    "foo-1.0-py3-none-any.whl", "Foo_Bar-1.0-1-py3-none-any.whl", "foo-1.0-1abc-py2.py3-none-any.whl",
    "numpy-2.0.0-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
    "foo-1.0-CP311-ABI3-LINUX_X86_64.whl", "foo.bar-1.0-py3-none-any.whl", "foo-1.0-0-py3-none-any.whl",
    "foo-1.0-abc-py3-none-any.whl", "foo-1.0-py3-none.whl", "foo-1.0-py3-none-any.zip",
    "foo__bar-1.0-py3-none-any.whl", "foo-bar-1.0-py3-none-any.whl", "foo-x.y-py3-none-any.whl",
    "foo-1.0-py3..x-none-any.whl", "foo-1.0-3py-none-any.whl", "-1.0-py3-none-any.whl",
    "foo-1.0--py3-none-any.whl",
])
def test_wheel_names_match_the_reference(filename):
    expected = reference(parse_wheel_filename, filename)
    got = ours(rq.WheelName, filename)
    assert (isinstance(expected, str)) == (isinstance(got, str)), filename
    if isinstance(expected, str):
        return
    name, version, build, tag_set = expected
    assert (got.name, str(got.version), got.build) == (name, str(version), tuple(build))
    assert sorted(got.tags) == sorted(str(t) for t in tag_set)


def test_generated_wheel_names_parse_like_the_reference():
    writer = generate.Writer(5)
    wheels = [(tag, platform) for tag in generate.PYTHON_TAGS for platform in generate.WHEEL_PLATFORMS]
    files = writer.release_files("scikit-learn", "1.5.0", wheels)
    names = [f["filename"] for f in files if f["filename"].endswith(".whl")]
    assert names
    for filename in names:
        name, version, _, tag_set = parse_wheel_filename(filename)
        got = rq.WheelName(filename)
        assert (got.name, str(got.version)) == (name, str(version))
        assert sorted(got.tags) == sorted(str(t) for t in tag_set)


@pytest.fixture(scope="module")
def this_target():
    return rq.probe_interpreter(sys.executable)


def test_supported_tags_are_this_interpreters_sys_tags(this_target):
    assert this_target.supported_tags() == [str(t) for t in ptags.sys_tags()]


TARGETS = {
    "free-threaded 3.13 on aarch64": dict(version=[3, 13], gil_disabled=True, platform="linux-aarch64",
                                          glibc=[2, 28], musl=None),
    "debug 3.12 with glibc 2.17": dict(version=[3, 12], debug=True, glibc=[2, 17], musl=None),
    "32-bit build on x86_64": dict(is_32bit=True, glibc=[2, 31], musl=None),
    "musl on x86_64": dict(glibc=None, musl=[1, 2]),
}


@pytest.mark.parametrize("changes", TARGETS.values(), ids=TARGETS.keys())
def test_supported_tags_for_other_targets_match_the_reference(this_target, monkeypatch, changes):
    probe = json.loads(rq_json(this_target))
    probe.update(changes)
    target = rq.target_from_json(json.dumps(probe))

    # The reference computes tags for the running interpreter only; give it
    # the target's facts in place of this one's.
    from packaging import _manylinux, _musllinux
    config = {"Py_DEBUG": int(probe["debug"]), "Py_GIL_DISABLED": int(probe["gil_disabled"])}
    monkeypatch.setattr(ptags, "_get_config_var", lambda name, warn=False: config.get(name))
    monkeypatch.setattr(sysconfig, "get_platform", lambda: probe["platform"])
    monkeypatch.setattr(_manylinux, "_have_compatible_abi", lambda executable, archs: probe["glibc"] is not None)
    monkeypatch.setattr(_manylinux, "_get_glibc_version", lambda: tuple(probe["glibc"] or (-1, -1)))
    musl = probe["musl"] and _musllinux._MuslVersion(*probe["musl"])
    monkeypatch.setattr(_musllinux, "_get_musl_version", lambda executable: musl)
    version = tuple(probe["version"])
    platforms = list(ptags._linux_platforms(probe["is_32bit"]))
    expected = list(ptags.cpython_tags(version, platforms=platforms))
    expected += list(ptags.compatible_tags(version, "cp%d%d" % version, platforms))
    assert target.supported_tags() == [str(t) for t in expected]


def rq_json(target):
    """A probe reply describing `target`, for variations on it."""
    return json.dumps({
        "markers": target.markers, "implementation": target.implementation, "version": list(target.version),
        "soabi": target.soabi, "abiflags": target.abiflags, "gil_disabled": target.gil_disabled,
        "debug": target.debug, "platform": target.platform, "is_32bit": target.is_32bit,
        "glibc": target.glibc, "musl": target.musl, "executable": target.executable,
        "prefix": target.prefix, "paths": target.paths})


def test_best_tag_rank_prefers_the_most_specific_wheel(this_target):
    supported = this_target.supported_tags()
    major, minor = this_target.version
    cp = f"cp{major}{minor}"
    native = rq.best_tag_rank(f"pkg-1.0-{cp}-{cp}-{supported[1].split('-')[2]}.whl", supported)
    stable = rq.best_tag_rank(f"pkg-1.0-cp39-abi3-{supported[1].split('-')[2]}.whl", supported)
    pure = rq.best_tag_rank("pkg-1.0-py2.py3-none-any.whl", supported)
    assert native is not None and stable is not None and pure is not None
    assert native < stable < pure
    assert rq.best_tag_rank(f"pkg-1.0-{cp}-{cp}-win_amd64.whl", supported) is None


# -------------------------------------------------------- target interpreter

def test_probe_reads_the_target_interpreters_facts(this_target):
    assert this_target.markers == default_environment()
    assert this_target.executable == sys.executable
    assert this_target.prefix == sys.prefix
    paths = sysconfig.get_paths()
    assert this_target.paths == {key: paths[key] for key in ("purelib", "platlib", "scripts", "data", "include")}
    glibc = os.confstr("CS_GNU_LIBC_VERSION").split()[1].split(".")
    assert this_target.glibc == (int(glibc[0]), int(glibc[1]))


def test_probe_reads_an_environment_whose_path_needs_escaping(tmp_path):
    # Quotes, a backslash, accented letters and a character beyond the BMP
    # all travel through the description the interpreter prints.
    folder = tmp_path / 'dé "q" \\ 🐍'
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(folder)], check=True)
    target = rq.probe_interpreter(str(folder / "bin" / "python"))
    assert target.prefix == str(folder)
    assert target.paths["scripts"] == str(folder / "bin")
    assert target.paths["purelib"].startswith(str(folder) + "/lib/")


def test_probe_takes_the_values_the_target_prints(tmp_path, this_target):
    # A stand-in interpreter that records its arguments and describes a
    # Windows target: the values come from it, not from this process.
    reply = json.loads(rq_json(this_target))
    reply["markers"] = dict(reply["markers"], sys_platform="win32", os_name="nt")
    (tmp_path / "reply.json").write_text(json.dumps(reply))
    fake = tmp_path / "python"
    fake.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{tmp_path}/args"\ncat "{tmp_path}/reply.json"\n')
    fake.chmod(0o755)
    target = rq.probe_interpreter(str(fake))
    assert target.markers["sys_platform"] == "win32"
    args = (tmp_path / "args").read_text()
    assert args.startswith("-I\n-c\n")
    assert "import " in args and "sysconfig" in args


@pytest.mark.parametrize("program, message", [
    ("/nonexistent/python3", "Could not run"),
    ("false", "exited with status 1"),
    ("true", "Unreadable interpreter description"),
])
def test_probe_failures_are_errors(program, message):
    with pytest.raises(ValueError, match=message):
        rq.probe_interpreter(program)


# ------------------------------------------------------------ core metadata

METADATA = """\
Metadata-Version: 2.1
Name: Demo.Pkg
Version: 2.0.1
Summary: A demo
Requires-Python: >=3.9
Requires-Dist: numpy>=1.26
Requires-Dist: pandas (>=2.0) ;
  python_version >= "3.10"
Provides-Extra: test
Requires-Dist: pytest; extra == "test"
Description-Content-Type: text/markdown

Requires-Dist: not-a-field
"""


def test_core_metadata_fields_up_to_the_description():
    meta = rq.parse_core_metadata(METADATA.replace("\n", "\r\n"))
    assert meta == {
        "name": "Demo.Pkg", "version": "2.0.1", "requires_python": ">=3.9", "provides_extra": ["test"],
        "requires_dist": ["numpy>=1.26", 'pandas (>=2.0) ; python_version >= "3.10"',
                          'pytest; extra == "test"'],
    }
    for text in meta["requires_dist"]:
        compare_requirement(text)


@pytest.mark.parametrize("text", ["Version: 1.0\n", "Name: x\n  Version: 1\n", "no colon here\n"])
def test_core_metadata_without_name_and_version_is_an_error(text):
    with pytest.raises(ValueError):
        rq.parse_core_metadata(text)
