"""The Quick start's main job: creates a real data-science project in demo/.

`tarnwick new analysis --template basic` makes the project folder with its
virtual environment, records the Basic template's packages (pandas, numpy,
scikit-learn, matplotlib, seaborn, scipy) in demo/tarn.wick, writes the
starter files, then locks the packages and their dependencies into
demo/pylock.toml and installs them into demo/analysis/.venv. The environment
is then used, and the records are queried through the command line and the
Python API.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEMO = ROOT / "demo"
PROJECT = "analysis"


def tarnwick(*args: str) -> int:
    print(f"\n$ tarnwick {' '.join(args)}", flush=True)
    status = subprocess.run([sys.executable, "-m", "tarnwick", *args], cwd=DEMO).returncode
    print(f"(exit status {status})")
    return status


def index_reachable() -> bool:
    probe = subprocess.run([sys.executable, "-m", "tarnwick", "info", "pip", "--json"],
                           capture_output=True, text=True, cwd=DEMO)
    return probe.returncode == 0


def main() -> int:
    shutil.rmtree(DEMO, ignore_errors=True)
    DEMO.mkdir()
    print(f"TarnWick demo in {DEMO}")
    if not index_reachable():
        address = os.environ.get("TARNWICK_INDEX_URL") or "its built-in address"
        print(f"\nThe package index cannot be reached at {address}, so no packages can be resolved.\n"
              "Set TARNWICK_INDEX_URL to a reachable index (scheme and host, for example a local\n"
              "mirror: TARNWICK_INDEX_URL=http://127.0.0.1:8080 bash scripts/demo.sh) and run this again.",
              file=sys.stderr)
        return 1

    status = tarnwick("new", PROJECT, "--template", "basic")
    if status != 0:
        print(f"project creation ended with status {status}", file=sys.stderr)
        return status
    imports = "import pandas, sklearn, matplotlib, seaborn"
    python = f"{PROJECT}/.venv/bin/python"
    print(f'\n$ {python} -c "{imports}; print(...)"', flush=True)
    used = subprocess.run([python, "-c", imports + "; print('pandas', pandas.__version__, '| scikit-learn', "
                           "sklearn.__version__, '| matplotlib', matplotlib.__version__, '| seaborn', "
                           "seaborn.__version__)"], cwd=DEMO)
    if used.returncode != 0:
        print(f"the environment in demo/{PROJECT}/.venv cannot import its packages", file=sys.stderr)
        return used.returncode
    tarnwick("list")
    tarnwick("has", "pandas")
    tarnwick("info", "seaborn")

    import tarnwick_core
    os.chdir(DEMO)
    recorded = tarnwick_core.TW_Wrapper().get_installed_packages()
    print(f"\nFrom Python: {len(recorded)} packages recorded, the first {recorded[0]!r}")
    print(f"Files in demo/: {sorted(p.name for p in DEMO.iterdir())}")
    print(f"In demo/{PROJECT}/: {sorted(p.name for p in (DEMO / PROJECT).iterdir())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
