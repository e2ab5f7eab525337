"""Planning and running a campaign: the options, the call plan with its run lengths and
seeds, the sweep calls, the journal, the folder lock, the stop signals and the forecast.
Imports only the shared layer, never the analysis or the report."""
