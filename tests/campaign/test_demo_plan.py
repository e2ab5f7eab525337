"""The demonstration's call plan: seeds, run lengths, the order of each call and its cuts,
and the option checks made before any process starts. Pure Python, no simulation."""

import argparse
from collections import Counter
from pathlib import Path

import pytest

from ferrosim_campaign.campaign import calls as campaign_calls
from ferrosim_campaign.campaign import forecast, plan, run_lengths
from ferrosim_campaign.campaign.limits import UINT32
from ferrosim_campaign.campaign.option_table import PROFILES
from ferrosim_campaign.campaign.options import parse_arguments
from ferrosim_campaign.main import check_only
from ferrosim_campaign.shared.physics import TC

ROOT = Path(__file__).resolve().parents[2]


def arguments(*extra):
    return parse_arguments(["-o", "/nonexistent/out", *extra])


def every_seed(args):
    calls = plan.plan_of(args)
    seeds = [call.seed_of(i) for call in calls for i in range(len(call.runs))]
    snapshot = campaign_calls.snapshot_call(args, calls)
    seeds += [(snapshot["seed_base"] + i) % UINT32 for i in range(len(snapshot["temps"]))]
    return seeds


@pytest.mark.parametrize("profile", [[], ["--precise"], ["--quick"]])
def test_campaigns_with_nearby_seeds_share_no_run_seed(profile):
    one, two = (
        every_seed(arguments(*profile, "--seed", "1")),
        every_seed(arguments(*profile, "--seed", "2")),
    )
    assert len(set(one)) == len(one) and len(set(two)) == len(two)
    assert not set(one) & set(two)
    assert every_seed(arguments(*profile, "--seed", "1")) == one  # deterministic


def test_seed_ranges_of_one_campaign_never_overlap_even_when_the_mix_collides():
    taken = [(100, 50)]
    # A base inside a taken range is mixed again until its range is free.
    assert plan._overlaps(120, 10, taken) and plan._overlaps(90, 11, taken)
    assert not plan._overlaps(90, 10, taken) and not plan._overlaps(150, 5, taken)
    assert plan._overlaps(UINT32 - 5, 106, taken)  # wraps around 2^32


@pytest.mark.parametrize("name", ["default", "precise", "quick"])
def test_every_wolff_run_covers_enough_lattice_sweeps(name):
    p = PROFILES[name]
    calls = plan.build_plan(
        p["sizes"], p["temps"], p["near_tc"], p["replicas"], p["steps"], 1000, "wolff", 7
    )
    wanted = run_lengths.far_sweeps(p["steps"])
    seen = Counter()
    for call in calls:
        for run in call.runs:
            seen[(run.L, run.T, run.replica_set, run.length_index)] += 1
            if call.algorithm == "wolff":
                longest = call.steps * run_lengths.LENGTH_DIVISORS[run.length_index]
                assert longest * run_lengths.expected_m2(run.L, run.T) >= wanted * 0.99
            else:
                # Metropolis only where the clusters are small: well above T_c.
                assert (
                    run.T > TC
                    and call.steps * run_lengths.LENGTH_DIVISORS[run.length_index] == wanted
                )
    # Each (L, T, replica set, length) is run exactly once.
    expected = (
        sum(len(run_lengths.temperatures_for(L, p["temps"], p["near_tc"])) for L in p["sizes"])
        * p["replicas"]
        * len(run_lengths.LENGTH_DIVISORS)
    )
    assert len(seen) == expected and set(seen.values()) == {1}


def test_expected_cluster_fraction_follows_the_measured_one():
    # <m^2> measured with the module (Wolff, 40000 clusters) at L = 16 and 64.
    measured = {
        (16, 1.5): 0.973, (16, 2.269): 0.542, (16, 2.45): 0.25, (16, 3.5): 0.023,
        (64, 2.15): 0.701, (64, 2.269): 0.38, (64, 2.45): 0.022, (64, 2.65): 0.007,
    }  # fmt: skip
    for (L, T), m2 in measured.items():
        assert 0.5 < run_lengths.expected_m2(L, T) / m2 < 2.0, (L, T)


@pytest.mark.parametrize("profile", [[], ["--precise"], ["--quick"]])
def test_each_call_hands_out_its_dearest_runs_first(profile):
    # The sweep's queue hands out the list in order: the cheap runs must come last.
    for call in plan.plan_of(arguments(*profile)):
        costs = [run.cost for run in call.runs]
        assert costs == sorted(costs, reverse=True), call.number


@pytest.mark.parametrize(
    "replicas, runs_per_set, cost, sizes",
    [
        (8, 15, 0.9 * plan.MAX_CALL_COST, [8]),  # cheap enough: whole
        (16, 22, 3 * plan.MAX_CALL_COST, [4, 4, 4, 4]),  # 3 parts would hold 6/16 each
        (16, 22, 1.6 * plan.MAX_CALL_COST, [8, 8]),
        (8, 12, 10 * plan.MAX_CALL_COST, [8]),  # halves would keep 48 runs each
        (5, 16, 10 * plan.MAX_CALL_COST, [5]),
        (9, 16, 10 * plan.MAX_CALL_COST, [4, 5]),  # the parts keep 64 and 80 runs
    ],
)
def test_dear_calls_are_cut_into_groups_of_whole_replica_sets(replicas, runs_per_set, cost, sizes):
    groups = plan.replica_groups(replicas, runs_per_set, cost)
    assert [len(g) for g in groups] == sizes
    assert [r for g in groups for r in g] == list(range(replicas))


def test_the_long_campaign_cuts_only_its_dearest_calls():
    calls = plan.plan_of(arguments("--precise"))
    total = sum(call.cost for call in calls)
    assert max(call.cost for call in calls) <= plan.MAX_CALL_COST
    assert max(call.cost for call in calls) / total < 0.15
    # Cheap calls of one size, length and algorithm are never cut: one call each.
    keys = [(c.L, c.algorithm, c.steps, c.equ_attempts) for c in calls]
    for call, key in zip(calls, keys):
        if keys.count(key) > 1:
            assert call.cost * keys.count(key) > plan.MAX_CALL_COST
            assert len(call.runs) >= plan.MIN_RUNS_PER_PART


class FakeComm:
    """A job's gather on process 0: the blocks of every process in rank order."""

    def __init__(self, blocks):
        self.blocks = blocks

    def gather(self, local, root):
        return self.blocks


def test_records_gathered_and_put_back_in_campaign_order():
    args = arguments("--quick")
    calls = plan.plan_of(args)
    made = []
    for call in calls:
        returned = [{"T": run.T, "L": run.L, "id": (run.replica_set, run.length_index)}
                    for run in call.runs]  # fmt: skip
        # Split into contiguous blocks as the sweep does on 3 processes, gathered in rank order.
        n, P = len(returned), 3
        bounds = [p * (n // P) + min(p, n % P) for p in range(P + 1)]
        blocks = [returned[bounds[p] : bounds[p + 1]] for p in range(P)]
        gathered = campaign_calls.gather_in_order(FakeComm(blocks), [], call)
        made += campaign_calls.labelled(call, gathered)
    ordered = campaign_calls.in_campaign_order(args, made)
    keys = [
        (args.sizes.index(r["L"]), r["length_index"], r["replica_set"], r["T"]) for r in ordered
    ]
    assert keys == sorted(keys) and len(set(keys)) == len(keys)
    for r in ordered:
        assert r["id"] == (r["replica_set"], r["length_index"])
    assert len({r["seed"] for r in ordered}) == len(ordered)


def test_gather_refuses_records_that_do_not_match_the_call():
    call = next(c for c in plan.plan_of(arguments("--quick")) if len(set(c.temps)) > 1)
    records = [{"T": t} for t in call.temps]

    class Comm:
        def gather(self, blocks, root):
            return [records[1:], records[:1]]  # rank order broken

    with pytest.raises(RuntimeError, match="do not match"):
        campaign_calls.gather_in_order(Comm(), [], call)

    class Good:
        def gather(self, blocks, root):
            return [records[:2], records[2:]]

    assert campaign_calls.gather_in_order(Good(), [], call) == records


@pytest.mark.parametrize(
    "extra, expected",
    [
        (["--sizes", "8", "23171"], "between 2 and 23170"),
        (["--sizes", "1", "8"], "between 2 and 23170"),
        (["--sizes", "8", "16", "8"], "8 is repeated"),
        (["--snapshot-size", "23171"], "--snapshot-size must be between 2 and 23170"),
        (["--snapshot-temps", "1e300", "2.0"], "longer than the file system allows"),
        (["--threads", "100000000"], "--threads must be between 1 and 1024"),
        (["--threads", "0"], "--threads must be between 1 and 1024"),
        (["--steps", "0"], "--steps must be at least 4"),
        (["--seed", "-1"], "--seed must be between 0 and 2^64-1"),
        (["--time-limit", "soon"], "not a positive duration"),
        (["--steps", "2000000000"], "more than 2147483647 steps"),
        (["-a", "metropolis", "--equ-steps", "100000", "--sizes", "256"], "--equ-steps"),
    ],
)
def test_option_values_that_would_fail_later_are_refused_with_one_message(
    extra, expected, capsys, tmp_path
):
    assert check_only(["-o", str(tmp_path / "out"), *extra]) == 2
    err = capsys.readouterr().err
    assert err.count("error:") == 1 and expected in err, err
    assert ";" not in err.split("error:")[1], err
    assert not (tmp_path / "out").exists()


def test_thread_count_from_the_environment_is_checked(monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("OMP_NUM_THREADS", "100000000")
    assert check_only(["-o", str(tmp_path)]) == 2
    assert "OMP_NUM_THREADS=100000000" in capsys.readouterr().err
    monkeypatch.setenv("OMP_NUM_THREADS", "4")
    assert check_only(["-o", str(tmp_path)]) == 0


@pytest.mark.parametrize(
    "text, seconds",
    [("3600", 3600), ("90s", 90), ("45m", 2700), ("1h30m", 5400), ("1:30:00", 5400), ("2:30", 150)],
)
def test_durations(text, seconds):
    assert arguments("--time-limit", text).time_limit == seconds


def test_clock_refuses_a_call_that_would_not_end_in_time():
    clock = forecast.Clock(limit=100.0)
    assert clock.fits(1e9)  # nothing measured yet: time is left
    clock.learn(cost=10.0, seconds=30.0)  # 3 s per unit of cost
    clock.started -= 30.0
    assert clock.fits(20.0) and not clock.fits(30.0)
    assert forecast.Clock(limit=None).fits(1e12)


def test_namespace_is_what_the_plan_reads():
    assert isinstance(arguments(), argparse.Namespace)
