// How the service's threads pass time: a wait of up to a span on a stop
// channel, cut short by a stop. Every wait of the service goes through a
// StopWait, so tests give one that returns at once and records the span.
#pragma once

#include <chrono>
#include <functional>

#include "tm_models/time.hpp"
#include "tm_notify/channel.hpp"

namespace tm_notify {

// An empty message: what a stop channel carries.
struct StopSignal {};

enum class WaitOutcome { Timeout, Stop, Disconnected };

// Waits up to the span; Stop when a message came, Disconnected when every
// sender is gone, else Timeout.
using StopWait = std::function<WaitOutcome(Receiver<StopSignal>&, tm_models::Span)>;

// The real wait: the channel's own timed receive (a negative span waits
// not at all; one past the clock's range waits without end). Thread-safe.
WaitOutcome wait_on_stop(Receiver<StopSignal>& stop, tm_models::Span span);

// The span as a steady-clock duration, clamped to [0, max]. Pure.
std::chrono::nanoseconds to_chrono(tm_models::Span span);

}  // namespace tm_notify
