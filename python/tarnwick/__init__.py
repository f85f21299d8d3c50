"""TarnWick: a project and package manager for Python data-science work.

The work is done by the extension module `tarnwick_core`; this package holds
the command line that drives it.
"""

from importlib.metadata import PackageNotFoundError, version

try:
    # pyproject.toml is the one source; the module and its lock files carry
    # the same number.
    __version__ = version("tarnwick")
except PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"
