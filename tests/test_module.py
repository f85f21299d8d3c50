"""The Python surface of tarnwick_core: module, Package, TW_Wrapper and the
argument conversions, plus uninstall_packages (which only reports)."""

import json
import re

import pytest

from conftest import lock_entry, lock_text

METHODS = ["create_project", "install_packages", "sync_packages", "get_info",
           "is_installed", "uninstall_packages", "get_installed_packages"]

# The argument each method takes, as pybind11 writes it in its signature.
SEQUENCE = r"(collections\.abc\.)?Sequence\[str\]"
SIGNATURES = {
    "create_project": r"\(self: tarnwick_core\.TW_Wrapper, arg0: str\) -> None",
    "install_packages": rf"\(self: tarnwick_core\.TW_Wrapper, arg0: {SEQUENCE}\) -> bool",
    "sync_packages": r"\(self: tarnwick_core\.TW_Wrapper, arg0: str\) -> bool",
    "get_info": r"\(self: tarnwick_core\.TW_Wrapper, arg0: str\) -> tarnwick_core\.Package",
    "is_installed": r"\(self: tarnwick_core\.TW_Wrapper, arg0: str\) -> bool",
    "uninstall_packages": rf"\(self: tarnwick_core\.TW_Wrapper, arg0: {SEQUENCE}\) -> bool",
    "get_installed_packages": r"\(self: tarnwick_core\.TW_Wrapper\) -> list\[tarnwick_core\.Package\]",
}


def run_json(run, code, **kwargs):
    """Runs `code`, which prints one JSON document last, and returns it."""
    result = run(code, **kwargs)
    assert result.returncode == 0, result
    return json.loads(result.out_lines[-1]), result


def test_module_surface(run):
    surface, result = run_json(run, """
        import json, tarnwick_core as t
        print(json.dumps({
            "doc": t.__doc__,
            # Private submodules (leading underscore) hold internal test bindings.
            "public": sorted(k for k in vars(t) if not k.startswith("_")),
            "alias": t.TW_Wrapper.Package is t.Package,
            "wrapper_members": [k for k in vars(t.TW_Wrapper) if not k.startswith("__")],
            "package_members": [k for k in vars(t.Package) if not k.startswith("__")],
            "docs": {k: getattr(t.TW_Wrapper, k).__doc__ for k in vars(t.TW_Wrapper)
                     if not k.startswith("_") and k != "Package"},
            "init_doc": t.TW_Wrapper.__init__.__doc__,
            "module": [t.Package.__module__, t.TW_Wrapper.__module__],
        }))
    """)
    assert result.err == ""
    assert surface["doc"] == "TarnWick - A Project Manager for Data Scientists"
    assert len(surface["doc"]) == 48
    # The recording surface plus the requirement-language submodule.
    assert surface["public"] == ["Package", "TW_Wrapper", "install", "lock", "requirements"]
    assert surface["alias"] is True
    # Registration order: the seven methods in the table's order, the alias last.
    assert surface["wrapper_members"] == ["_pybind11_conduit_v1_", *METHODS, "Package"]
    assert surface["package_members"] == ["_pybind11_conduit_v1_", "name", "version", "source",
                                          "installDate", "dependencies"]
    assert surface["module"] == ["tarnwick_core", "tarnwick_core"]
    # One overload each, no docstring beyond pybind11's signature line.
    for name, pattern in SIGNATURES.items():
        assert re.fullmatch(name + pattern + r"\n", surface["docs"][name]), surface["docs"][name]
    assert surface["init_doc"] == "__init__(self: tarnwick_core.TW_Wrapper) -> None\n"


@pytest.mark.parametrize("fields, expected", [
    ({}, "<Package  >"),
    ({"name": "numpy", "version": "2.0.1"}, "<Package numpy 2.0.1>"),
    ({"name": "numpy"}, "<Package numpy >"),
    ({"version": "2.0.1"}, "<Package  2.0.1>"),
    ({"name": "naïve", "version": "1.0-ß", "source": "pypi", "installDate": "Sun Sep 16 01:03:52 1973",
      "dependencies": ["a", "b"]}, "<Package naïve 1.0-ß>"),
])
def test_package_repr(run, fields, expected):
    shown, _ = run_json(run, f"""
        import json, tarnwick_core
        package = tarnwick_core.Package()
        for key, value in {fields!r}.items():
            setattr(package, key, value)
        print(json.dumps(repr(package)))
    """)
    assert shown == expected


def test_package_is_a_plain_value_with_fixed_attributes(run):
    facts, result = run_json(run, """
        import json, tarnwick_core

        def raises(action):
            try:
                action()
            except Exception as error:
                return type(error).__name__
            return None

        p = tarnwick_core.Package()
        fresh = [p.name, p.version, p.source, p.installDate, p.dependencies]
        p.dependencies = ["x"]
        got = p.dependencies
        got.append("y")
        got[0] = "z"
        after_append = p.dependencies
        p.dependencies = ("a", "b")
        from_tuple = p.dependencies
        p.dependencies = (n for n in ["g1", "g2"])
        from_generator = p.dependencies
        p.installDate = "Sun Sep 16 01:03:52 1973"
        q = tarnwick_core.Package()
        bad = tarnwick_core.Package()
        bad.name = b"\\xff"
        print(json.dumps({
            "fresh": fresh,
            "after_append": after_append,
            "from_tuple": [type(from_tuple).__name__, from_tuple],
            "from_generator": from_generator,
            "installDate": p.installDate,
            "getter_copies": p.dependencies is not p.dependencies,
            "distinct": [p is not q, tarnwick_core.Package() is not tarnwick_core.Package(),
                         tarnwick_core.Package() == tarnwick_core.Package()],
            "undeclared": raises(lambda: setattr(p, "extra", 1)),
            "misspelt": raises(lambda: setattr(p, "install_date", "x")),
            "str_as_list": raises(lambda: setattr(p, "dependencies", "ab")),
            "list_as_str": raises(lambda: setattr(p, "name", ["a"])),
            "constructor_arg": raises(lambda: tarnwick_core.Package("numpy")),
            "wrapper_arg": raises(lambda: tarnwick_core.TW_Wrapper(1)),
            "bad_utf8_get": raises(lambda: bad.name),
            "bad_utf8_repr": raises(lambda: repr(bad)),
            "deps_unchanged_by_failed_set": p.dependencies,
        }))
    """)
    assert result.err == ""
    assert facts["fresh"] == ["", "", "", "", []]
    assert facts["after_append"] == ["x"]
    assert facts["from_tuple"] == ["list", ["a", "b"]]
    assert facts["from_generator"] == ["g1", "g2"]
    assert facts["installDate"] == "Sun Sep 16 01:03:52 1973"
    assert facts["getter_copies"] is True
    assert facts["distinct"] == [True, True, False]
    assert facts["undeclared"] == "AttributeError"
    assert facts["misspelt"] == "AttributeError"
    assert facts["str_as_list"] == "TypeError"
    assert facts["list_as_str"] == "TypeError"
    assert facts["constructor_arg"] == "TypeError"
    assert facts["wrapper_arg"] == "TypeError"
    assert facts["bad_utf8_get"] == "UnicodeDecodeError"
    assert facts["bad_utf8_repr"] == "UnicodeDecodeError"
    assert facts["deps_unchanged_by_failed_set"] == ["g1", "g2"]


@pytest.mark.parametrize("call", [
    "w.install_packages('alpha')",
    "w.install_packages(b'alpha')",
    "w.install_packages(packages=['alpha'])",
    "w.install_packages(['alpha'], ['beta'])",
    "w.install_packages([1])",
    "w.uninstall_packages('alpha')",
    "w.uninstall_packages(names=['alpha'])",
    "w.is_installed(name='alpha')",
    "w.is_installed(5)",
    "w.is_installed()",
    "w.get_installed_packages(1)",
    "w.create_project(['demo'])",
    "w.sync_packages()",
    "w.get_info(None)",
])
def test_wrong_arguments_raise_type_error_before_anything_runs(run, workdir, call):
    result = run(f"""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        try:
            {call}
        except TypeError as error:
            print("TypeError", str(error).splitlines()[0])
    """)
    assert result.returncode == 0, result
    # pybind11's rejection, and the member function never ran: no message,
    # no lock file, no project folder.
    assert result.out_lines == [f"TypeError {call.split('(')[0][2:]}(): incompatible function arguments. "
                                "The following argument types are supported:"], result
    assert result.err == ""
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("names", [
    "[]", "['alpha']", "['alpha', 'beta', 'alpha']", "('alpha', 'beta')", "{'alpha', 'beta'}",
    "(n for n in ['alpha', 'beta'])", "{'alpha': 1}.keys()", "[b'alpha', bytearray(b'beta')]",
])
def test_uninstall_reports_once_and_changes_nothing(run, workdir, names):
    original = lock_text([lock_entry("alpha", dependencies=["beta"]), lock_entry("beta")]).encode()
    lock = workdir / "tarn.wick"
    lock.write_bytes(original)
    before = lock.stat()
    result = run(f"""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        print(w.uninstall_packages({names}))
        print(w.is_installed("alpha"), w.is_installed("beta"))
    """)
    assert result.out_lines == ["Uninstalling packages", "True", "True True"], result
    assert result.err == ""
    after = lock.stat()
    assert lock.read_bytes() == original
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert sorted(p.name for p in workdir.iterdir()) == ["tarn.wick"]


def test_uninstall_without_lock_file_creates_none(run, workdir):
    result = run("""
        import tarnwick_core
        print(tarnwick_core.TW_Wrapper().uninstall_packages(["alpha"]))
    """)
    assert (result.out, result.err) == ("Uninstalling packages\nTrue\n", "")
    assert list(workdir.iterdir()) == []


def test_name_arguments_accept_bytes_unchanged(run, workdir):
    (workdir / "tarn.wick").write_text(lock_text([lock_entry("alpha"), lock_entry("naïve")]), encoding="utf-8")
    result = run("""
        import tarnwick_core
        w = tarnwick_core.TW_Wrapper()
        print(w.is_installed(b"alpha"), w.is_installed(bytearray(b"alpha")), w.is_installed(b"Alpha"))
        print(w.is_installed("naïve".encode()), w.is_installed("naïve".encode("latin-1")))
    """)
    assert result.out_lines == ["True True False", "True False"], result
    assert result.err == ""


def test_a_call_keeps_the_interpreter_lock_until_it_returns(run, index):
    # Each index reply is delayed, so one install takes about a second. A
    # Python thread that keeps stamping the time meanwhile gets no turn while
    # the call runs: its longest gap covers the call.
    index.route("/pypi/alpha/json", {"json": {"info": {"version": "1.0", "requires_dist": None}},
                                     "delay_ms": 200})
    result = run("""
        import threading, time, tarnwick_core
        longest = 0.0
        stop = False
        def stamp():
            global longest
            last = time.monotonic()
            while not stop:
                now = time.monotonic()
                longest = max(longest, now - last)
                last = now
        thread = threading.Thread(target=stamp)
        thread.start()
        time.sleep(0.05)
        started = time.monotonic()
        ok = tarnwick_core.TW_Wrapper().install_packages(["alpha"])
        took = time.monotonic() - started
        stop = True
        thread.join()
        print(ok, took, longest)
    """)
    assert result.returncode == 0, result
    ok, took, longest = result.out_lines[-1].split()
    assert ok == "True"
    assert float(took) >= 0.9, result
    assert float(longest) >= 0.9 * float(took), result
