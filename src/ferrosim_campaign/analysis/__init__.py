"""The analysis of a campaign's records: pooled moments with jackknife errors, the exact
results, the crossings and T_c, the exponents, the collapse and the checks against the
exact finite lattice. Needs NumPy; imports only the shared layer, never the campaign or
the report."""
