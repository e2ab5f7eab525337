"""The ferrosim campaign: sweeps of the 2-D Ising model around its critical temperature with
_ferrosim, their analysis and their report.

Four layers, each importing only those under it: ``shared`` (the exact constants, the output
folder's names, the record format), then ``campaign`` (options, plan, journal, the sweep
calls; needs mpi4py and _ferrosim to run) and ``analysis`` (NumPy only) side by side, then
``report`` (over the analysis; matplotlib for the figures). The entry module ``main`` alone
sees them all; ``ferrosim-campaign`` and ``python -m ferrosim_campaign`` run it.
"""
