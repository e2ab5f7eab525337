"""The demonstration's call plan: seeds, run lengths, the order of each call and its cuts,
and the option checks made before any process starts. Pure Python, no simulation."""

import argparse
import dataclasses
import math
from collections import Counter
from pathlib import Path

import pytest

from ferrosim_campaign.campaign import calls as campaign_calls
from ferrosim_campaign.campaign import forecast, plan, run_lengths, stages
from ferrosim_campaign.campaign.limits import UINT32
from ferrosim_campaign.campaign.options import parse_arguments
from ferrosim_campaign.main import check_only
from ferrosim_testing.campaign_plans import decided_plan, decision_at

ROOT = Path(__file__).resolve().parents[2]


def arguments(*extra):
    return parse_arguments(["-o", "/nonexistent/out", *extra])


def every_seed(args):
    planned = decided_plan(args)
    seeds = [call.seed_of(i) for call in planned.calls for i in range(len(call.runs))]
    snapshot = campaign_calls.snapshot_call(args, planned)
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


@pytest.mark.parametrize(
    "m2, algorithm, longest",
    [
        (1.0, "wolff", 16000),  # enough clusters as they are
        (0.2, "wolff", 32000),  # 16000 clusters cover 3200 sweeps < 4000: doubled once
        (0.07, "wolff", 64000),  # doubled twice
        (0.01, "metropolis", 4000),  # too small to be worth it: far_sweeps Metropolis sweeps
    ],
)
def test_wolff_runs_cover_enough_lattice_sweeps_by_the_measured_m2(m2, algorithm, longest):
    s = run_lengths.run_settings(16, 2.0, 16000, 1000, "wolff", 20, m2)
    assert (s.algorithm, s.lengths) == (algorithm, (longest, longest // 2, longest // 4))
    if algorithm == "wolff":
        assert longest * m2 >= run_lengths.far_sweeps(16000)


def test_expected_m2_is_interpolated_from_the_measured_values_of_the_size():
    measured = [(2.4, 0.02), (2.0, 0.8), (1.6, 0.95)]
    # Linear in ln <m^2>: the geometric mean halfway; the end values beyond the ends.
    assert run_lengths.interpolated_m2(measured, 2.2) == pytest.approx((0.8 * 0.02) ** 0.5)
    assert run_lengths.interpolated_m2(measured, 1.0) == 0.95
    assert run_lengths.interpolated_m2(measured, 3.0) == 0.02


@pytest.mark.parametrize("profile", [[], ["--precise"], ["--quick"]])
def test_every_run_of_every_stage_is_planned_once(profile):
    args = arguments(*profile)
    planned = decided_plan(args)
    seen = Counter(
        (call.stage > 0, run.L, run.T, run.replica_set, run.length_index)
        for call in planned.calls
        for run in call.runs
    )
    pilot = len(stages.pilot_temperatures(args)) * len(args.sizes) * stages.PILOT_SETS
    later = len(planned.sites) * args.replicas * len(run_lengths.LENGTH_DIVISORS)
    assert set(seen.values()) == {1} and len(seen) == pilot + later


@pytest.mark.parametrize("centre", [2.0, 2.5, 2.9])
def test_the_points_are_placed_around_the_decided_centre_not_a_known_one(centre):
    args = arguments("--quick")
    planned = decided_plan(args, centre)
    for L in args.sizes:
        # Stage 2 adds the near points that stage 1 does not have already.
        temps = {site.T for site in planned.sites if site.L == L}
        assert {round(centre + u / L, 6) for u in args.near_tc} <= temps
        coarse = {
            run.T for call in planned.stage_calls(stages.OVERVIEW) if call.L == L
            for run in call.runs if run.T not in args.temps
        }  # fmt: skip
        assert min(coarse) < centre < max(coarse) and len(coarse) == 7
    assert round(centre, 3) in campaign_calls.snapshot_call(args, planned)["temps"]


@pytest.mark.parametrize("error", [0.001, 0.01, 0.05])
@pytest.mark.parametrize("found", [True, False])
def test_coarse_points_lie_alike_in_scaled_offsets_unless_the_pilot_found_nothing(error, found):
    args = arguments()
    pilot = dataclasses.replace(decision_at(args, 2.3, error), found=found)
    for L in args.sizes:
        offsets = [(T - 2.3) * L for T in stages.coarse_temperatures(L, pilot, args)]
        reach = max(offsets)
        assert len(offsets) == 7 and math.isclose(-min(offsets), reach, rel_tol=1e-3)
        wanted = stages.COARSE_REACH
        if not found:
            wanted = min(max(stages.COARSE_ERRORS * error * L, wanted), 3.0)
        assert math.isclose(reach, wanted, rel_tol=1e-3), (L, reach)  # T to 6 decimals


def test_overview_runs_are_shortest_below_the_centre_and_full_near_it():
    args = arguments()
    decision = decision_at(args, 2.3)
    sites = stages.stage_sites(args, stages.OVERVIEW, decision)
    wolff_equ = plan.wolff_equ_sweeps_of(args)
    for site in sites:
        if site.T not in args.temps:
            continue
        if abs(site.T - 2.3) <= stages.ANALYSIS_REACH / site.L:
            steps = args.steps
        else:
            steps = args.steps // (8 if site.T < 2.3 else 4)
        m2 = run_lengths.interpolated_m2(decision.m2[site.L], site.T)
        wanted = run_lengths.run_settings(
            site.L, site.T, steps, args.equ_steps, args.algorithm, wolff_equ, m2
        )
        assert site.settings == wanted, (site.L, site.T)


@pytest.mark.parametrize("profile", [[], ["--precise"], ["--quick"]])
def test_each_call_hands_out_its_dearest_runs_first(profile):
    # The sweep's queue hands out the list in order: the cheap runs must come last.
    for call in decided_plan(arguments(*profile)).calls:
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
    calls = decided_plan(arguments("--precise"), 2.27).calls
    assert max(call.cost for call in calls) <= plan.MAX_CALL_COST
    for call in calls:  # a dear call is cut unless its parts would hold too few runs
        sets = len({run.replica_set for run in call.runs})
        assert call.cost <= plan.MAX_CALL_COST or (
            len(call.runs) // sets * (sets // 2) < plan.MIN_RUNS_PER_PART
        )
    # Cheap calls of one size, length and algorithm are never cut: one call each.
    keys = [(c.stage, c.L, c.algorithm, c.equ_attempts) for c in calls]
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
    calls = [call for call in decided_plan(args).calls if call.stage != stages.PILOT]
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
    call = next(c for c in decided_plan(arguments("--quick")).calls if len(set(c.temps)) > 1)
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
