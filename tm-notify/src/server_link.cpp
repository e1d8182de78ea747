/*
 * Holds one service's own client and host name and answers settings questions through them. ask()
 * turns a missing client and a failed request into the same kind of error text. The shared
 * interpreters in settings.cpp make the result from that answer. get_classes() goes through the
 * classes_ cache, while the pattern is asked for again on each call.
 */
#include "tm_notify/server_link.hpp"

#include "tm_client/blocking.hpp"
#include "tm_notify/queries.hpp"

namespace tm_notify {

ServerLink::ServerLink(std::optional<tm_client::blocking::TmClient> client, std::optional<std::string> hostname,
                       ClassesCache::Clock clock)
    : hostname_(std::move(hostname)), classes_(std::move(clock)) {
  if (client) client_ = std::make_unique<tm_client::blocking::TmClient>(std::move(*client));
}

ServerLink::~ServerLink() = default;

// The pointer is borrowed: client_ keeps ownership, so it must not be used after this object is
// gone.
std::expected<const tm_client::blocking::TmClient*, Error> ServerLink::client() const {
  if (client_) return client_.get();
  return std::unexpected(Error{"Client not initialized", {}});
}

std::expected<std::string, Error> ServerLink::hostname() const {
  if (hostname_) return *hostname_;
  return std::unexpected(Error{"Hostname not initialized", {}});
}

SettingAnswer ServerLink::ask(std::string_view key) const {
  auto c = client();
  if (!c) return std::unexpected(c.error().message);
  auto v = (*c)->get_setting(key);
  if (!v) return std::unexpected(v.error().to_string());
  return std::move(*v);
}

std::vector<ClassSetting> ServerLink::get_classes() {
  return classes_.get([this] { return ask("classes"); });
}

std::optional<std::string> ServerLink::fetch_always_active_pattern() const {
  return pattern_from_answer(ask("always_active_pattern"));
}

std::vector<tm_client::QueryRule> ServerLink::category_rules() { return category_rules_from(get_classes()); }

}  // namespace tm_notify
