// What the notifier knows of the local server: its client (with the client's
// lock), the host name its watchers report under, and the server settings
// the queries read (the "classes" rules, cached, and the always-active
// pattern). A link without a client answers every call as a failed one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tm_client/blocking.hpp"
#include "tm_client/queries.hpp"
#include "tm_notify/classes.hpp"
#include "tm_notify/error.hpp"
#include "tm_notify/settings.hpp"

namespace tm_notify {

class ServerLink {
 public:
  // Takes the client (nullopt: none) and the host name (nullopt: none);
  // `clock` ages the classes cache.
  ServerLink(std::optional<tm_client::blocking::TmClient> client, std::optional<std::string> hostname,
             ClassesCache::Clock clock = &tm_models::Instant::now);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The client, or "Client not initialized" without one. Thread-safe.
  std::expected<const tm_client::blocking::TmClient*, Error> client() const;
  // The host name, or "Hostname not initialized" without one. Thread-safe.
  std::expected<std::string, Error> hostname() const;

  // The "classes" rules through the 300 s cache; failures give none (see
  // classes_from_answer). Thread-safe.
  std::vector<ClassSetting> get_classes();
  // The always-active pattern, asked for on every call (see
  // pattern_from_answer). Thread-safe.
  std::optional<std::string> fetch_always_active_pattern() const;
  // category_rules_from(get_classes()). Thread-safe.
  std::vector<tm_client::QueryRule> category_rules();

 private:
  SettingAnswer ask(std::string_view key) const;

  std::unique_ptr<tm_client::blocking::TmClient> client_;
  std::optional<std::string> hostname_;
  ClassesCache classes_;
};

}  // namespace tm_notify
