"""`python -m tarnwick`: the same command as `tarnwick`."""

import sys

from tarnwick.cli import main

sys.exit(main())
