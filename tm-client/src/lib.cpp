/*
 * Sets up a TmClient and carries its requests. The create functions all lead to create_form(),
 * which checks the input, builds the connection pool and then, if asked, takes the single-instance
 * lock. Afterwards the operations build their addresses with api_url() and send through
 * send_checked(), which turns a 4xx or 5xx reply into an error.
 */
#include "tm_client/lib.hpp"

#include "curl_pool.hpp"
#include "encoding.hpp"
#include "tm_models/json.hpp"
#include "tm_platform/host_name.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_client {
namespace {

// Header values may not hold control bytes other than tab.
bool valid_header_value(std::string_view v) {
  // Bytes from 0x80 up pass; CR and LF do not, as a line break would end the header early.
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A machine whose name cannot be read still gets a client, under the name "unknown".
std::string machine_host_name() {
  auto raw = tm_platform::host_name();
  return raw ? tm_platform::utf8_lossy(*raw) : std::string("unknown");
}

}  // namespace

TmClient::TmClient(BaseUrl url, std::string name, std::string hostname, bool loopback_form,
                   const ClientTimeouts& timeouts, std::shared_ptr<CurlPool> pool, std::optional<SingleInstance> lock)
    : baseurl_(std::move(url)),
      name_(std::move(name)),
      hostname_(std::move(hostname)),
      loopback_form_(loopback_form),
      timeouts_(timeouts),
      pool_(std::move(pool)),
      lock_(std::move(lock)) {}

TmClient::TmClient(TmClient&&) noexcept = default;
TmClient& TmClient::operator=(TmClient&&) noexcept = default;
TmClient::~TmClient() = default;

std::expected<TmClient, Error> TmClient::create(std::string_view protocol, std::string_view host, std::uint16_t port,
                                                std::string_view name, std::optional<std::string> api_key,
                                                const ClientTimeouts& timeouts) {
  return create_form(protocol, host, port, name, std::move(api_key), false, timeouts);
}

std::expected<TmClient, Error> TmClient::create_unlocked(std::string_view protocol, std::string_view host,
                                                         std::uint16_t port, std::string_view name,
                                                         std::optional<std::string> api_key,
                                                         const ClientTimeouts& timeouts) {
  // The last argument skips the lock, so this client can exist beside another one of the same name
  // and server.
  return create_form(protocol, host, port, name, std::move(api_key), false, timeouts, false);
}

std::expected<TmClient, Error> TmClient::create_loopback(std::uint16_t port, std::string_view name,
                                                         const ClientTimeouts& timeouts) {
  // The true marks the loopback form, which makes get_info() read its reply without the profile.
  return create_form("http", "127.0.0.1", port, name, std::nullopt, true, timeouts);
}

std::expected<TmClient, Error> TmClient::create_loopback_with_key(std::uint16_t port, std::string_view name,
                                                                  std::optional<std::string> api_key,
                                                                  const ClientTimeouts& timeouts) {
  return create_form("http", "127.0.0.1", port, name, std::move(api_key), true, timeouts);
}

// The lock comes last: a bad protocol, address or key, or a pool that cannot be made, fails before
// it is touched.
std::expected<TmClient, Error> TmClient::create_form(std::string_view protocol, std::string_view host,
                                                     std::uint16_t port, std::string_view name,
                                                     std::optional<std::string> api_key, bool loopback_form,
                                                     const ClientTimeouts& timeouts, bool take_lock) {
  // An exact match, so "HTTP" in capitals is refused.
  if (protocol != "http" && protocol != "https") {
    return std::unexpected(Error::message("Unsupported protocol " + tm_models::debug_quoted(protocol) +
                                          ", expected \"http\" or \"https\""));
  }
  auto url = BaseUrl::parse(protocol, host, port);
  if (!url) return std::unexpected(Error::message(url.error()));
  std::string hostname = machine_host_name();
  CurlSettings settings;
  if (api_key) {
    std::string value = "Bearer " + *api_key;
    if (!valid_header_value(value)) {
      // The message leaves the key out, so it does not end up in logs or on screen.
      return std::unexpected(Error::message("failed to parse header value", "InvalidHeaderValue"));
    }
    settings.authorization = "Authorization: " + value;
  }
  // Decided from the parsed address, so a client from create() that names a loopback host bypasses
  // the proxy as well.
  settings.no_proxy = url->is_loopback();
  settings.request_timeout = timeouts.request;
  auto pool = CurlPool::create(std::move(settings));
  if (!pool) return std::unexpected(Error::from(pool.error()));
  std::optional<SingleInstance> held;
  if (take_lock) {
    // The protocol is not part of the name: an http and an https client with the same name, host
    // and port compete for one lock.
    auto lock = SingleInstance::acquire(lock_name(name, host, port));
    if (!lock) return std::unexpected(Error::from(lock.error()));
    held = std::move(*lock);
  }
  // The client takes over the lock and holds it for as long as it lives.
  return TmClient(std::move(*url), std::string(name), std::move(hostname), loopback_form, timeouts,
                  std::move(*pool), std::move(held));
}

std::string TmClient::debug_string() const { return "TmClient(baseurl=" + baseurl_.debug_string() + ")"; }

std::string TmClient::api_url(const std::vector<std::string_view>& segments) const {
  std::string out = baseurl_.as_str();
  out += "api/0";
  for (std::string_view s : segments) {
    out.push_back('/');
    append_path_segment(out, s);
  }
  return out;
}

// Replies below 400, redirects included, come back as they are. A body that broke off is not an
// error here: the reply still carries body_error for the caller to judge.
HttpResult<Response> TmClient::send_checked(const Request& request) const {
  auto r = pool_->perform(request);
  if (!r) return r;
  if (r->status >= 400 && r->status <= 599) {
    return std::unexpected(HttpError::status_error(r->status, std::move(r->reason), request.url, r->body));
  }
  return r;
}

}  // namespace tm_client
