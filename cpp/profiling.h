// Stage profiling hooks. Profiling is compiled out: the hooks do nothing and the table stays empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

struct ProfileItem {
    uint64_t min;
    uint64_t max;
    uint64_t total;
    uint64_t count;
};

extern std::map<std::string, ProfileItem> all_stages;
extern std::string current_stage;
extern std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> stage_start;

void profile_start(const std::string& stage);
void profile_stop();
void profile_results();
