"""Bit-allocation annealer (sim_anneal): the result's consistency, the budget, closeness to the exact
optimum found by dynamic programming over cost, and the edge cases of its schedule and inputs."""
import random

import numpy as np
import pytest

F32 = np.float32


def f32(v):
    return float(F32(v))


def random_instance(rng, slots_range=(3, 6), options_range=(2, 5), max_option_cost=20):
    """Slots whose options cost more and err less; errors are single-precision values."""
    slots = []
    for _ in range(rng.randint(*slots_range)):
        n = rng.randint(*options_range)
        costs = sorted(rng.sample(range(1, max_option_cost), n))
        errors = sorted((f32(rng.uniform(0.01, 1.0)) for _ in range(n)), reverse=True)
        slots.append(list(zip(costs, errors)))
    lo = sum(s[0][0] for s in slots)
    hi = sum(s[-1][0] for s in slots)
    return slots, rng.randint(lo, hi)


def dp_optimum(slots, budget, norm):
    """The least sum of error^norm over all choices whose total cost is within the budget."""
    best = {0: 0.0}
    for options in slots:
        nxt = {}
        for cost, value in best.items():
            for c, e in options:
                total = cost + c
                if total <= budget:
                    v = value + e**norm
                    if v < nxt.get(total, float("inf")):
                        nxt[total] = v
        best = nxt
    return min(best.values())


def energy(solution, norm):
    return sum(e**norm for _, e in solution)


def check_consistent(slots, result, norm):
    solution, idx, current_sum, current_cost, max_err = result
    assert len(solution) == len(idx) == len(slots)
    for k, (option, n) in enumerate(zip(solution, idx)):
        assert 0 <= n < len(slots[k])
        assert option == (slots[k][n][0], f32(slots[k][n][1]))
    assert current_cost == sum(c for c, _ in solution)
    # The sum is kept by adding each accepted move's change in single precision, so it drifts by
    # rounding on the scale of the largest sums the search passed through.
    scale = sum(max(abs(e) ** norm for _, e in options) for options in slots)
    assert current_sum == pytest.approx(energy(solution, norm), rel=0, abs=2e-4 * scale)
    assert max_err == max([0.0] + [e for _, e in solution])


def is_local_minimum(slots, result, budget, norm):
    """No single slot's option can be replaced within the budget for a lower sum."""
    solution, _, _, cost, _ = result
    for k, options in enumerate(slots):
        old_cost, old_err = solution[k]
        for c, e in options:
            if cost - old_cost + c <= budget and e**norm < old_err**norm - 1e-6:
                return False
    return True


SCHEDULE = (1.0, 0.9, 1e-4, 2000)  # 87 cooling steps of 2000 moves


@pytest.mark.parametrize("seed", range(12))
def test_small_instances_near_the_optimum(ext, seed):
    rng = random.Random(seed)
    slots, budget = random_instance(rng)
    norm = 2.0
    optimum = dp_optimum(slots, budget, norm)
    best = float("inf")
    # A run ends in one local minimum of single-slot moves under the budget. On instances like these
    # a single run lands in one more than 2% above the optimum in up to about half of the runs
    # (measured: 53% for seed 3), so the search is run 20 times and the best run must come within 2%.
    for _ in range(20):
        result = ext.sim_anneal(slots, budget, *SCHEDULE, norm)
        check_consistent(slots, result, norm)
        assert result[3] <= budget
        assert is_local_minimum(slots, result, budget, norm)
        best = min(best, energy(result[0], norm))
    assert best <= optimum * 1.02


def test_unconstrained_search_finds_the_best_options(ext):
    # Without a binding budget the only local minimum is the best option of every slot.
    rng = random.Random(5)
    slots = [[(rng.randint(1, 9), f32(rng.uniform(0.0, 2.0))) for _ in range(rng.randint(1, 6))] for _ in range(30)]
    result = ext.sim_anneal(slots, 10**6, 1.0, 0.9, 1e-4, 2000, 1.5)
    check_consistent(slots, result, 1.5)
    assert result[0] == [min(s, key=lambda o: o[1]) for s in slots]


def test_a_large_budget_in_64_bits(ext):
    big = 2**62
    slots = [[(big, 1.0), (2 * big, 0.5)], [(big, 1.0), (big + 5, 0.25)]]
    result = ext.sim_anneal(slots, 3 * big + 5, 1.0, 0.9, 1e-3, 500, 1.0)
    assert result[1] == [1, 1]
    assert result[3] == 3 * big + 5
    result = ext.sim_anneal(slots, 3 * big - 1, 1.0, 0.9, 1e-3, 500, 1.0)  # slot 0's upgrade never fits
    assert result[1] == [0, 1] and result[3] == 2 * big + 5


def zero_solution(slots, norm):
    total = F32(0)
    for s in slots:
        total = F32(total + F32(s[0][1]) ** F32(norm))
    return [s[0] for s in slots], [0] * len(slots), float(total), sum(s[0][0] for s in slots)


@pytest.mark.parametrize(
    "initial_temp,cooling_factor,min_temp,iterations,max_cost,why",
    [
        (1.0, 0.9, 2.0, 1000, 10**6, "min_temp above initial_temp: no cooling step"),
        (1.0, 1.0, 0.5, 1000, 10**6, "cooling_factor 1 and min_temp below: log ratio is -inf"),
        (1.0, 1.0, 1.0, 1000, 10**6, "0 / 0 cooling steps"),
        (1.0, 0.9, 0.01, 0, 10**6, "no moves per step"),
        (1.0, 0.9, 0.01, -5, 10**6, "negative moves per step"),
        (1.0, 0.9, 0.01, 1000, 3, "every move exceeds the budget"),
    ],
)
def test_no_move_made_returns_the_first_options(ext, initial_temp, cooling_factor, min_temp, iterations, max_cost, why):
    slots = [[(2, 0.9), (3, 0.1)], [(4, 0.8), (5, 0.2), (6, 0.05)], [(1, 0.5), (2, 0.4)]]
    result = ext.sim_anneal(slots, max_cost, initial_temp, cooling_factor, min_temp, iterations, 2.0)
    solution, idx, total, cost = zero_solution(slots, 2.0)
    assert result[0] == [(c, f32(e)) for c, e in solution], why
    assert result[1] == idx
    assert result[2] == pytest.approx(total, rel=1e-6)
    assert result[3] == cost  # 7: above a budget of 3, returned all the same
    assert result[4] == f32(0.9)


def test_single_option_slot_never_changes(ext):
    slots = [[(7, 0.6)], [(1, 0.9), (2, 0.3), (3, 0.1)], [(1, 0.5), (4, 0.05)]]
    for _ in range(5):
        result = ext.sim_anneal(slots, 12, 1.0, 0.9, 1e-3, 1000, 2.0)
        assert result[1][0] == 0 and result[0][0] == (7, f32(0.6))
        check_consistent(slots, result, 2.0)


def test_negative_errors_and_plain_sum(ext):
    slots = [[(1, -0.5), (2, -0.25)], [(1, -1.0), (3, -2.0)]]
    result = ext.sim_anneal(slots, 10, 1.0, 0.9, 0.01, 200, 1.0)
    # With norm 1 the sum is the plain sum, so the most negative errors win; max_err never drops below 0.
    assert result[1] == [0, 1]
    assert result[2] == pytest.approx(-2.5)
    assert result[4] == 0.0


def test_no_slots(ext):
    assert ext.sim_anneal([], 10, 1.0, 0.9, 0.01, 100, 2.0) == ([], [], 0.0, 0, 0.0)
    assert ext.sim_anneal([], 10, 1.0, 0.9, 2.0, 0, 2.0) == ([], [], 0.0, 0, 0.0)


@pytest.mark.parametrize(
    "slots,initial_temp,cooling_factor,min_temp,message",
    [
        ([[(1, 0.5)], []], 1.0, 0.9, 0.01, "sim_anneal: slot 1 has no options"),
        ([[]], 1.0, 0.9, 2.0, "sim_anneal: slot 0 has no options"),  # even when no move would be made
        ([[(1, 0.5)]], 1.0, 0.9, 0.0, "no finite number of cooling steps"),  # log(0): an endless schedule
        ([[(1, 0.5)]], 1.0, 1.0, 2.0, "no finite number of cooling steps"),  # warming never cools
    ],
)
def test_refused_inputs(ext, slots, initial_temp, cooling_factor, min_temp, message):
    with pytest.raises(RuntimeError, match=message):
        ext.sim_anneal(slots, 10, initial_temp, cooling_factor, min_temp, 10, 2.0)
