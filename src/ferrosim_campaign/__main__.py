"""python -m ferrosim_campaign: the campaign program."""

import sys

from .main import main

if __name__ == "__main__":
    sys.exit(main())
