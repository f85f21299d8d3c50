"""TarnWick: a project and package manager for Python data-science work.

The work is done by the extension module `tarnwick_core`; this package holds
the command line that drives it.
"""

from __future__ import annotations


def __getattr__(name: str) -> str:
    # The version is looked up on first use only: importlib.metadata costs
    # tens of milliseconds at start-up, and every command but --version runs
    # without it.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib.metadata import PackageNotFoundError, version

    try:
        # pyproject.toml is the one source; the module and its lock files
        # carry the same number.
        found = version("tarnwick")
    except PackageNotFoundError:  # run from a source tree that was never installed
        found = "0+unknown"
    globals()["__version__"] = found
    return found
