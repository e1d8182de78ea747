#include "tm_client/blocking.hpp"

namespace tm_client::blocking {

TmClient::TmClient(tm_client::TmClient client)
    : client_(std::move(client)),
      baseurl_(client_.baseurl()),
      name_(client_.name()),
      hostname_(client_.hostname()) {}

std::expected<TmClient, Error> TmClient::wrap(std::expected<tm_client::TmClient, Error> made) {
  if (!made) return std::unexpected(std::move(made.error()));
  return TmClient(std::move(*made));
}

std::expected<TmClient, Error> TmClient::create(std::string_view host, std::uint16_t port, std::string_view name,
                                                std::optional<std::string> api_key, const ClientTimeouts& timeouts) {
  return create_with_protocol("http", host, port, name, std::move(api_key), timeouts);
}

std::expected<TmClient, Error> TmClient::create_with_protocol(std::string_view protocol, std::string_view host,
                                                              std::uint16_t port, std::string_view name,
                                                              std::optional<std::string> api_key,
                                                              const ClientTimeouts& timeouts) {
  return wrap(tm_client::TmClient::create(protocol, host, port, name, std::move(api_key), timeouts));
}

std::expected<TmClient, Error> TmClient::create_unlocked(std::string_view host, std::uint16_t port,
                                                         std::string_view name, std::optional<std::string> api_key,
                                                         const ClientTimeouts& timeouts) {
  return wrap(tm_client::TmClient::create_unlocked("http", host, port, name, std::move(api_key), timeouts));
}

std::expected<TmClient, Error> TmClient::create_loopback(std::uint16_t port, std::string_view name,
                                                         const ClientTimeouts& timeouts) {
  return wrap(tm_client::TmClient::create_loopback(port, name, timeouts));
}

std::expected<TmClient, Error> TmClient::create_loopback_with_key(std::uint16_t port, std::string_view name,
                                                                  std::optional<std::string> api_key,
                                                                  const ClientTimeouts& timeouts) {
  return wrap(tm_client::TmClient::create_loopback_with_key(port, name, std::move(api_key), timeouts));
}

}  // namespace tm_client::blocking
