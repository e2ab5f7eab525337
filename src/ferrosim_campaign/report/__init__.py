"""The report of an analysis: the printed summary, results.csv, results.json and the
figures, written whole into the output folder. Imports the analysis and the shared layer,
never the campaign."""
