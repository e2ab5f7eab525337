"""Calls that the stub package must reject. Each line that mypy must report ends in an
error comment holding a piece of the expected message; no other line may be reported."""

import _ferrosim

model = _ferrosim.Ising2D("16")  # error: incompatible type "str"
_ferrosim.Ising2D(16.0)  # error: incompatible type "float"
model.do_step_metropolis(T=2.0, N_steps=10, equ_N=10, snapshot_interval=5)  # error: Unexpected keyword argument
model.do_step_wolff(2.0, 10)  # error: Too few arguments
model.do_step_wolff(2.0, 10, 1, 5.0)  # error: Too many positional arguments
model.do_step_wolff(2.0, 10, 1, wolff_equ_sweeps="5")  # error: incompatible type "str"
model.moments()["E"]  # error: has no key "E"
model.run(2.0)  # error: has no attribute "run"
text: str = model.compute_energy()  # error: incompatible types in assignment
first: str = model.get_configuration()[0]  # error: incompatible types in assignment

records = _ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, "out", True)  # error: Missing positional argument "save_all_configs"
_ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, None, True, False)  # error: incompatible type "None"
_ferrosim.run_parallel_metropolis("2.0", 8, 10, 10, 5, 1, "out", True, False)  # error: incompatible type "str"
_ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, "out", "yes", False)  # error: incompatible type "str"
_ferrosim.run_parallel_metropolis([2.0], 8, 10.0, 10, 5, 1, "out", True, False)  # error: incompatible type "float"
_ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, "out", True, False, "static")  # error: Too many positional arguments
_ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, "out", True, False, schedule="dynamic")  # error: incompatible type "Literal['dynamic']"
records[0]["magnetisation"]  # error: has no key "magnetisation"
count: int = records[0]["correlation_function"]  # error: incompatible types in assignment
_ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, "out", True, False, 5.0)  # error: Too many positional arguments
_ferrosim.run_parallel_metropolis([2.0], 8, 10, 10, 5, 1, "out", True, False, N_steps_per_temperature=[10.0])  # error: List item 0 has incompatible type "float"
_ferrosim.run_sweep([2.0])  # error: has no attribute "run_sweep"
