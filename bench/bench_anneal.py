"""sim_anneal moves per second beside the same search written in plain Python, on one instance.

Both run the same move/accept rule and schedule (the Python one with fewer moves per cooling step,
since it is slower); the figure is moves per second, rejected moves included.

    /usr/bin/python3 bench/bench_anneal.py [slots] [options]
"""
import math
import os
import random
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("KORVANE_EXT_DIR", ROOT))
import korvane_ext  # noqa: E402
import numpy as np  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import emit  # noqa: E402


def instance(num_slots, num_options, seed=1):
    """A bit-allocation-like instance: options cost more bits and err less."""
    rng = random.Random(seed)
    slots = []
    for _ in range(num_slots):
        size = rng.randint(1, 64)
        c = rng.uniform(0.5, 2.0)
        slots.append([(b * size, float(np.float32(c * 2.0 ** (-b / 2)))) for b in range(2, 2 + num_options)])
    budget = sum(s[len(s) // 2][0] for s in slots)
    return slots, budget


def anneal_python(slots, max_cost, initial_temp, cooling_factor, min_temp, iterations, norm, rng):
    num_slots = len(slots)
    solution = [s[0] for s in slots]
    solution_idx = [0] * num_slots
    current_cost = sum(c for c, _ in solution)
    current_sum = sum(e**norm for _, e in solution)
    temp = initial_temp
    outer = int(math.log(min_temp / initial_temp) / math.log(cooling_factor))
    for _ in range(max(outer, 0)):
        for _ in range(iterations):
            k = rng.randrange(num_slots)
            options = slots[k]
            n = rng.randrange(len(options))
            new_option = options[n]
            old_option = solution[k]
            new_cost = current_cost + new_option[0] - old_option[0]
            if new_cost > max_cost:
                continue
            delta_e = new_option[1] ** norm - old_option[1] ** norm
            if delta_e >= 0:
                u = rng.random()
                if not math.exp(-delta_e / temp) > u:
                    continue
            solution[k] = new_option
            solution_idx[k] = n
            current_cost = new_cost
            current_sum += delta_e
        temp *= cooling_factor
    return solution, solution_idx, current_sum, current_cost


def main():
    num_slots = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    num_options = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    slots, budget = instance(num_slots, num_options)
    initial_temp, cooling_factor, min_temp, norm = 0.1, 0.95, 1e-5, 2.0
    steps = int(math.log(min_temp / initial_temp) / math.log(cooling_factor))

    native_iterations = 20000
    t0 = time.perf_counter()
    result = korvane_ext.sim_anneal(slots, budget, initial_temp, cooling_factor, min_temp, native_iterations, norm)
    native_s = time.perf_counter() - t0
    native_rate = steps * native_iterations / native_s

    python_iterations = 1000
    t0 = time.perf_counter()
    py = anneal_python(slots, budget, initial_temp, cooling_factor, min_temp, python_iterations, norm,
                       random.Random(2))
    python_s = time.perf_counter() - t0
    python_rate = steps * python_iterations / python_s

    print(f"instance: {num_slots} slots x {num_options} options, budget {budget}, {steps} cooling steps")
    print(f"sim_anneal      {steps * native_iterations:>10d} moves  {native_s:8.3f} s  "
          f"{native_rate / 1e6:8.2f} M moves/s  (sum {result[2]:.5f}, cost {result[3]})")
    print(f"plain Python    {steps * python_iterations:>10d} moves  {python_s:8.3f} s  "
          f"{python_rate / 1e6:8.2f} M moves/s  (sum {py[2]:.5f}, cost {py[3]})")
    print(f"ratio (sim_anneal / Python): {native_rate / python_rate:.1f}x")
    emit("sim_anneal moves", native_rate / 1e6, python_rate / 1e6, "same search in plain Python", "M moves/s")


if __name__ == "__main__":
    main()
