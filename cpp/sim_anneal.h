// Bit-allocation search: one option (cost, error) per slot, total cost within a budget, summed
// error^norm made small by simulated annealing. Host code, no device.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

using AnnealOption = std::tuple<uint64_t, float>;
using AnnealSlotList = std::vector<std::vector<AnnealOption>>;
// (chosen options, their indices, sum of error^norm, total cost, largest error or 0.0)
using AnnealOutcome = std::tuple<std::vector<AnnealOption>, std::vector<int>, float, uint64_t, float>;

// Number of cooling steps from initial_temp down to min_temp by cooling_factor:
// trunc(logf(min_temp / initial_temp) / logf(cooling_factor)) in float, 0 when that is negative or
// NaN. A schedule that never ends (the quotient beyond int's range, for example min_temp 0 or
// cooling_factor 1 with min_temp above initial_temp) throws std::runtime_error.
int sim_anneal_cooling_steps(float initial_temp, float cooling_factor, float min_temp);

// One 32-bit value from the operating system's random device.
uint32_t sim_anneal_random_seed();

// The search with a Mersenne Twister seeded by `seed`. No slots give the empty outcome; a slot
// without options throws std::runtime_error, as does an unending schedule (see above). `poll`, when
// given, is called every sim_anneal_poll_interval moves or cooling steps (a search can run for
// hours); whatever it throws ends the search.
constexpr uint32_t sim_anneal_poll_interval = 4096;
AnnealOutcome sim_anneal_search(const AnnealSlotList& slots, uint64_t max_cost, float initial_temp,
                                float cooling_factor, float min_temp, int iterations, float norm, uint32_t seed,
                                void (*poll)() = nullptr);
