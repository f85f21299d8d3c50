"""Times the version solver on a large generated universe.

The universe has the shape of a real index's dependency graph: a few hundred
packages in layers (foundations such as an array library at the bottom, many
packages depending on them, applications at the top), release counts skewed
from a handful to a few hundred, versions listed newest first, and
requirements written as ranges ("lib>=1.4.0,<3.0.0") whose lower bounds rise
with each release of the dependent package, with occasional upper caps and a
few cycles. Nothing is downloaded.

Scenarios:
  newest    the top applications, unconstrained: mostly newest versions
  pinned    the same, with the most used foundation pinned to an old
            release, so that most packages must step back many releases
  conflict  an application at its newest release with a foundation pinned
            below what it needs: no solution, explained

Each time (wall and CPU) is the median of --rounds runs of `_resolver.solve` in this
process; the universe is converted from Python dictionaries once, before
the rounds, and that time is printed on its own.

Usage: python bench/resolver_bench.py [--packages N] [--rounds N] [--seed N] [--verbose]
"""

import argparse
import random
import statistics
import time

from tarnwick_core import _resolver


def release_counts(rng, count):
    """Skewed: most packages have 5 to 40 releases, a few have hundreds."""
    out = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.05:
            out.append(rng.randint(150, 400))
        elif roll < 0.3:
            out.append(rng.randint(40, 150))
        else:
            out.append(rng.randint(3, 40))
    return out


def version_texts(rng, count):
    """`count` increasing versions, major.minor.patch."""
    major, minor, patch = rng.randint(0, 2), 0, 0
    out = []
    for _ in range(count):
        out.append(f"{major}.{minor}.{patch}")
        roll = rng.random()
        if roll < 0.05:
            major, minor, patch = major + 1, 0, 0
        elif roll < 0.35:
            minor, patch = minor + 1, 0
        else:
            patch += 1
    return out


def generate(packages, seed):
    rng = random.Random(seed)
    names = [f"pkg{i:04d}" for i in range(packages)]
    counts = release_counts(rng, packages)
    versions = {name: version_texts(rng, count) for name, count in zip(names, counts)}
    universe = {}
    for index, name in enumerate(names):
        own = versions[name]
        # Popular foundations: lower indices are chosen far more often.
        base = set()
        if index:
            for _ in range(rng.randint(0, min(8, index))):
                base.add(names[int(index * rng.random() ** 3)])
        if index + 1 < packages and rng.random() < 0.02:
            base.add(names[rng.randint(index + 1, packages - 1)])  # a cycle
        taken_up_late = {dependency: rng.random() < 0.2 for dependency in sorted(base)}
        releases = {}
        for position, version in enumerate(own):
            progress = position / max(1, len(own) - 1)
            requirements = {}
            for dependency in sorted(base):
                # Dependencies taken up late in the package's life.
                if taken_up_late[dependency] and progress < 0.5:
                    continue
                theirs = versions[dependency]
                low = int(progress * 0.8 * (len(theirs) - 1))
                high = len(theirs)
                text = f"{dependency}>={theirs[low]}"
                if rng.random() < 0.15 and low + 2 < len(theirs):
                    high = rng.randint(low + 1, len(theirs) - 1)
                    text += f",<{theirs[high]}"
                requirements[dependency] = (text, theirs[low:high])
            releases[version] = requirements
        # Newest first, as the solver prefers index 0.
        universe[name] = dict(reversed(list(releases.items())))
    return universe, names, versions


def scenario_roots(names, versions):
    top = names[-40:]
    newest = {name: (name, versions[name]) for name in top}
    foundation = names[0]
    old = versions[foundation][: max(1, len(versions[foundation]) // 4)]
    pinned = dict(newest)
    pinned[foundation] = (f"{foundation}<{versions[foundation][len(old)]}" if len(old) < len(versions[foundation])
                          else foundation, old)
    app = top[-1]
    conflict = {app: (f"{app}=={versions[app][-1]}", [versions[app][-1]]),
                foundation: (f"{foundation}=={versions[foundation][0]}", [versions[foundation][0]])}
    return {"newest": newest, "pinned": pinned, "conflict": conflict}


def timed(universe, root, rounds):
    """Median wall and CPU seconds of `rounds` solves, and the last result.
    The CPU figure is steadier on a shared machine."""
    wall, cpu = [], []
    result = None
    for _ in range(rounds):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = _resolver.solve(universe, root)
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return statistics.median(wall), statistics.median(cpu), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", type=int, default=600)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=16)
    parser.add_argument("--verbose", action="store_true", help="print the explanation of a failure")
    args = parser.parse_args()

    universe, names, versions = generate(args.packages, args.seed)
    total_versions = sum(len(v) for v in versions.values())
    total_requirements = sum(len(r) for releases in universe.values() for r in releases.values())
    print(f"universe: {len(names)} packages, {total_versions} versions, {total_requirements} requirements")

    start = time.perf_counter()
    universe = _resolver.Universe(universe)
    print(f"conversion from dictionaries: {(time.perf_counter() - start) * 1000:.1f} ms (once)")
    print(f"{'scenario':<10} {'wall ms':>9} {'cpu ms':>9} {'outcome':<12} {'packages':>8} {'metadata asked':>15}")
    for label, root in scenario_roots(names, versions).items():
        seconds, cpu, result = timed(universe, root, args.rounds)
        if result["ok"]:
            outcome, size = "solved", len(result["solution"])
        else:
            outcome, size = result["kind"], result["message"].count("\n") + 1
        print(f"{label:<10} {seconds * 1000:>9.1f} {cpu * 1000:>9.1f} {outcome:<12} {size:>8} "
              f"{len(result['asked']):>15}")
        if not result["ok"] and args.verbose:
            print(result["message"])


if __name__ == "__main__":
    main()
