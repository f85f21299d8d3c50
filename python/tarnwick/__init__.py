"""TarnWick: a project and package manager for Python data-science work.

The work is done by the extension module `tarnwick_core`; this package holds
the command line that drives it.
"""

__version__ = "1.0.0"
