"""Parsing and evaluating the requires_dist lists of 10,000 packages.

The lists are shaped like the index's: a quarter are real lists saved from
index documents (tests/data/index_strings.json), the rest come from the
benchmark generator (generate.py) with its spread of 0 to 60 specifiers,
version limits, markers and optional features. Every string is parsed as a
dependency and its marker evaluated for this machine's interpreter, as read
by the interpreter probe, with no optional features requested and then with
two. The same work done with the `packaging` library is timed beside it when
that library is installed.

Usage: python bench/requirements_bench.py [--packages N] [--rounds N]
"""

import argparse
import json
import random
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import generate  # noqa: E402

import tarnwick_core.requirements as rq  # noqa: E402


def corpus(packages):
    real = list(json.loads((HERE.parent / "tests" / "data" / "index_strings.json").read_text())
                ["requires_dist"].values())
    writer = generate.Writer(generate.SEED)
    rng = random.Random(generate.SEED)
    names = sorted(generate.CORE_DEPENDENCIES)
    lists = []
    for i in range(packages):
        if i % 4 == 0:
            lists.append(real[(i // 4) % len(real)])
            continue
        total = min(60, int(rng.paretovariate(1.2) * 3) - 3)
        if total <= 0:
            lists.append([])
            continue
        core = rng.sample(names, min(len(names), rng.randint(0, 6)))
        lists.append(writer.requires_dist(core, max(total, len(core))))
    return lists


def best_of(rounds, work):
    times = []
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def with_packaging(lists, environment, extras):
    from packaging.requirements import InvalidRequirement, Requirement
    applicable = 0
    for requires in lists:
        for text in requires:
            try:
                requirement = Requirement(text)
            except InvalidRequirement:
                continue
            if requirement.marker is None:
                applicable += 1
                continue
            try:
                if requirement.marker.evaluate(dict(environment, extra=extras or "")):
                    applicable += 1
            except Exception:
                pass
    return applicable


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)

    lists = corpus(args.packages)
    strings = sum(len(x) for x in lists)
    environment = rq.probe_interpreter(sys.executable).markers
    print(f"requirements bench: {args.packages} packages, {strings} requires_dist strings, "
          f"best of {args.rounds}")
    for extras in ([], ["test", "docs"]):
        seconds, counts = best_of(args.rounds, lambda: rq._batch.evaluate_requires_dist(lists, environment, extras))
        print(f"  tarnwick  extras={extras!s:17} {seconds * 1000:8.1f} ms  "
              f"({seconds / max(strings, 1) * 1e9:6.0f} ns per string)  {counts}")
        try:
            import packaging  # noqa: F401
        except ImportError:
            continue
        seconds, applicable = best_of(1, lambda: with_packaging(lists, environment, extras))
        print(f"  packaging extras={extras!s:17} {seconds * 1000:8.1f} ms  (applicable {applicable})")


if __name__ == "__main__":
    main(sys.argv[1:])
