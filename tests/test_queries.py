"""The questions answered from the lock file: is_installed and
get_installed_packages, on sound and on damaged lock files."""

import json

import pytest

from conftest import lock_entry, lock_text

JSON_ERROR = "Error reading json object: "
EMPTY_INPUT = ("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
               "parsing value - unexpected end of input; expected '[', '{', or a literal")
NOT_JSON = ("[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
            "parsing value - invalid literal; last read: 'no'")
NOT_OBJECT = "[json.exception.type_error.305] cannot use operator[] with a string argument with "
NOT_STRING = "[json.exception.type_error.302] type must be string, but is "

# Child code: both queries on a fresh manager object, reported as JSON.
QUERIES = """
    import json, sys, tarnwick_core
    w = tarnwick_core.TW_Wrapper()
    found = w.is_installed("alpha")
    sys.stdout.flush()
    print("--")
    sys.stdout.flush()
    listed = [[p.name, p.version] for p in w.get_installed_packages()]
    print(json.dumps([found, listed]))
"""

PANDAS_2 = {**lock_entry("pandas"), "version": 2}
NULL_DEPENDENCY = lock_entry("pandas", dependencies=["numpy", None, "pytz"])
ALPHA = lock_entry("alpha")


@pytest.mark.parametrize("content, found, found_out, found_err, listed, listed_out, listed_err", [
    pytest.param(None, False, "", "Error reading tarn.wick file", [], "", JSON_ERROR + EMPTY_INPUT,
                 id="missing"),
    pytest.param("", False, "", "Error reading tarn.wick file", [], "", JSON_ERROR + EMPTY_INPUT,
                 id="empty"),
    pytest.param("not json", False, "", JSON_ERROR + NOT_JSON, [], "", JSON_ERROR + NOT_JSON,
                 id="not-json"),
    pytest.param("{}", False, "No packages installed in tarn.wick file.", "",
                 [], "No packages found in tarn.wick file.", "", id="no-packages-key"),
    pytest.param("[]", False, "No packages installed in tarn.wick file.", "",
                 [], "No packages found in tarn.wick file.", "", id="top-level-array"),
    pytest.param(lock_text([]), False, "", "", [], "", "", id="fresh"),
    pytest.param(lock_text(None), False, "", "", [], "", "", id="packages-null"),
    pytest.param('{"packages": "alpha"}', False, "", JSON_ERROR + NOT_OBJECT + "string",
                 [], "", JSON_ERROR + NOT_OBJECT + "string", id="packages-string"),
    pytest.param(lock_text([5, ALPHA]), False, "", JSON_ERROR + NOT_OBJECT + "number",
                 [], "", JSON_ERROR + NOT_OBJECT + "number", id="number-entry"),
    pytest.param(lock_text([lock_entry("numpy"), PANDAS_2, ALPHA]), True, "", "",
                 [["numpy", "1.0.0"]], "", JSON_ERROR + NOT_STRING + "number", id="numeric-version"),
    pytest.param(lock_text([lock_entry("numpy"), NULL_DEPENDENCY, ALPHA]), True, "", "",
                 [["numpy", "1.0.0"]], "", JSON_ERROR + NOT_STRING + "null", id="null-dependency"),
    pytest.param(lock_text([{**lock_entry("x"), "name": 5}, ALPHA]), True, "", "",
                 [], "", JSON_ERROR + NOT_STRING + "number", id="numeric-name"),
    pytest.param(json.dumps({"packages": {"b": lock_entry("beta"), "a": ALPHA}}), True, "", "",
                 [["alpha", "1.0.0"], ["beta", "1.0.0"]], "", "", id="packages-object"),
    pytest.param(lock_text([lock_entry("numpy"), ALPHA], newline="\r\n"), True, "", "",
                 [["numpy", "1.0.0"], ["alpha", "1.0.0"]], "", "", id="crlf"),
])
def test_queries_report_each_kind_of_lock_file(run, workdir, content, found, found_out, found_err,
                                               listed, listed_out, listed_err):
    lock = workdir / "tarn.wick"
    if content is not None:
        lock.write_bytes(content.encode())
        before = lock.stat()
    result = run(QUERIES)
    assert result.returncode == 0, result
    lines = result.out_lines
    split = lines.index("--")
    assert json.loads(lines[-1]) == [found, listed], result
    assert lines[:split] == ([found_out] if found_out else [])
    assert lines[split + 1:-1] == ([listed_out] if listed_out else [])
    assert result.err_lines == [line for line in (found_err, listed_err) if line]
    # Neither query writes, creates or replaces the lock file.
    if content is None:
        assert not lock.exists()
    else:
        after = lock.stat()
        assert lock.read_bytes() == content.encode()
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert sorted(p.name for p in workdir.iterdir()) == ([] if content is None else ["tarn.wick"])


def test_names_match_byte_for_byte(run, workdir):
    recorded = ["pandas", "scikit-learn", "naïve", "Zope.Interface"]
    (workdir / "tarn.wick").write_bytes(lock_text([lock_entry(n) for n in recorded]).encode())
    asked = {
        "pandas": True, "Pandas": False, "PANDAS": False, " pandas": False, "pandas ": False,
        "pandas\n": False, "pand": False, "pandas\x00": False, "": False,
        "scikit-learn": True, "scikit_learn": False, "scikit.learn": False, "Scikit-Learn": False,
        "naïve": True, "naive": False, "nai\u0308ve": False,
        "Zope.Interface": True, "zope.interface": False, "zope-interface": False,
    }
    result = run(f"""
        import json, tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        print(json.dumps({{name: w.is_installed(name) for name in {list(asked)!r}}}))
    """)
    assert (result.err, result.returncode) == ("", 0), result
    assert json.loads(result.out_lines[-1]) == asked


def test_records_carry_the_entries_strings(run, workdir):
    lock = workdir / "tarn.wick"
    first = [
        lock_entry("pandas", "2.2.0", ["numpy", "python-dateutil", "pytz"], date="Tue Dec 07 09:05:01 2027"),
        lock_entry("naïve", "1.0-ß", ["ünï"], source="local"),
        {**lock_entry("keyed"), "dependencies": {"b": "second", "a": "first"}},
        {**lock_entry("single"), "dependencies": "only"},
        {**lock_entry("nothing"), "dependencies": None},
    ]
    lock.write_bytes(lock_text(first).encode())
    grown = lock_text(first + [lock_entry("late")]).encode()
    result = run(f"""
        import json, tarnwick_core
        def fields(packages):
            return [[p.name, p.version, p.source, p.installDate, p.dependencies] for p in packages]
        w = tarnwick_core.TW_Wrapper()
        one = w.get_installed_packages()
        two = w.get_installed_packages()
        one[0].dependencies = ["changed"]
        one[0].name = "changed"
        three = w.get_installed_packages()
        open("tarn.wick", "wb").write({grown!r})
        other = tarnwick_core.TW_Wrapper()
        print(json.dumps({{
            "one": fields(two), "same": fields(two) == fields(three),
            "distinct": all(a is not b for a, b in zip(two, three)),
            "grown": [p.name for p in w.get_installed_packages()],
            "other": [p.name for p in other.get_installed_packages()],
        }}))
    """)
    assert (result.err, result.returncode) == ("", 0), result
    facts = json.loads(result.out_lines[-1])
    assert facts["one"] == [
        ["pandas", "2.2.0", "pypi", "Tue Dec 07 09:05:01 2027", ["numpy", "python-dateutil", "pytz"]],
        ["naïve", "1.0-ß", "local", "Sun Sep 16 01:03:52 1973", ["ünï"]],
        ["keyed", "1.0.0", "pypi", "Sun Sep 16 01:03:52 1973", ["first", "second"]],
        ["single", "1.0.0", "pypi", "Sun Sep 16 01:03:52 1973", ["only"]],
        ["nothing", "1.0.0", "pypi", "Sun Sep 16 01:03:52 1973", []],
    ]
    assert facts["same"] is True and facts["distinct"] is True
    names = ["pandas", "naïve", "keyed", "single", "nothing", "late"]
    assert facts["grown"] == names and facts["other"] == names


def test_entries_lacking_members_neither_crash_nor_change_the_file(run, workdir):
    # An entry without "name" is no package record: it matches nothing and is
    # not listed. Any other member it lacks reads as empty.
    lock = workdir / "tarn.wick"
    content = lock_text([
        {"version": "1.0", "source": "pypi", "install_date": "", "dependencies": ["x"]},
        {},
        {"name": "bare"},
        {"name": "partial", "version": "3.1", "dependencies": ["numpy"]},
        lock_entry("alpha"),
    ]).encode()
    lock.write_bytes(content)
    before = lock.stat()
    result = run("""
        import json, tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        asked = {name: w.is_installed(name) for name in ["", "bare", "partial", "alpha", "1.0"]}
        listed = [[p.name, p.version, p.source, p.installDate, p.dependencies]
                  for p in w.get_installed_packages()]
        print(json.dumps([asked, listed]))
    """)
    assert (result.err, result.returncode) == ("", 0), result
    assert result.out_lines[:-1] == []
    asked, listed = json.loads(result.out_lines[-1])
    assert asked == {"": False, "bare": True, "partial": True, "alpha": True, "1.0": False}
    assert listed == [
        ["bare", "", "", "", []],
        ["partial", "3.1", "", "", ["numpy"]],
        ["alpha", "1.0.0", "pypi", "Sun Sep 16 01:03:52 1973", []],
    ]
    after = lock.stat()
    assert lock.read_bytes() == content
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
