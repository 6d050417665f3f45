/*
 * Runs a random walk over single-slot changes. The search starts from the first option of every
 * slot, then for each cooling step proposes random replacements, refuses those over the budget,
 * takes those that lower the sum, and takes others with a chance that shrinks as the temperature
 * falls. The chosen options, their indices, the cost and the sum change together on an accepted
 * move. The result is the state after the last move, not the best one seen.
 */
#include "cpp/sim_anneal.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

int sim_anneal_cooling_steps(float initial_temp, float cooling_factor, float min_temp) {
    // From 1.0 to 0.1 by 0.5 the quotient is about 3.32, so 3 steps run, at 1.0, 0.5 and 0.25.
    float steps = logf(min_temp / initial_temp) / logf(cooling_factor);
    // Converting a float outside int's range (or NaN) to int is undefined: decide those first.
    if (!(steps > 0.0f)) return 0;
    if (steps >= 2147483648.0f)
        throw std::runtime_error(
            "sim_anneal: initial_temp, cooling_factor and min_temp give no finite number of cooling steps");
    return (int)steps;
}

uint32_t sim_anneal_random_seed() {
    std::random_device device("default");
    return (uint32_t)device();
}

AnnealOutcome sim_anneal_search(const AnnealSlotList& slots, uint64_t max_cost, float initial_temp,
                                float cooling_factor, float min_temp, int iterations, float norm, uint32_t seed,
                                void (*poll)()) {
    const int num_slots = (int)slots.size();
    for (int k = 0; k < num_slots; ++k)
        if (slots[k].empty()) throw std::runtime_error("sim_anneal: slot " + std::to_string(k) + " has no options");
    // Leaves before the schedule is computed, so an unending one does not throw here; pick_slot
    // below also needs at least one slot.
    if (num_slots == 0) return AnnealOutcome({}, {}, 0.0f, 0, 0.0f);
    const int steps = sim_anneal_cooling_steps(initial_temp, cooling_factor, min_temp);

    std::mt19937 gen(seed);

    // Start from option 0 of every slot; the budget is not checked for it.
    std::vector<AnnealOption> solution(num_slots);
    std::vector<int> solution_idx(num_slots, 0);
    uint64_t current_cost = 0;
    float current_sum = 0.0f;
    for (int k = 0; k < num_slots; ++k) {
        solution[k] = slots[k][0];
        current_cost += std::get<0>(solution[k]);
        current_sum += powf(std::get<1>(solution[k]), norm);
    }

    // error^norm of every option, computed once: each move then needs no power at all, and the
    // values are the very ones that powf gives per move.
    std::vector<size_t> first(num_slots + 1, 0);
    // Slot sizes 3 and 2 give first = 0, 3, 5, so option 1 of slot 1 is powered[4].
    for (int k = 0; k < num_slots; ++k) first[k + 1] = first[k] + slots[k].size();
    std::vector<float> powered(first[num_slots]);
    for (int k = 0; k < num_slots; ++k)
        for (size_t n = 0; n < slots[k].size(); ++n) powered[first[k] + n] = powf(std::get<1>(slots[k][n]), norm);

    uint32_t until_poll = sim_anneal_poll_interval;
    auto tick = [&] {
        if (--until_poll == 0) {
            until_poll = sim_anneal_poll_interval;
            if (poll) poll();
        }
    };

    float temp = initial_temp;
    std::uniform_int_distribution<int> pick_slot(0, num_slots - 1);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int step = 0; step < steps; ++step) {
        tick();
        for (int it = 0; it < iterations; ++it) {
            tick();
            const int k = pick_slot(gen);
            const std::vector<AnnealOption>& options = slots[k];
            const int n = std::uniform_int_distribution<int>(0, (int)options.size() - 1)(gen);
            const AnnealOption& new_option = options[n];
            const AnnealOption& old_option = solution[k];

            // Unsigned arithmetic: wraps in between but ends at the exact new total.
            const uint64_t new_cost = current_cost + std::get<0>(new_option) - std::get<0>(old_option);
            // From a start above max_cost, a move passes only if it alone reaches the budget: at
            // cost 10 with max_cost 7, saving 2 is refused.
            if (new_cost > max_cost) continue;
            const float delta_e = powered[first[k] + n] - powered[first[k] + solution_idx[k]];
            // Only moves that do not improve draw u, so the random sequence depends on earlier
            // outcomes. An equal error gives p = 1 and passes; a NaN fails the comparison and is
            // refused.
            if (!(delta_e < 0.0f)) {
                const double u = uniform(gen);
                const float p = expf(-delta_e / temp);
                if (!((double)p > u)) continue;
            }
            solution[k] = new_option;
            solution_idx[k] = n;
            current_cost = new_cost;
            current_sum += delta_e;
        }
        temp *= cooling_factor;
    }

    float max_err = 0.0f;
    for (const AnnealOption& option : solution) max_err = std::max(max_err, std::get<1>(option));
    return AnnealOutcome(std::move(solution), std::move(solution_idx), current_sum, current_cost, max_err);
}
