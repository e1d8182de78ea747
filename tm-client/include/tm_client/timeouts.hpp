// How long the client waits. The defaults are what the programs use; tests
// give shorter ones so that none waits out a real time-out.
#pragma once

#include <chrono>

namespace tm_client {

struct ClientTimeouts {
  // A whole request, from connecting to the last byte of the reply, unless
  // the request sets its own.
  std::chrono::milliseconds request = std::chrono::seconds(120);
  // TmClient::wait_for_start(): how long it retries at the most, its first
  // pause between attempts (doubling after each) and the shortest time-out
  // of one attempt.
  std::chrono::milliseconds start_limit = std::chrono::seconds(10);
  std::chrono::milliseconds start_first_pause = std::chrono::milliseconds(100);
  std::chrono::milliseconds start_min_attempt = std::chrono::milliseconds(500);
};

}  // namespace tm_client
