"""The ferrosim demonstration: a sweep of the 2-D Ising model around its critical temperature.

    mpirun -n 2 python examples/demo.py            # the full demonstration (a few minutes)
    python examples/demo.py --quick -o /tmp/quick  # a small fast run on one process
    python examples/demo.py --help                 # every option

The program lives in the package ferrosim_demo beside this file.
"""

import sys

from ferrosim_demo.cli import main

if __name__ == "__main__":
    sys.exit(main())
