// Waiting for the server: retry the information route with growing pauses
// until it answers or the limit passes.
#include <thread>

#include "codecs.hpp"
#include "start_wait.hpp"
#include "tm_client/lib.hpp"

namespace tm_client {
namespace {

// The now() and sleep_for() that run_start_wait() asks for. A steady clock keeps the limit right
// when the wall clock is set during the wait.
struct SteadyClock {
  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) const { std::this_thread::sleep_for(d); }
};

}  // namespace

std::expected<void, Error> TmClient::wait_for_start() const {
  using Outcome = std::optional<std::expected<void, Error>>;
  const std::string url = api_url({"info"});
  SteadyClock clock;
  // An empty Outcome asks for another attempt; a filled one ends the wait, be it with success or
  // with an error. Failed requests, connections and time-outs are retried, and any other HTTP
  // error is final.
  auto settled = detail::run_start_wait(timeouts_, clock, [&](std::chrono::milliseconds timeout) -> Outcome {
    auto reply = send_checked(Request{Method::Get, url, std::nullopt, timeout});
    if (!reply) {
      const HttpError& e = reply.error();
      const bool retry = e.kind() == HttpErrorKind::Request || e.is_connect() || e.is_timeout();
      if (!retry) return std::unexpected(Error::from(e));
      return std::nullopt;
    }
    // A body that broke off counts as no answer yet, unlike a complete body that read_info()
    // refuses, which ends the wait.
    if (reply->body_error) return std::nullopt;
    auto info = read_info(reply->body, !loopback_form_);
    if (!info) return std::unexpected(Error::message(info.error().to_string()));
    return std::expected<void, Error>{};
  });
  if (settled) return std::move(*settled);
  // The cast drops fractions: a limit of 1500 ms is reported as 1 second.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeouts_.start_limit).count();
  return std::unexpected(Error::message("Server at " + url + " not responding after " + std::to_string(secs) +
                                        " seconds of retrying"));
}

}  // namespace tm_client
