#include "tm_datastore/clock.hpp"

#include <thread>

namespace tm_datastore {

void Clock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

}  // namespace tm_datastore
