// The time budget of one query request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tm_env {

// The deadline of a request that starts at `start` with `timeout_secs` from
// the configuration; nullopt (no budget) for 0, and for a budget so large that
// the deadline would pass the monotonic clock's range. Pure.
std::optional<std::chrono::steady_clock::time_point> query_deadline(std::uint64_t timeout_secs,
                                                                    std::chrono::steady_clock::time_point start);

}  // namespace tm_env
