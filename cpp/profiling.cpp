/*
 * Gives the header's extern profiling globals their single definition; the empty hooks never touch
 * them.
 */
#include "cpp/profiling.h"

std::map<std::string, ProfileItem> all_stages;
std::string current_stage;
std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> stage_start;

void profile_start(const std::string&) {}
void profile_stop() {}
void profile_results() {}
