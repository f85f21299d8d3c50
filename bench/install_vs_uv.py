"""Installing the Basic set's lock from a local index into a fresh virtual
environment: `tarnwick install` against `uv pip sync` and `pip install
--no-deps`, each with a cold cache and a warm one. Run by hand, never by CI.

    python3 -m pip download pandas numpy scikit-learn matplotlib seaborn scipy -d /work/bench-wheels
    .venv/bin/python bench/install_vs_uv.py /work/bench-wheels [--rounds 3] [--uv PATH] [--python python3]

The wheel folder lives outside the repository (fetched once from the real
index). tests/fake_index.py serves it from 127.0.0.1 as a simple index: one
project page per wheel in the JSON form, with sha256, size and a relative file
address, and the wheels with Range support. `tarnwick lock` against that
index, for the target interpreter, writes the pylock.toml every tool installs:

* TarnWick: `tarnwick install --venv ENV --quiet` in the project folder (the
  lock is current, so it probes the environment and syncs);
* uv: `uv pip sync pylock.toml --python ENV/bin/python` (uv reads the same
  lock file: direct URLs with their hashes);
* pip: `pip install --no-deps --require-hashes -r requirements.txt` from the
  local index, the lock written as `name==version --hash=sha256:...` (pip
  also compiles bytecode, as it does by default).

Each measurement is one child process into a fresh environment copied from a
prepared one (not timed): without pip for TarnWick and uv, so that uv's sync
has nothing to remove, with pip for pip. Cold: an empty cache folder; warm: the
cache the cold run filled. Cache, environments and scratch share one file
system so every tool can hard-link from its cache. The first round checks
that the environments import pandas, sklearn, matplotlib and seaborn and pass
`uv pip check`.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path

from timing import timed

REPO = Path(__file__).resolve().parent.parent
BASIC = ("pandas", "numpy", "scikit-learn", "matplotlib", "seaborn", "scipy")


def real_interpreter(python):
    code = "import sys; print(sys.executable)"
    return subprocess.run([python, "-c", code], check=True, capture_output=True, text=True).stdout.strip()


def normalize(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def wheel_project(filename):
    return normalize(filename.split("-")[0])


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_routes(wheels, routes_path):
    """Simple-API pages as the real index writes them: file addresses relative
    to the page, sha256 and size of each file, an ETag on every reply (and,
    from bench/index_server.py, the real index's Cache-Control)."""
    routes = {}
    pages = {}
    for wheel in wheels:
        project = wheel_project(wheel.name)
        pages.setdefault(project, []).append({
            "filename": wheel.name,
            "url": f"../../files/{wheel.name}",
            "hashes": {"sha256": sha256_of(wheel)},
            "size": wheel.stat().st_size,
            "requires-python": None,
            "yanked": False,
            "core-metadata": False,
            "data-dist-info-metadata": False,
        })
        routes[f"/files/{wheel.name}"] = {"download": str(wheel), "etag": f'"{pages[project][-1]["hashes"]["sha256"]}"'}
    for project, files in pages.items():
        versions = sorted({f["filename"].split("-")[1] for f in files})
        page = {"meta": {"api-version": "1.1", "_last-serial": 1}, "name": project, "versions": versions,
                "files": files}
        etag = hashlib.sha256(json.dumps(page, sort_keys=True).encode()).hexdigest()[:32]
        routes[f"/simple/{project}/"] = {"simple": page, "etag": f'"{etag}"'}
    routes["/simple/"] = {"html": "<html><body>" + "".join(
        f'<a href="/simple/{p}/">{p}</a>' for p in sorted(pages)) + "</body></html>"}
    Path(routes_path).write_text(json.dumps(routes))


class Index:
    def __init__(self, scratch, wheels):
        self.routes = scratch / "routes.json"
        write_routes(wheels, self.routes)
        self.process = subprocess.Popen(
            [sys.executable, str(REPO / "bench" / "index_server.py"), str(self.routes), str(scratch / "index.log")],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            sys.exit("bench: the local index did not start")
        self.url = f"http://127.0.0.1:{line.split()[1]}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)



class Scratch:
    def __init__(self, root, python):
        self.root = root
        self.bare = root / "template-bare"
        self.with_pip = root / "template-pip"
        subprocess.run([python, "-m", "venv", "--without-pip", str(self.bare)], check=True)
        subprocess.run([python, "-m", "venv", str(self.with_pip)], check=True)
        self.count = 0

    def fresh(self, kind, with_pip=False):
        self.count += 1
        env = self.root / f"{kind}-env-{self.count}"
        shutil.copytree(self.with_pip if with_pip else self.bare, env, symlinks=True)
        return env

    def cache(self, kind):
        self.count += 1
        return self.root / f"{kind}-cache-{self.count}"


def base_env(extra):
    env = dict(os.environ)
    for key in ("PIP_FIND_LINKS", "PIP_EXTRA_INDEX_URL", "PIP_INDEX_URL", "UV_INDEX_URL", "UV_EXTRA_INDEX_URL"):
        env.pop(key, None)
    env.update(extra)
    return env


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheels", type=Path, help="folder of the Basic set's wheels (outside the repository)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--python", default="python3", help="interpreter of the environments")
    parser.add_argument("--uv", default=shutil.which("uv") or "/work/main/.venv/bin/uv")
    parser.add_argument("--tarnwick", default=str(REPO / ".venv/bin/tarnwick"))
    parser.add_argument("--scratch", type=Path)
    parser.add_argument("--tools", default="tarnwick,uv,pip",
                        help="comma-separated subset of tarnwick, uv and pip (pip takes most of the run)")
    args = parser.parse_args()

    wheels = sorted(p.resolve() for p in args.wheels.glob("*.whl"))
    if not wheels:
        sys.exit(f"bench: no wheels in {args.wheels}")
    if args.wheels.resolve().is_relative_to(REPO):
        sys.exit("bench: keep the wheel folder outside the repository")
    # The interpreter itself, not a version manager's shim in front of it
    # (a shim costs every run that starts it a second or so here).
    python = real_interpreter(args.python)
    scratch_root = args.scratch or Path(tempfile.mkdtemp(prefix="tarnwick-install-vs-uv-"))
    scratch_root.mkdir(parents=True, exist_ok=True)
    scratch = Scratch(scratch_root, python)
    index = Index(scratch_root, wheels)
    try:
        run_rounds(args, wheels, scratch, index)
    finally:
        index.stop()
    if not args.scratch:
        shutil.rmtree(scratch_root, ignore_errors=True)


def make_lock(args, scratch, index):
    project = scratch.root / "project"
    project.mkdir(exist_ok=True)
    listed = ", ".join(f'"{name}"' for name in BASIC)
    (project / "pyproject.toml").write_text(
        f'[project]\nname = "bench-basic"\nversion = "0.1.0"\ndependencies = [{listed}]\n')
    env = base_env({"TARNWICK_INDEX_URL": index.url, "TARNWICK_CACHE_DIR": str(scratch.root / "lock-cache")})
    subprocess.run([args.tarnwick, "lock", "--python", str(scratch.bare / "bin/python"), "--quiet"],
                   cwd=project, env=env, check=True)
    lock = tomllib.loads((project / "pylock.toml").read_text())
    lines = []
    for package in lock["packages"]:
        hashes = [w["hashes"]["sha256"] for w in package.get("wheels", [])]
        lines.append(f"{package['name']}=={package['version']} " + " ".join(f"--hash=sha256:{h}" for h in hashes))
    (project / "requirements.txt").write_text("\n".join(lines) + "\n")
    return project, lock


def check_env(uv, env):
    probe = subprocess.run([str(env / "bin/python"), "-c", "import pandas, sklearn, matplotlib, seaborn"],
                           capture_output=True, text=True)
    check = subprocess.run([uv, "pip", "check", "--python", str(env / "bin/python")], capture_output=True, text=True)
    if probe.returncode != 0 or check.returncode != 0:
        sys.exit(f"bench: {env} does not work:\n{probe.stderr}{check.stdout}{check.stderr}")


def installed_versions(uv, env):
    listed = subprocess.run([uv, "pip", "list", "--format", "json", "--python", str(env / "bin/python")],
                            capture_output=True, text=True, check=True).stdout
    return {normalize(p["name"]): p["version"] for p in json.loads(listed)}


def run_rounds(args, wheels, scratch, index):
    # The served files are read once first, so that the first tool of the
    # first round does not pay for reading them from disk for everyone.
    for wheel in wheels:
        wheel.read_bytes()
    project, lock = make_lock(args, scratch, index)
    locked = {normalize(p["name"]): p["version"] for p in lock["packages"]}
    size_mb = sum(w.stat().st_size for w in wheels) / 1e6
    uv_version = subprocess.run([args.uv, "--version"], capture_output=True, text=True).stdout.strip()
    print(f"bench: {len(locked)} locked packages, {len(wheels)} wheels, {size_mb:.1f} MB, served from {index.url}; "
          f"{uv_version}; {os.cpu_count()} cores; scratch {scratch.root}", flush=True)

    # Each run starts with the page cache's dirty data written out: the
    # kernel's flusher writing an earlier run's files (pip's above all) while
    # a tool runs would slow that tool down at random.
    def tarnwick(cache):
        env = scratch.fresh("tarnwick")
        os.sync()
        seconds = timed([args.tarnwick, "install", "--venv", str(env), "--quiet"], cwd=project,
                        env=base_env({"TARNWICK_INDEX_URL": index.url, "TARNWICK_CACHE_DIR": str(cache)}))
        return seconds, env

    def uv(cache):
        env = scratch.fresh("uv")
        os.sync()
        seconds = timed([args.uv, "pip", "sync", "pylock.toml", "--python", str(env / "bin/python"),
                         "--cache-dir", str(cache), "--quiet"], cwd=project, env=base_env({}))
        return seconds, env

    def pip(cache):
        env = scratch.fresh("pip", with_pip=True)
        os.sync()
        seconds = timed([str(env / "bin/python"), "-m", "pip", "install", "--no-deps", "--require-hashes",
                         "-r", "requirements.txt", "--index-url", f"{index.url}/simple", "--cache-dir", str(cache),
                         "--disable-pip-version-check", "--quiet"],
                        cwd=project, env=base_env({"PIP_CONFIG_FILE": os.devnull}))
        return seconds, env

    tools = {name: run for name, run in {"tarnwick": tarnwick, "uv": uv, "pip": pip}.items()
             if name in args.tools.split(",")}
    figures = {f"{tool} {phase}": [] for tool in tools for phase in ("cold", "warm")}
    for round_number in range(args.rounds):
        # TarnWick and uv take turns going first; pip, which leaves the most
        # behind (its environment, cache and bytecode are removed after it),
        # goes last, so the tool that runs right after it alternates too.
        pair = [tool for tool in tools if tool != "pip"]
        order = pair[round_number % len(pair):] + pair[:round_number % len(pair)] if pair else []
        order += [tool for tool in tools if tool == "pip"]
        for tool in order:
            cache = scratch.cache(tool)
            seconds, cold_env = tools[tool](cache)
            figures[f"{tool} cold"].append(seconds)
            seconds, warm_env = tools[tool](cache)
            figures[f"{tool} warm"].append(seconds)
            if round_number == 0:
                for env in (cold_env, warm_env):
                    check_env(args.uv, env)
                    versions = installed_versions(args.uv, env)
                    missing = {n: v for n, v in locked.items() if versions.get(n) != v}
                    if missing:
                        sys.exit(f"bench: {tool} left {env} without the locked versions of {missing}")
            for env in (cold_env, warm_env):
                shutil.rmtree(env, ignore_errors=True)
            shutil.rmtree(cache, ignore_errors=True)
        print(f"round {round_number + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in figures.items()), flush=True)

    median = {key: statistics.median(values) for key, values in figures.items()}
    result = {"uv": uv_version, "rounds": args.rounds, "median_s": {k: round(v, 3) for k, v in median.items()},
              "runs_s": {k: [round(x, 3) for x in v] for k, v in figures.items()}}
    out = REPO / "bench" / "results" / "install"
    out.mkdir(parents=True, exist_ok=True)
    print()
    print("| tool | cold cache | warm cache |")
    print("|---|---:|---:|")
    for tool in tools:
        cold, warm = figures[f"{tool} cold"], figures[f"{tool} warm"]
        print(f"| {tool} | {median[tool + ' cold']:.2f} s ({min(cold):.2f} – {max(cold):.2f}) "
              f"| {median[tool + ' warm']:.2f} s ({min(warm):.2f} – {max(warm):.2f}) |")
    # The machine's speed drifts from round to round: each round's own ratio
    # (the tools ran one after the other in it) is steadier than a ratio of
    # medians, so both are reported.
    ratios = {}
    for other in ("uv", "pip"):
        if "tarnwick" not in tools or other not in tools:
            continue
        for phase in ("cold", "warm"):
            pairs = [t / o for t, o in zip(figures[f"tarnwick {phase}"], figures[f"{other} {phase}"])]
            ratios[f"{other} {phase}"] = {"median": round(statistics.median(pairs), 3),
                                          "min": round(min(pairs), 3), "max": round(max(pairs), 3)}
        print(f"bench: against {other}: cold {median['tarnwick cold'] / median[other + ' cold']:.2f} x, "
              f"warm {median['tarnwick warm'] / median[other + ' warm']:.2f} x (ratio of medians); "
              f"round by round: cold {ratios[other + ' cold']['median']:.2f} x "
              f"({ratios[other + ' cold']['min']:.2f} – {ratios[other + ' cold']['max']:.2f}), "
              f"warm {ratios[other + ' warm']['median']:.2f} x "
              f"({ratios[other + ' warm']['min']:.2f} – {ratios[other + ' warm']['max']:.2f})")
    result["ratios_round_by_round"] = ratios
    (out / "latest.json").write_text(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
