/*
 * Turns the configuration file into a TMConfig, creating the file first when needed. create_config
 * drives the sequence: it fixes the profile, finds the path, writes the commented-out defaults if
 * no regular file is there, reads the text back, parses it and warns about unknown keys. Parsing
 * starts from the profile's defaults and overwrites them key by key, so the profile has to be
 * fixed before either defaults or path are asked for. The readers pass a Fault upwards instead of
 * exiting; only create_config, config_file_path and their helper turn a failure into the end of
 * the process.
 */
#include "tm_env/config.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include "tm_env/toml11.hpp"

#include "tm_models/toml_text.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/legacy_testing.hpp"
#include "tm_env/log_targets.hpp"
#include "tm_env/profile.hpp"
#include "tm_env/unknown_keys.hpp"

namespace tm_env {
namespace {

constexpr auto kTarget = log_targets::kConfig;
// The file may hold the API key: readable by the user only, in a private folder.
constexpr unsigned kConfigFileMode = 0600;
constexpr unsigned kConfigDirMode = 0700;

// ---- writing ----

void append_key(std::string& out, std::string_view key) {
  // An empty name starts as not bare, because TOML allows an empty key only in quotes. For example
  // `my-app` is written as it is, while `my app` goes through the string writer because of the
  // space.
  bool bare = !key.empty();
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      bare = false;
  }
  if (bare) out.append(key);
  else tm_models::append_toml_string(out, key);
}

// An empty list gives `[]`, which get_strings reads back as an empty list.
void append_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    tm_models::append_toml_string(out, items[i]);
  }
  out.push_back(']');
}

// ---- reading ----

// Every key the server reads from its file, by table ("" is the top level):
// a new setting is one line here, beside its reader in read_field. The keys
// of [custom_static] are the user's own names.
constexpr KnownKey kServerKeys[] = {
    {"", "address"},
    {"", "port"},
    {"", "cors"},
    {"", "cors_regex"},
    {"", "auth"},
    {"", "custom_static"},
    {"", "query_cache"},
    {"", "query_timeout_secs"},
    {"", "body_budget_mib"},
    {"auth", "api_key"},
};

// A finished message that already names the key and position; callers hand it up unchanged until
// parse_config_text returns its text.
struct Fault {
  std::string text;
};

// The position is that of the value, not of its key.
std::string where(const toml11::node& n) {
  const auto& b = n.source().begin;
  return fmt::format("at line {} column {}", b.line, b.column);
}

// With `secret` set, describe_toml_value is told so, which keeps the value out of a message that
// ends up on standard error and in the log.
Fault invalid_type(const toml11::node& n, std::string_view expected, std::string_view key, bool secret = false) {
  return {fmt::format("invalid type: {}, expected {} for key `{}` {}", tm_models::describe_toml_value(n, secret),
                      expected, key, where(n))};
}

std::expected<std::string, Fault> get_string(const toml11::node& n, std::string_view key, bool secret = false) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string", key, secret));
}

// `type` is only the wording of the error, while `max` is the bound that counts, so the two must
// be changed together. With "u16" and 65535, `port = 70000` fails as "invalid value: integer
// `70000`, expected u16 for key `port`" plus its position, and `port = "x"` fails as an invalid
// type.
std::expected<std::uint64_t, Fault> get_unsigned(const toml11::node& n, std::string_view key, std::string_view type,
                                                 std::uint64_t max) {
  auto i = n.as_integer();
  if (!i) return std::unexpected(invalid_type(n, type, key));
  std::int64_t v = i->get();
  // The sign is tested first, so the cast to unsigned compares the number as written.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return std::unexpected(
        Fault{fmt::format("invalid value: integer `{}`, expected {} for key `{}` {}", v, type, key, where(n))});
  }
  return static_cast<std::uint64_t>(v);
}

// All or nothing: the first element that is not a string fails the whole list.
std::expected<std::vector<std::string>, Fault> get_strings(const toml11::node& n, std::string_view key) {
  auto arr = n.as_array();
  if (!arr) return std::unexpected(invalid_type(n, "a sequence", key));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    // The index goes into the key, so for `cors = ["a", 5]` the message names `cors[1]`.
    auto s = get_string((*arr)[i], fmt::format("{}[{}]", key, i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A table without `api_key` leaves the key unset. Other entries are skipped here and reported
// later by unknown_key_warnings.
std::expected<void, Fault> read_auth(const toml11::node& n, TMAuthConfig& auth) {
  auto tbl = n.as_table();
  if (!tbl) return std::unexpected(invalid_type(n, "struct TMAuthConfig", "auth"));
  for (auto&& [k, v] : *tbl) {
    if (k.str() != "api_key") continue;
    auto s = get_string(v, "auth.api_key", /*secret=*/true);
    if (!s) return std::unexpected(s.error());
    auth.api_key = std::move(*s);
  }
  return {};
}

// Each name in the table is accepted, so a misspelt one gives no warning; only a value that is not
// a string fails.
std::expected<void, Fault> read_custom_static(const toml11::node& n, std::map<std::string, std::string>& out) {
  auto tbl = n.as_table();
  if (!tbl) return std::unexpected(invalid_type(n, "a map", "custom_static"));
  for (auto&& [k, v] : *tbl) {
    auto s = get_string(v, fmt::format("custom_static.{}", k.str()));
    if (!s) return std::unexpected(s.error());
    out.insert_or_assign(std::string(k.str()), std::move(*s));
  }
  return {};
}

// A field is assigned only after its value has passed the check. Each key handled here also needs
// its entry in kServerKeys, or a setting that works would be warned about as ignored.
std::expected<void, Fault> read_field(std::string_view key, const toml11::node& v, TMConfig& c) {
  if (key == "address") {
    auto s = get_string(v, key);
    if (!s) return std::unexpected(s.error());
    c.address = std::move(*s);
  } else if (key == "port") {
    auto p = get_unsigned(v, key, "u16", 65535);
    if (!p) return std::unexpected(p.error());
    c.port = static_cast<std::uint16_t>(*p);
  } else if (key == "cors" || key == "cors_regex") {
    auto list = get_strings(v, key);
    if (!list) return std::unexpected(list.error());
    (key == "cors" ? c.cors : c.cors_regex) = std::move(*list);
  } else if (key == "auth") {
    return read_auth(v, c.auth);
  } else if (key == "custom_static") {
    return read_custom_static(v, c.custom_static);
  } else if (key == "query_cache") {
    auto b = v.as_boolean();
    if (!b) return std::unexpected(invalid_type(v, "a boolean", key));
    c.query_cache = b->get();
  } else if (key == "query_timeout_secs") {
    // TOML integers are signed 64-bit, so this bound excludes nothing but negative numbers.
    auto t = get_unsigned(v, key, "u64", static_cast<std::uint64_t>(INT64_MAX));
    if (!t) return std::unexpected(t.error());
    c.query_timeout_secs = *t;
  } else if (key == "body_budget_mib") {
    // The shift by 20 divides by the bytes in a MiB: 17592186044415 times 1048576 is 2^64 -
    // 1048576, and one MiB more would overflow. The number in the text repeats this bound and has
    // to follow it.
    auto m = get_unsigned(v, key, "a number of MiB up to 17592186044415", UINT64_MAX >> 20);  // its bytes fit u64
    if (!m) return std::unexpected(m.error());
    c.body_budget_mib = *m;
  }
  // Any other key (`testing` included) is ignored with its value.
  return {};
}

// Does not return, so callers may use the value they tested right after the call.
[[noreturn]] void stop(std::string_view step, const std::error_code& ec, const std::filesystem::path& where) {
  stop_on_config_error(fmt::format("{}: {} (in {})", step, tm_platform::os_error_text(ec), where.string()));
}

// The record goes to the log's file alone: the console has the line on
// standard error already.
void log_to_file(std::string_view message) {
  // Swapping in null is how the installed configuration is obtained; a null result means no logger
  // was set up and there is nothing to write to. Until the next replace no configuration is
  // installed.
  auto current = tm_platform::log::replace(nullptr);
  if (!current) return;
  // Sinks are removed from a copy of the list, so `current` still has its console sink when it is
  // put back at the end.
  auto file_only = std::make_shared<tm_platform::log::Config>(*current);
  std::erase_if(file_only->sinks, [](const std::shared_ptr<tm_platform::log::Sink>& s) {
    auto* fd = dynamic_cast<const tm_platform::log::FdSink*>(s.get());
    return fd && fd->is_console();
  });
  tm_platform::log::replace(file_only);
  // Asked after the swap, so the level filter of the copied configuration decides whether the
  // record is written.
  if (tm_platform::log::enabled(tm_platform::log::Level::Error, kTarget)) {
    tm_platform::log::write(tm_platform::log::Level::Error, kTarget, message);
  }
  tm_platform::log::replace(current);
}

}  // namespace

// Standard error comes first, so the message is out even when no log file exists. The precision in
// the format is needed because a string_view need not end in a null byte.
void stop_on_config_error(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  log_to_file(message);
  // _Exit runs no exit handlers or static destructors and need not flush stdio buffers, so pending
  // standard output is flushed by hand.
  std::fflush(stdout);
  std::_Exit(101);
}

TMConfig TMConfig::defaults() {
  TMConfig c;
  c.address = "127.0.0.1";
  c.port = default_port();
  c.query_cache = true;
  c.query_timeout_secs = 300;
  c.testing = is_testing();
  return c;
}

// The order is part of the format: in TOML a key after a table header belongs to that table, so
// the top-level keys must all be written before [auth].
std::string to_toml_text(const TMConfig& c) {
  std::string out;
  out += "address = ";
  tm_models::append_toml_string(out, c.address);
  out += fmt::format("\nport = {}\ncors = ", c.port);
  append_array(out, c.cors);
  out += "\ncors_regex = ";
  append_array(out, c.cors_regex);
  out += fmt::format("\nquery_cache = {}\nquery_timeout_secs = {}\n", c.query_cache, c.query_timeout_secs);
  out += "\n[auth]\n";
  // TOML has no null, so an unset key is expressed by leaving its line out.
  if (c.auth.api_key) {
    out += "api_key = ";
    tm_models::append_toml_string(out, *c.auth.api_key);
    out += "\n";
  }
  out += "\n[custom_static]\n";
  for (const auto& [name, folder] : c.custom_static) {
    append_key(out, name);
    out += " = ";
    tm_models::append_toml_string(out, folder);
    out += "\n";
  }
  return out;
}

std::string default_config_text(const TMConfig& config) {
  std::string toml = to_toml_text(config);
  std::string out = "### DEFAULT SETTINGS ###\n";
  std::string_view rest = toml;
  // Blank lines get their mark too and become a lone "#". As the text ends in a newline, the last
  // remove_prefix leaves `rest` empty and the loop ends without an extra "#" line.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    out += "#";
    out += line;
    out += "\n";
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<TMConfig, std::string> parse_config_text(std::string_view text) {
  toml11::table doc;
  try {
    doc = toml11::parse(text);
  } catch (const toml11::parse_error& e) {
    const auto& b = e.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(), b.line, b.column));
  }
  TMConfig c = TMConfig::defaults();
  // The table iterates in key order, not file order, and the first fault ends the read. If both
  // `port` and `address` are wrong, `address` is reported even when `port` stands above it.
  for (auto&& [k, v] : doc) {
    if (auto r = read_field(k.str(), v, c); !r) return std::unexpected(std::move(r.error().text));
  }
  return c;
}

std::span<const KnownKey> server_config_keys() { return kServerKeys; }

std::vector<std::string> unknown_key_warnings(std::string_view text, std::string_view file) {
  std::vector<std::string> out;
  toml11::table doc;
  try {
    doc = toml11::parse(text);
  } catch (const toml11::parse_error&) {
    return out;
  }
  // The reader keeps keys sorted: the warnings go back to file order.
  std::vector<std::pair<toml11::source_position, std::string>> found;
  // Only [auth] is searched one level down, as the names in [custom_static] are free. An `auth`
  // that is no table is passed over here, since read_auth fails on it.
  for (auto&& [k, v] : doc) {
    if (!is_known_key(k.str(), "", kServerKeys)) {
      found.emplace_back(k.source().begin, unknown_key_text(k.str(), "", file, kServerKeys));
    } else if (k.str() == "auth" && v.is_table()) {
      for (auto&& [ak, av] : *v.as_table()) {
        if (!is_known_key(ak.str(), "auth", kServerKeys)) {
          found.emplace_back(ak.source().begin, unknown_key_text(ak.str(), "auth", file, kServerKeys));
        }
      }
    }
  }
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::filesystem::path config_file_path(std::string_view profile, const std::optional<std::string>& config_path) {
  // A given path returns before the folder lookup, so nothing is migrated or created for the
  // profile.
  if (config_path) return std::filesystem::path(*config_path);
  auto dir = migrate_or_create_config_dir(profile);
  if (!dir) {
    stop_on_config_error("Unable to get config dir: no local application-data folder (HOME and XDG_DATA_HOME unset)");
  }
  return *dir / (uses_legacy_testing_names(profile) ? "config-testing.toml" : "config.toml");
}

TMConfig create_config(std::string_view profile, const std::optional<std::string>& config_path) {
  // Must come first: the default port and the testing flag both follow the current profile.
  set_profile(profile);
  std::filesystem::path path = config_file_path(profile, config_path);
  // A bare file name such as `my.toml` has no parent path, and then there is no folder to create.
  if (path.has_parent_path()) {
    if (auto ec = tm_platform::make_dirs(path.parent_path(), kConfigDirMode)) {
      stop("Unable to create config dir", ec, path.parent_path());
    }
  }
  auto kind = tm_platform::file_kind(path, true);
  // A failed lookup counts as no regular file; if the path is truly unusable, the create below
  // stops with the system's error.
  if (!kind || *kind != tm_platform::FileKind::Regular) {
    TM_DEBUG(kTarget, "Writing default commented out config at {}", path.string());
    auto file = tm_platform::File::create_truncate(path, kConfigFileMode);
    if (!file) stop("Unable to create config file", file.error(), path);
    std::string text = default_config_text(TMConfig::defaults());
    if (auto ec = file->write_all(text)) stop("Failed to write config to file", ec, path);
    // Sync and close are checked as well as the write, because a write error can surface as late
    // as these calls.
    if (auto ec = file->sync()) stop("Unable to sync config file", ec, path);
    if (auto ec = file->close()) stop("Unable to sync config file", ec, path);
  }
  TM_DEBUG(kTarget, "Reading config at {}", path.string());
  // A file written just now is read back the same way; all its lines are comments, so it parses to
  // the defaults.
  auto text = tm_platform::read_file(path);
  if (!text) stop("Failed to open config file for reading", text.error(), path);
  if (!tm_platform::is_valid_utf8(*text)) {
    stop_on_config_error(
        fmt::format("Failed to read config as a string: stream did not contain valid UTF-8 (in {})", path.string()));
  }
  auto config = parse_config_text(*text);
  if (!config) stop_on_config_error(fmt::format("Failed to parse config file: {} (in {})", config.error(), path.string()));
  // Reached only once the text has parsed, so a rejected file gives its one error and no warnings.
  for (const std::string& warning : unknown_key_warnings(*text, path.string())) TM_WARN(kTarget, "{}", warning);
  return std::move(*config);
}

}  // namespace tm_env
