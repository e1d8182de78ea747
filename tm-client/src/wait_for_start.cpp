// Waiting for the server: retry the information route with growing pauses
// until it answers or the limit passes.
#include <thread>

#include "codecs.hpp"
#include "tm_client/lib.hpp"

namespace tm_client {

std::expected<void, Error> TmClient::wait_for_start() const {
  using namespace std::chrono;
  using clock = steady_clock;
  const std::string url = api_url({"info"});
  const milliseconds limit = timeouts_.start_limit;
  const auto deadline = clock::now() + limit;
  milliseconds delay = timeouts_.start_first_pause;
  auto remaining = [&] { return duration_cast<milliseconds>(deadline - clock::now()); };
  while (true) {
    const milliseconds left = remaining();
    if (left <= milliseconds::zero()) break;
    // The attempt is cut at the limit: whatever is under way then is abandoned.
    const milliseconds attempt = std::min(std::max(delay, timeouts_.start_min_attempt), left);
    auto reply = send_checked(Request{Method::Get, url, std::nullopt, attempt});
    if (!reply) {
      const HttpError& e = reply.error();
      const bool retry = e.kind() == HttpErrorKind::Request || e.is_connect() || e.is_timeout();
      if (!retry) return std::unexpected(Error::from(e));
    } else if (!reply->body_error) {
      auto info = read_info(reply->body, !loopback_form_);
      if (!info) return std::unexpected(Error::message(info.error().to_string()));
      return {};
    }
    const milliseconds pause = std::min(delay, remaining());
    if (pause > milliseconds::zero()) std::this_thread::sleep_for(pause);
    delay *= 2;
  }
  const auto secs = duration_cast<seconds>(limit).count();
  return std::unexpected(Error::message("Server at " + url + " not responding after " + std::to_string(secs) +
                                        " seconds of retrying"));
}

}  // namespace tm_client
