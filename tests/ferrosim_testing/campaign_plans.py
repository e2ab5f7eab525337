"""A campaign's plan with chosen decisions: every stage placed around a given centre, with
<m^2> of the generic form around it (no simulation)."""

from ferrosim_campaign.campaign import stages
from ferrosim_campaign.campaign.run_lengths import nominal_m2


def decision_at(args, centre, error=0.01):
    m2 = {
        L: [(T, nominal_m2(L, T, centre)) for T in stages.pilot_temperatures(args)]
        for L in args.sizes
    }
    return stages.Decision(centre, error, True, "chosen", m2)


def decided_plan(args, centre=2.3):
    """The plan of every stage, both decisions putting the centre at ``centre``."""
    decision = decision_at(args, centre)
    return stages.plan_stages(args, [decision, decision])
