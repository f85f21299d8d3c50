"""The version solver, driven through the private test binding
`tarnwick_core._resolver.solve` over universes written as dictionaries:
{package: {version: {dependency: [allowed versions] | (text, [allowed])}}},
versions listed most preferred first; a string in place of the versions is
the reason the package has none."""

import itertools
import random
import re

import pytest

from tarnwick_core import _resolver


def solve(universe, root, **options):
    return _resolver.solve(universe, root, **options)


def allowed(requirement):
    return requirement[1] if isinstance(requirement, tuple) else requirement


def releases(universe, package):
    entry = universe.get(package)
    return entry if isinstance(entry, dict) else {}


def satisfies(universe, root, chosen):
    """Every root requirement and every requirement of every chosen release
    is met by `chosen` ({package: version})."""
    def met(requirements):
        return all(chosen.get(name) in allowed(req) and chosen[name] in releases(universe, name)
                   for name, req in requirements.items())
    return met(root) and all(met(releases(universe, name)[version]) for name, version in chosen.items())


def brute_force(universe, root):
    """Some solution over `universe`, or None: every package either left out
    or at one of its versions."""
    names = [name for name in universe if releases(universe, name)]
    options = [[None, *releases(universe, name)] for name in names]
    for pick in itertools.product(*options):
        chosen = {name: version for name, version in zip(names, pick) if version is not None}
        if satisfies(universe, root, chosen):
            return chosen
    return None


SOLVABLE = [
    pytest.param(
        {"a": {"2": {"b": ["2", "1"]}, "1": {}}, "b": {"2": {"c": ["1"]}, "1": {}}, "c": {"1": {}}},
        {"a": ["2", "1"]},
        {"a": "2", "b": "2", "c": "1"},
        id="chain"),
    pytest.param(
        {"app": {"1": {"left": ["1"], "right": ["1"]}},
         "left": {"1": {"shared": ["2", "1"]}},
         "right": {"1": {"shared": ["1"]}},
         "shared": {"2": {}, "1": {}}},
        {"app": ["1"]},
        {"app": "1", "left": "1", "right": "1", "shared": "1"},
        id="diamond-settles-on-the-common-version"),
    pytest.param(
        # The newest foo needs x and y 1, whose targets clash; only a learned
        # conflict over two decisions leads back to foo 1.0.
        {"foo": {"1.1": {"x": ["1.0"], "y": ["1.0"]}, "1.0": {}},
         "x": {"1.0": {"target": ["2.0"]}},
         "y": {"2.0": {}, "1.0": {"target": ["1.0"]}},
         "target": {"2.0": {}, "1.0": {}}},
        {"foo": ["1.1", "1.0"], "y": ["2.0", "1.0"]},
        {"foo": "1.0", "y": "2.0"},
        id="backtracks-over-a-partial-satisfier"),
    pytest.param(
        # The newest a needs a b that has no versions: a steps back one.
        {"a": {"3": {"b": ["9"]}, "2": {"gone": ["1"]}, "1": {"b": ["1"]}}, "b": {"1": {}}},
        {"a": ["3", "2", "1"]},
        {"a": "1", "b": "1"},
        id="skips-releases-with-unmet-requirements"),
    pytest.param(
        # A version kept from an earlier lock is listed first and stays.
        {"a": {"1.4": {}, "2.0": {}, "1.9": {}}},
        {"a": ["1.4", "2.0", "1.9"]},
        {"a": "1.4"},
        id="first-listed-is-preferred"),
    pytest.param(
        # An extra as its own package tied to the base at the same version.
        {"pandas[excel]": {"2.0": {"pandas": ["2.0"], "openpyxl": ["3"]},
                           "1.5": {"pandas": ["1.5"], "openpyxl": ["3"]}},
         "pandas": {"2.0": {}, "1.5": {}},
         "openpyxl": {"3": {}}},
        {"pandas[excel]": ["2.0", "1.5"], "pandas": ["1.5"]},
        {"pandas[excel]": "1.5", "pandas": "1.5", "openpyxl": "3"},
        id="virtual-package-for-an-extra"),
    pytest.param(
        # A release that requires itself at another version cannot be used.
        {"odd": {"2": {"odd": ["1"]}, "1": {"odd": ["1"]}}},
        {"odd": ["2", "1"]},
        {"odd": "1"},
        id="self-requirement"),
    pytest.param(
        # 130 candidates span three words of the candidate sets: the sets
        # meet only at the last one, and the most preferred allowed release
        # that works is in the second word.
        {"lib": {str(i): ({"gone": ["1"]} if i == 64 else {}) for i in range(130)},
         "app": {"1": {"lib": [str(i) for i in (3, 64, 70, 129)]}},
         "tool": {"1": {"lib": ["129", "64", "70"]}}},
        {"app": ["1"], "tool": ["1"]},
        {"app": "1", "tool": "1", "lib": "70"},
        id="many-candidates"),
]


@pytest.mark.parametrize("universe, root, expected", SOLVABLE)
def test_solves(universe, root, expected):
    result = solve(universe, root)
    assert result["ok"], result.get("message")
    assert result["solution"] == expected


def test_package_with_fewest_candidates_left_is_decided_first():
    universe = {"wide": {v: {} for v in "321"}, "narrow": {v: {} for v in "321"},
                "tied": {v: {} for v in "21"}, "also": {v: {} for v in "21"}}
    result = solve(universe, {"wide": list("321"), "tied": list("21"), "narrow": ["1"], "also": list("21")})
    # Equal counts go in the order the packages were first mentioned.
    assert [name for name, _ in result["asked"]] == ["narrow", "tied", "also", "wide"]


def test_packages_are_hinted_when_first_mentioned_and_candidates_before_use():
    universe = {"app": {"1": {"left": ["1"], "right": ["1"]}},
                "left": {"1": {"shared": ["1"]}}, "right": {"1": {"shared": ["1"]}},
                "shared": {"1": {}}}
    events = solve(universe, {"app": ["1"]})["events"]
    # As soon as app's requirements are known, both dependencies and the
    # releases likely to be picked are announced, before either is asked.
    assert events[:7] == ["prefetch app", "prefetch app 1", "dependencies app 1",
                          "prefetch left", "prefetch left 1", "prefetch right", "prefetch right 1"]
    # Every hint is given once, and every candidate is hinted before its metadata is asked.
    assert len(set(events)) == len(events)
    for index, event in enumerate(events):
        if event.startswith("dependencies "):
            assert event.replace("dependencies", "prefetch") in events[:index]


CONFLICT = {
    "app": {"1.0": {"numpy": ("numpy>=2", ["2.1", "2.0"]), "legacy": ("legacy", ["1.0"])}},
    "legacy": {"1.0": {"numpy": ("numpy<2", ["1.26"])}},
    "numpy": {"2.1": {}, "2.0": {}, "1.26": {}},
}


def test_conflict_is_explained_with_both_requirements():
    result = solve(CONFLICT, {"app": ("app", ["1.0"])})
    assert (result["ok"], result["kind"]) == (False, "no_solution")
    assert result["message"] == (
        "Because legacy==1.0 depends on numpy<2 and app==1.0 depends on numpy>=2, "
        "legacy and app are incompatible.\n"
        "And because app==1.0 depends on legacy and the project depends on app, "
        "the requirements of the project cannot be satisfied.")


def test_a_step_used_twice_is_numbered_and_referred_to():
    # Each foo release fails for its own reason; the first reason is needed
    # again at the end, so its line is numbered.
    universe = {
        "foo": {"1.1.0": {"x": ("x>=1,<2", ["1.0.0"]), "y": ("y>=1,<2", ["1.0.0"])},
                "1.0.0": {"a": ("a>=1,<2", ["1.0.0"]), "b": ("b>=1,<2", ["1.0.0"])}},
        "a": {"1.0.0": {"b": ("b>=2,<3", ["2.0.0"])}},
        "b": {"2.0.0": {}, "1.0.0": {}},
        "x": {"1.0.0": {"y": ("y>=2,<3", ["2.0.0"])}},
        "y": {"2.0.0": {}, "1.0.0": {}},
    }
    message = solve(universe, {"foo": ("foo>=1,<2", ["1.1.0", "1.0.0"])})["message"]
    assert message == (
        "Because a==1.0.0 depends on b>=2,<3 and foo==1.0.0 depends on a>=1,<2, "
        "foo==1.0.0 depends on b>=2,<3.\n"
        "And because foo==1.0.0 depends on b>=1,<2, foo==1.0.0 is forbidden. (1)\n"
        "\n"
        "Because x==1.0.0 depends on y>=2,<3 and foo==1.1.0 depends on x>=1,<2, "
        "foo==1.1.0 depends on y>=2,<3.\n"
        "And because foo==1.1.0 depends on y>=1,<2, foo==1.1.0 is forbidden.\n"
        "And because foo==1.0.0 is forbidden (1), foo is forbidden.\n"
        "And because the project depends on foo>=1,<2, the requirements of the project cannot be satisfied.")
    check_line_numbers(message)


def check_line_numbers(message):
    """Lines numbered "(k)" at their end are numbered in order, and every
    "(k)" a later line refers to was numbered earlier."""
    numbered = 0
    for line in message.splitlines():
        if line.startswith("hint: ") or not line:
            continue
        own = re.search(r" \((\d+)\)$", line)
        body = line[:own.start()] if own else line
        for reference in re.findall(r"\((\d+)\)", body):
            assert 1 <= int(reference) <= numbered, message
        if own:
            numbered += 1
            assert int(own.group(1)) == numbered, message


@pytest.mark.parametrize("universe, hint", [
    ({"app": {"1": {"tensor": ["2"]}}},
     "hint: no version of tensor was found on the index"),
    ({"app": {"1": {"tensor": ["2"]}}, "tensor": "no version of tensor has a file for this interpreter"},
     "hint: no version of tensor has a file for this interpreter"),
])
def test_package_without_candidates_gets_a_hint(universe, hint):
    result = solve(universe, {"app": ["1"]})
    assert result["kind"] == "no_solution"
    assert result["message"].splitlines() == [
        "Because app==1 depends on tensor (2), which has no versions, and the project depends on app, "
        "the requirements of the project cannot be satisfied.",
        hint]


def test_root_requirement_no_version_satisfies():
    result = solve({"numpy": {"1.26": {}}}, {"numpy": ("numpy>=2", ["2.0"])})
    assert result["message"] == (
        "Because the project depends on numpy>=2, which no version of numpy satisfies, "
        "the requirements of the project cannot be satisfied.")


def test_provider_error_ends_the_solve_with_its_message():
    universe = {"app": {"1": {"lib": ["1"]}}, "lib": {"1": {}}}
    result = solve(universe, {"app": ["1"]}, fail_on="lib")
    assert (result["ok"], result["kind"], result["message"]) == (
        False, "provider_error", "could not fetch the metadata of lib")
    assert result["asked"] == [("app", "1")]


def chain_universe(length, versions):
    return {f"p{i}": {str(v): ({f"p{i + 1}": [str(w) for w in range(versions)]} if i + 1 < length else {})
                      for v in range(versions)}
            for i in range(length)}


@pytest.mark.parametrize("cancel_after", [0, 5])
def test_cancellation_stops_promptly(cancel_after):
    universe = chain_universe(50, 3)
    result = solve(universe, {"p0": ["0"]}, cancel_after=cancel_after)
    assert (result["ok"], result["kind"]) == (False, "cancelled")
    assert result["checks"] == cancel_after + 1
    assert len(result["asked"]) <= cancel_after


def test_cancellation_check_that_never_fires_lets_the_solve_finish():
    result = solve(chain_universe(50, 3), {"p0": ["0"]}, cancel_after=10**9)
    assert result["ok"] and len(result["solution"]) == 50
    assert result["checks"] >= 50


def random_universe(rng):
    names = [f"p{i}" for i in range(rng.randint(2, 5))]
    universe = {}
    for name in names:
        if rng.random() < 0.1:
            continue  # a package the index does not have
        versions = [f"{v}.0" for v in range(rng.randint(1, 3), 0, -1)]
        universe[name] = {}
        for version in versions:
            requirements = {}
            for dependency in rng.sample(names, rng.randint(0, 2)):
                count = rng.randint(1, 3)
                chosen = sorted(rng.sample(["1.0", "2.0", "3.0"], count))
                requirements[dependency] = (f"{dependency} in {'|'.join(chosen)}", chosen)
            universe[name][version] = requirements
    root = {}
    for name in rng.sample(names, rng.randint(1, 2)):
        chosen = sorted(rng.sample(["1.0", "2.0", "3.0"], rng.randint(1, 3)))
        root[name] = (f"{name} in {'|'.join(chosen)}", chosen)
    return universe, root


def test_random_universes_agree_with_exhaustive_search():
    rng = random.Random(1606)
    outcomes = {True: 0, False: 0}
    for _ in range(600):
        universe, root = random_universe(rng)
        result = solve(universe, root)
        expected = brute_force(universe, root)
        context = (universe, root, result)
        assert result["ok"] == (expected is not None), context
        outcomes[result["ok"]] += 1
        # A candidate tried again after a backjump is not asked for again.
        assert len(set(result["asked"])) == len(result["asked"]), context
        if result["ok"]:
            assert satisfies(universe, root, result["solution"]), context
        else:
            assert result["kind"] == "no_solution", context
            check_line_numbers(result["message"])
    # Both outcomes are well represented, so the agreement means something.
    assert min(outcomes.values()) > 100, outcomes
