// How many CPUs this process may really use: the CPUs of its affinity mask, lowered to a
// container's CPU quota. The machine's CPU count says nothing about either.
#pragma once

#include <optional>
#include <string_view>

namespace brindlewick::http {

// At least 1.
unsigned usable_cpu_count();

// The CPUs a cgroup v2 "cpu.max" text ("200000 100000", "max 100000") allows, rounded
// up; nothing when there is no quota or the text cannot be read.
std::optional<unsigned> cpus_from_cpu_max(std::string_view text);

}  // namespace brindlewick::http
