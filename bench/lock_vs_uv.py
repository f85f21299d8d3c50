"""Resolving the template sets against the real index: `tarnwick lock`
against `uv pip compile`, cold cache and warm, side by side in one run.
Run by hand, never by CI (it reaches the network).

    .venv/bin/python bench/lock_vs_uv.py [--rounds 3] [--sets basic,cv-pytorch,nlp-tensorflow]
                                         [--python python3] [--uv PATH] [--no-count]

Each set becomes a project folder whose pyproject.toml lists the set's names
as [project] dependencies. A round runs, for each set: TarnWick with an empty
cache (TARNWICK_CACHE_DIR), TarnWick again on that cache, uv with an empty
--cache-dir, uv again on its cache; which tool goes first alternates. Every
run is a child process with its output files removed first, so neither tool
starts from an earlier result. The figures are medians over the rounds.

Then one counting round per set and tool, outside the timing: each run goes
through bench/counting_proxy.py (HTTPS_PROXY), which counts the encrypted
bytes both ways, the same measure for both tools. Requests: TarnWick's from
its transfer engine's totals (TARNWICK_TRANSFER_TOTALS_DIR), uv's from its
-vv log (each request through its client, range requests and HEAD included).

The chosen versions of both tools are compared for every set; differences are
printed. Results go to bench/results/lock/ (not tracked).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
RESULTS = REPO / "bench" / "results" / "lock"
DEFAULT_SETS = ("basic", "cv-pytorch", "nlp-tensorflow")


def real_interpreter(python):
    code = "import sys; print(sys.executable)"
    return subprocess.run([python, "-c", code], check=True, capture_output=True, text=True).stdout.strip()


def normalize(name):
    return "-".join(name.lower().replace("_", "-").replace(".", "-").split("-"))


def template_sets(python):
    code = "import json, tarnwick_core; print(json.dumps(tarnwick_core._cli.TEMPLATES))"
    return json.loads(subprocess.run([python, "-c", code], check=True, capture_output=True, text=True).stdout)


def make_project(root, set_name, names):
    folder = root / set_name
    folder.mkdir(parents=True, exist_ok=True)
    listed = ",\n".join(f'    "{name}"' for name in names)
    (folder / "pyproject.toml").write_text(
        f'[project]\nname = "bench-{set_name}"\nversion = "0.1.0"\ndependencies = [\n{listed},\n]\n')
    return folder


def run(argv, cwd, env, log=None):
    began = time.perf_counter()
    completed = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - began
    if log:
        Path(log).write_text(completed.stderr)
    if completed.returncode != 0:
        sys.exit(f"bench: {' '.join(map(str, argv[:3]))} failed in {cwd}:\n{completed.stderr[-3000:]}")
    return elapsed


class Tools:
    def __init__(self, args):
        self.tarnwick = str(Path(args.tarnwick_python).parent / "tarnwick")
        self.uv = args.uv
        # The interpreter itself, not a version manager's shim in front of it
        # (a shim costs every run that starts it a second or so here).
        self.python = real_interpreter(args.python)

    def env(self, extra=None):
        env = dict(os.environ)
        for key in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(key, None)
        env.update(extra or {})
        return env

    def tarnwick_lock(self, project, cache, extra_env=None):
        (project / "pylock.toml").unlink(missing_ok=True)
        env = self.env({"TARNWICK_CACHE_DIR": str(cache), **(extra_env or {})})
        return run([self.tarnwick, "lock", "--python", self.python, "--quiet"], project, env)

    def uv_compile(self, project, cache, extra_env=None, log=None):
        output = project / "uv-requirements.txt"
        output.unlink(missing_ok=True)
        verbosity = ["-vv"] if log else ["--quiet"]
        argv = [self.uv, "pip", "compile", "pyproject.toml", "--python", self.python, "--cache-dir", str(cache),
                "--no-header", "--no-annotate", "-o", str(output), *verbosity]
        return run(argv, project, self.env(extra_env), log)


def tarnwick_versions(project):
    lock = tomllib.loads((project / "pylock.toml").read_text())
    return {normalize(p["name"]): p["version"] for p in lock.get("packages", [])}


def uv_versions(project):
    versions = {}
    for line in (project / "uv-requirements.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if "==" in line:
            name, _, version = line.partition("==")
            versions[normalize(name.split("[")[0])] = version.split(";")[0].strip()
    return versions


def compare(tarnwick, uv):
    differences = []
    for name in sorted(set(tarnwick) | set(uv)):
        if tarnwick.get(name) != uv.get(name):
            differences.append(f"{name}: tarnwick {tarnwick.get(name, '-')}, uv {uv.get(name, '-')}")
    return differences


class Proxy:
    """The counting proxy in its own process, for one measured run."""

    def __init__(self, scratch):
        self.port_file = scratch / f"proxy-port-{time.monotonic_ns()}"
        self.totals_file = scratch / f"proxy-totals-{time.monotonic_ns()}"

    def __enter__(self):
        self.process = subprocess.Popen([sys.executable, str(REPO / "bench" / "counting_proxy.py"),
                                         "--port-file", str(self.port_file), "--totals-file", str(self.totals_file)])
        deadline = time.monotonic() + 10
        while not (self.port_file.exists() and self.port_file.read_text()):
            if time.monotonic() > deadline:
                self.process.kill()
                sys.exit("bench: the counting proxy did not start")
            time.sleep(0.02)
        address = f"http://127.0.0.1:{self.port_file.read_text()}"
        self.env = {"HTTPS_PROXY": address, "https_proxy": address}
        return self

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.totals = json.loads(self.totals_file.read_text())


def count_tarnwick(tools, project, cache, scratch):
    folder = Path(tempfile.mkdtemp(prefix="totals-", dir=scratch))
    with Proxy(scratch) as proxy:
        tools.tarnwick_lock(project, cache, {**proxy.env, "TARNWICK_TRANSFER_TOTALS_DIR": str(folder)})
    engines = [json.loads(p.read_text()) for p in folder.glob("transfers-*.json")]
    return {"requests": sum(e["transfers"] for e in engines),
            "body_bytes": sum(e["bytes_received"] for e in engines),
            "engine_bytes_on_wire": sum(e["bytes_on_wire"] for e in engines),
            "connections": sum(e["connections_opened"] for e in engines),
            "proxy_bytes_down": proxy.totals["bytes_down"], "proxy_bytes_up": proxy.totals["bytes_up"],
            "tunnels": proxy.totals["tunnels"]}


def count_uv(tools, project, cache, scratch, log):
    with Proxy(scratch) as proxy:
        tools.uv_compile(project, cache, proxy.env, log)
    text = Path(log).read_text()
    return {"requests": text.count("Handling request for"),
            "proxy_bytes_down": proxy.totals["bytes_down"], "proxy_bytes_up": proxy.totals["bytes_up"],
            "tunnels": proxy.totals["tunnels"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sets", default=",".join(DEFAULT_SETS))
    parser.add_argument("--python", default="python3", help="the target interpreter of both tools")
    parser.add_argument("--uv", default=shutil.which("uv") or "/work/main/.venv/bin/uv")
    parser.add_argument("--tarnwick-python", default=str(REPO / ".venv/bin/python"),
                        help="interpreter whose folder holds the tarnwick command")
    parser.add_argument("--no-count", action="store_true", help="skip the counting round")
    parser.add_argument("--scratch", type=Path)
    args = parser.parse_args()

    tools = Tools(args)
    sets = template_sets(args.tarnwick_python)
    chosen = args.sets.split(",")
    scratch = args.scratch or Path(tempfile.mkdtemp(prefix="tarnwick-lock-bench-"))
    scratch.mkdir(parents=True, exist_ok=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    uv_version = subprocess.run([tools.uv, "--version"], capture_output=True, text=True).stdout.strip()
    target = subprocess.run([tools.python, "-c", "import sys; print(sys.version.split()[0])"],
                            capture_output=True, text=True).stdout.strip()
    print(f"bench: sets {', '.join(chosen)}; target Python {target} ({tools.python}); {uv_version}; "
          f"{args.rounds} rounds; scratch {scratch}", flush=True)

    projects = {name: make_project(scratch / "projects", name, sets[name]) for name in chosen}
    times = {name: {key: [] for key in ("tarnwick cold", "tarnwick warm", "uv cold", "uv warm")} for name in chosen}
    serial = 0
    for round_number in range(args.rounds):
        for name, project in projects.items():
            serial += 1
            tarnwick_cache, uv_cache = scratch / f"tw-cache-{serial}", scratch / f"uv-cache-{serial}"

            def tarnwick_pair():
                times[name]["tarnwick cold"].append(tools.tarnwick_lock(project, tarnwick_cache))
                times[name]["tarnwick warm"].append(tools.tarnwick_lock(project, tarnwick_cache))

            def uv_pair():
                times[name]["uv cold"].append(tools.uv_compile(project, uv_cache))
                times[name]["uv warm"].append(tools.uv_compile(project, uv_cache))

            for pair in ((tarnwick_pair, uv_pair) if (round_number + serial) % 2 == 0 else (uv_pair, tarnwick_pair)):
                pair()
            shutil.rmtree(tarnwick_cache, ignore_errors=True)
            shutil.rmtree(uv_cache, ignore_errors=True)
            print(f"round {round_number + 1} {name}: " +
                  ", ".join(f"{key} {values[-1]:.2f} s" for key, values in times[name].items()), flush=True)

    report = {"uv": uv_version, "target_python": target, "rounds": args.rounds, "sets": {}}
    for name, project in projects.items():
        tarnwick, uv = tarnwick_versions(project), uv_versions(project)
        entry = {"packages": {"tarnwick": len(tarnwick), "uv": len(uv)},
                 "differences": compare(tarnwick, uv),
                 "tarnwick_versions": tarnwick, "uv_versions": uv,
                 "median_s": {key: round(statistics.median(v), 3) for key, v in times[name].items()},
                 "runs_s": {key: [round(x, 3) for x in v] for key, v in times[name].items()}}
        if not args.no_count:
            tarnwick_cache, uv_cache = scratch / f"tw-count-{name}", scratch / f"uv-count-{name}"
            entry["counts"] = {
                "tarnwick cold": count_tarnwick(tools, project, tarnwick_cache, scratch),
                "tarnwick warm": count_tarnwick(tools, project, tarnwick_cache, scratch),
                "uv cold": count_uv(tools, project, uv_cache, scratch, RESULTS / f"uv-{name}-cold.log"),
                "uv warm": count_uv(tools, project, uv_cache, scratch, RESULTS / f"uv-{name}-warm.log"),
            }
        report["sets"][name] = entry

    (RESULTS / "latest.json").write_text(json.dumps(report, indent=2))
    print()
    print("| set | packages | tarnwick cold | uv cold | ratio | tarnwick warm | uv warm | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, entry in report["sets"].items():
        m = entry["median_s"]
        print(f"| {name} | {entry['packages']['tarnwick']} / {entry['packages']['uv']} "
              f"| {m['tarnwick cold']:.2f} s | {m['uv cold']:.2f} s | {m['tarnwick cold'] / m['uv cold']:.2f} "
              f"| {m['tarnwick warm']:.2f} s | {m['uv warm']:.2f} s | {m['tarnwick warm'] / m['uv warm']:.2f} |")
    if not args.no_count:
        print()
        print("| set | run | tarnwick requests | tarnwick MB down (proxy) | uv requests | uv MB down (proxy) |")
        print("|---|---|---:|---:|---:|---:|")
        for name, entry in report["sets"].items():
            c = entry["counts"]
            for phase in ("cold", "warm"):
                t, u = c[f"tarnwick {phase}"], c[f"uv {phase}"]
                print(f"| {name} | {phase} | {t['requests']} | {t['proxy_bytes_down'] / 1e6:.2f} "
                      f"| {u['requests']} | {u['proxy_bytes_down'] / 1e6:.2f} |")
    for name, entry in report["sets"].items():
        for line in entry["differences"]:
            print(f"bench: {name}: version differs: {line}")
    if not args.scratch:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
