"""The summary's lines on the stages: CPU seconds summed per stage and per size, and where
each decision placed its stage."""

from ferrosim_campaign.report.stage_lines import stage_lines


def test_cpu_seconds_are_summed_per_stage_and_per_size_and_placements_named():
    parameters = {
        "placement": [
            {"stage": 1, "centre": 2.2712, "error": 0.025, "found": True, "note": "sign change"},
            {"stage": 2, "centre": 2.5, "error": 1.0, "found": False, "note": "no crossing"},
        ],
        "cpu_seconds": [
            {"stage": 0, "stage_name": "pilot", "L": 8, "seconds": 1.0},
            {"stage": 0, "stage_name": "pilot", "L": 16, "seconds": 3.0},
            {"stage": 1, "stage_name": "overview", "L": 8, "seconds": 2.0},
            {"stage": 1, "stage_name": "overview", "L": 16, "seconds": 14.0},
        ],
    }
    first, second, cpu = stage_lines(parameters)
    assert "stage 1 " in first and "T = 2.2712 +- 0.0250 (sign change)" in first
    assert "no crossing found (no crossing): around T = 2.5000" in second
    assert "by stage 0 pilot 4.0 s (20 %), 1 overview 16.0 s (80 %)" in cpu
    assert "by size L = 8 3.0 s (15 %), L = 16 17.0 s (85 %)" in cpu
    assert stage_lines({}) == []  # records.json of an older campaign
