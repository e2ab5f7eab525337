"""The layer under the three others: the exact constants, the output folder's names, the
record format and the small file helpers that planning, analysis and report all read."""
