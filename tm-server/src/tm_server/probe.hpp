// Asks whether the configured address and port are already served, before
// any database is opened, so that a second server never starts on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tm_platform/tcp.hpp"

namespace tm_server {

struct PortProbe {
  enum class Kind { Free, RunningServer, OtherProgram };
  Kind kind = Kind::Free;
  std::string message;  // RunningServer: ready for the log
};

// How long the probe waits; the defaults are the program's (tests shorten
// them).
struct ProbeTimeouts {
  std::chrono::milliseconds connect = std::chrono::milliseconds(500);
  std::chrono::milliseconds io = std::chrono::milliseconds(500);  // one write or read
  std::chrono::milliseconds reply = std::chrono::seconds(2);      // the whole reply
};

// Connects (500 ms), sends one HTTP/1.0 request for /api/0/info and judges the
// reply read within 2 s. Never fails: an address that is no IP literal or a
// refused connection is Free; anything unrecognisable is OtherProgram.
// Blocks the caller for at most about connect + reply (2.5 s).
PortProbe probe_port(std::string_view address, std::uint16_t port, const ProbeTimeouts& timeouts = {});

// "localhost" for loopback and unspecified addresses, else the address text
// (IPv6 in brackets).
std::string browser_host(const tm_platform::IpAddress& addr);

// Judges stored reply bytes (exposed for tests).
PortProbe judge_probe_reply(std::string_view reply, const tm_platform::IpAddress& addr, std::uint16_t port);

}  // namespace tm_server
