"""The ferrosim demonstration: a sweep of the 2-D Ising model around its critical temperature.

    mpirun -n 2 python examples/demo.py            # the full demonstration (a few minutes)
    python examples/demo.py --quick -o /tmp/quick  # a small fast run on one process
    python examples/demo.py --help                 # every option

The program is the package ferrosim_campaign, installed with the module (src/ferrosim_campaign
in the source tree); its command ferrosim-campaign is the same program.
"""

import sys

from ferrosim_campaign.main import main

if __name__ == "__main__":
    sys.exit(main())
