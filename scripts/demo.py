"""The Quick start's main job: creates a real data-science project in demo/.

The project is made with the Basic template (pandas, numpy, scikit-learn,
matplotlib, seaborn, scipy), resolved against the package index and recorded
in demo/tarn.wick. Then the lock file is queried through the Python API.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import tarnwick_core

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "demo"
PROJECT = "analysis"


def index_reachable() -> bool:
    probe = subprocess.run(
        [sys.executable, "-c",
         "import tarnwick_core; print(tarnwick_core.TW_Wrapper().get_info('pip').version)"],
        capture_output=True, text=True, cwd=DEMO)
    return probe.returncode == 0 and probe.stdout.strip() != ""


def main() -> int:
    shutil.rmtree(DEMO, ignore_errors=True)
    DEMO.mkdir()
    print(f"== TarnWick demo in {DEMO}")
    if not index_reachable():
        address = os.environ.get("TARNWICK_INDEX_URL") or "the built-in address"
        print(f"The package index cannot be reached at {address}.\n"
              "Set TARNWICK_INDEX_URL to a reachable index (scheme and host, for example a mirror)"
              " and run this again.", file=sys.stderr)
        return 1

    # The project dialogue reads its answers from standard input: "1" is Basic.
    print(f"== create_project({PROJECT!r}) with the Basic template")
    created = subprocess.run(
        [sys.executable, "-c", f"import tarnwick_core; tarnwick_core.TW_Wrapper().create_project({PROJECT!r})"],
        input="1\n", text=True, cwd=DEMO)
    if created.returncode != 0:
        print(f"project creation ended with status {created.returncode}", file=sys.stderr)
        return created.returncode

    os.chdir(DEMO)
    manager = tarnwick_core.TW_Wrapper()
    packages = manager.get_installed_packages()
    print(f"\n== {len(packages)} packages recorded in {DEMO / 'tarn.wick'}")
    for package in packages:
        print(f"  {package.name:<28} {package.version:<12} {package.installDate}")
    print(f"\n== is_installed('pandas') -> {manager.is_installed('pandas')}")
    print(f"== files: {sorted(p.name for p in DEMO.iterdir())}")
    print(f"== {PROJECT}/ holds: {sorted(p.name for p in (DEMO / PROJECT).iterdir())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
