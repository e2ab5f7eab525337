"""The option table is the one list of the campaign's options: the parser, the profiles, the
journal's identity, the parameters of records.json and docs/demo.md's option table agree
with it; the record keys the analysis reads are keys of the sweep's record."""

import re
from pathlib import Path

import pytest

from ferrosim_campaign.campaign import options
from ferrosim_campaign.campaign.identity import campaign_options
from ferrosim_campaign.campaign.option_table import (
    DEFAULT_PROFILE,
    OPTIONS,
    PROFILE_FLAGS,
    PROFILES,
    Identity,
)
from ferrosim_campaign.campaign.parameters import parameters_of
from ferrosim_campaign.campaign.stages import may_have_metropolis_runs, snapshot_temperatures
from ferrosim_campaign.shared import records
from ferrosim_testing import stub_declarations
from ferrosim_testing.campaign_plans import decided_plan

ROOT = Path(__file__).resolve().parents[2]
SHOWN = [o for o in OPTIONS if not o.hidden]


def parsed(*argv):
    return options.parse_arguments(["-o", "/nonexistent/out", *argv])


def documented_flags():
    """The flags named in the first column of docs/demo.md's option table."""
    text = (ROOT / "docs" / "demo.md").read_text()
    section = text.split("\n## Options\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("| `")]
    return {flag for row in rows for flag in re.findall(r"--[a-z][a-z-]*", row.split(" | ")[0])}


def test_docs_option_table_names_every_option_and_no_other():
    assert documented_flags() == {o.flags[0] for o in SHOWN}


def test_parser_takes_every_flag_of_the_table_and_the_profiles_fill_the_rest():
    actions = {a.dest: a for a in options.build_parser()._actions}
    for option in OPTIONS:
        assert tuple(actions[option.name].option_strings) == option.flags, option.name
    for profile, flag in PROFILE_FLAGS.items():
        args = parsed(*([flag] if flag else []))
        for name, value in PROFILES[profile].items():
            assert getattr(args, name) == value, (profile, name)
    assert list(PROFILE_FLAGS)[0] == DEFAULT_PROFILE
    assert parameters_of(parsed(), 1, decided_plan(parsed()), {})["profile"] == DEFAULT_PROFILE


@pytest.mark.parametrize(
    "argv",
    [["--quick"], ["--quick", "-a", "metropolis"], ["--quick", "--no-snapshots"]],
    ids=["wolff", "metropolis", "no-snapshots"],
)
def test_identity_and_parameters_follow_the_table(argv):
    args = parsed(*argv)
    applies = {
        Identity.ALWAYS: True,
        Identity.WOLFF: args.algorithm == "wolff",
        Identity.METROPOLIS_RUNS: may_have_metropolis_runs(args),
        Identity.SNAPSHOTS: not args.no_snapshots,
    }
    expected = {o.name for o in OPTIONS if o.identity is not None and applies[o.identity]}
    assert set(campaign_options(args)) == expected
    planned = decided_plan(args)
    parameters = parameters_of(args, 2, planned, {})
    for option in OPTIONS:
        if option.result is None:
            continue
        where, _, key = option.result.rpartition(".")
        holder = parameters[where] if where else parameters
        if holder is None:  # no snapshot runs
            assert args.no_snapshots
            continue
        # An equilibration that the campaign's algorithm does not use is given as None.
        used = {"equ_steps": "metropolis", "wolff_equ_sweeps": "wolff"}.get(option.name)
        used = used is None or used == args.algorithm
        value = getattr(args, option.name)
        if option.name == "snapshot_temps":  # by default around the campaign's estimate
            value = snapshot_temperatures(args, planned.centre)
        assert holder[key] == (value if used else None), option.name
    assert set(records.PARAMETER_KEYS) <= set(parameters) | {"simulation_seconds"}


def test_stored_keys_keep_their_names():
    # Stored records.json and results.json files are read with these keys.
    keys = {o.name: o.result for o in OPTIONS if o.result}
    assert keys["replicas"] == "replica_sets" and keys["equ_steps"] == "equ_sweeps"


def test_the_record_keys_the_analysis_reads_are_those_of_the_sweep_record():
    declared = stub_declarations.record_key_types()
    for key in records.RECORD_NUMBERS:
        assert declared[key] == "float", key
    for key in records.RECORD_LISTS:
        assert declared[key] == "list[float]", key
    # L from the sweep; the replica set and the run length are the campaign's labels.
    assert declared["L"] == "int" and set(records.RECORD_INTEGERS) - {"L"} == {
        "replica_set",
        "steps",
    }
