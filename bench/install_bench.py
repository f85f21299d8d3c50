"""Installing a folder of real wheels into a fresh virtual environment:
TarnWick's installer against `uv pip install --no-deps` and pip, with a cold
cache and a warm one. Run by hand, never by CI.

    python3 -m pip download numpy pandas matplotlib scikit-learn seaborn -d ~/bench-wheels
    python3 bench/install_bench.py ~/bench-wheels [--rounds 3] [--uv PATH]

The wheel folder lives outside the repository. uv comes from PyPI: pass its
path, or the script installs it into a tools environment in the scratch
folder. Each round copies a prepared environment (not timed) and times one
child process per tool, so interpreter start-up counts for every tool alike.
Cache, environments and scratch share one file system so every tool can
hard-link from its cache.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from timing import timed

REPO = Path(__file__).resolve().parent.parent

# One thread per core, largest wheels first; each install call releases the
# interpreter lock. Arguments are "<wheel>=<sha256>" as a lock file lists them.
TARNWICK_CHILD = """
import json, os, sys
from concurrent.futures import ThreadPoolExecutor
from tarnwick_core import _installer
scheme, cache = json.loads(sys.argv[1]), sys.argv[2]
def install(argument):
    wheel, _, sha256 = argument.rpartition("=")
    return _installer.install_wheel(wheel, scheme, cache_root=cache, expected_sha256=sha256)
with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
    for dist in pool.map(install, sys.argv[3:]):
        pass
"""

SCHEME_PROBE = ("import json, sys, sysconfig; p = sysconfig.get_paths(); "
                "print(json.dumps({'purelib': p['purelib'], 'platlib': p['platlib'], "
                "'scripts': p['scripts'], 'data': p['data'], "
                "'headers': sys.prefix + '/include/site/python' + sysconfig.get_python_version(), "
                "'interpreter': sys.executable}))")



class Scratch:
    def __init__(self, root: Path, tarnwick_python: str):
        self.root = root
        self.template = root / "template"
        subprocess.run([sys.executable, "-m", "venv", str(self.template)], check=True)
        self.tarnwick_python = tarnwick_python
        self.count = 0

    def fresh_env(self):
        self.count += 1
        env = self.root / f"env{self.count}"
        shutil.copytree(self.template, env, symlinks=True)
        return env

    def fresh_cache(self, tool):
        self.count += 1
        return self.root / f"cache-{tool}-{self.count}"


def check_env(env):
    probe = subprocess.run([str(env / "bin/python"), "-c", "import pandas, sklearn, matplotlib, seaborn"],
                           capture_output=True, text=True)
    check = subprocess.run([str(env / "bin/python"), "-m", "pip", "check"], capture_output=True, text=True)
    return probe.returncode == 0 and check.returncode == 0, probe.stderr + check.stdout


def locked(wheels):
    """The wheels with the hashes a lock file would give, largest first."""
    by_size = sorted(wheels, key=os.path.getsize, reverse=True)
    return [f"{w}={hashlib.sha256(Path(w).read_bytes()).hexdigest()}" for w in by_size]


def run_tarnwick(scratch, cache, locked_wheels):
    env = scratch.fresh_env()
    scheme = subprocess.run([str(env / "bin/python"), "-c", SCHEME_PROBE], check=True,
                            capture_output=True, text=True).stdout
    seconds = timed([scratch.tarnwick_python, "-c", TARNWICK_CHILD, scheme, str(cache), *locked_wheels])
    return seconds, env


def run_uv(scratch, uv, cache, wheels):
    env = scratch.fresh_env()
    seconds = timed([uv, "pip", "install", "--no-deps", "--offline", "--python", str(env / "bin/python"),
                     "--cache-dir", str(cache), *wheels])
    return seconds, env


def run_pip(scratch, wheels):
    env = scratch.fresh_env()
    seconds = timed([str(env / "bin/python"), "-m", "pip", "install", "--no-deps", "--no-index",
                     "--disable-pip-version-check", "--no-cache-dir", *wheels])
    return seconds, env


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheels", type=Path, help="folder of .whl files (outside the repository)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--uv", help="uv executable (default: installed into the scratch folder)")
    parser.add_argument("--python", default=str(REPO / ".venv/bin/python"),
                        help="interpreter with tarnwick_core installed")
    parser.add_argument("--scratch", type=Path, help="scratch folder (default: a temporary one)")
    args = parser.parse_args()

    wheels = sorted(str(p.resolve()) for p in args.wheels.glob("*.whl"))
    if not wheels:
        sys.exit(f"bench: no wheels in {args.wheels}")
    if Path(args.wheels).resolve().is_relative_to(REPO):
        sys.exit("bench: keep the wheel folder outside the repository")
    size_mb = sum(os.path.getsize(w) for w in wheels) / 1e6
    scratch_root = args.scratch or Path(tempfile.mkdtemp(prefix="tarnwick-install-bench-"))
    scratch_root.mkdir(parents=True, exist_ok=True)
    scratch = Scratch(scratch_root, args.python)

    uv = args.uv
    if not uv:
        tools = scratch_root / "tools"
        subprocess.run([sys.executable, "-m", "venv", str(tools)], check=True)
        subprocess.run([str(tools / "bin/python"), "-m", "pip", "install", "-q", "uv"], check=True)
        uv = str(tools / "bin/uv")
    uv_version = subprocess.run([uv, "--version"], capture_output=True, text=True).stdout.strip()
    print(f"bench: {len(wheels)} wheels, {size_mb:.1f} MB; {uv_version}; {os.cpu_count()} cores; "
          f"scratch {scratch_root}")

    locked_wheels = locked(wheels)
    figures = {key: [] for key in ("tarnwick cold", "tarnwick warm", "uv cold", "uv warm", "pip")}
    for round_number in range(args.rounds):
        cache = scratch.fresh_cache("tarnwick")
        seconds, env = run_tarnwick(scratch, cache, locked_wheels)
        figures["tarnwick cold"].append(seconds)
        seconds, warm_env = run_tarnwick(scratch, cache, locked_wheels)
        figures["tarnwick warm"].append(seconds)
        for made in (env, warm_env) if round_number == 0 else ():
            ok, detail = check_env(made)
            if not ok:
                sys.exit(f"bench: the environment TarnWick made does not work:\n{detail}")
        cache = scratch.fresh_cache("uv")
        figures["uv cold"].append(run_uv(scratch, uv, cache, wheels)[0])
        figures["uv warm"].append(run_uv(scratch, uv, cache, wheels)[0])
        figures["pip"].append(run_pip(scratch, wheels)[0])
        print(f"round {round_number + 1}: " +
              ", ".join(f"{key} {values[-1]:.2f} s" for key, values in figures.items()), flush=True)

    median = {key: statistics.median(values) for key, values in figures.items()}
    print(json.dumps({key: round(value, 3) for key, value in median.items()}))
    print(f"bench: cold {median['tarnwick cold']:.2f} s = {median['tarnwick cold'] / median['uv cold']:.2f} x uv, "
          f"warm {median['tarnwick warm']:.2f} s = {median['tarnwick warm'] / median['uv warm']:.2f} x uv, "
          f"pip {median['pip']:.2f} s (tarnwick cold = {median['tarnwick cold'] / median['pip']:.2f} x pip)")
    if not args.scratch:
        shutil.rmtree(scratch_root)


if __name__ == "__main__":
    main()
