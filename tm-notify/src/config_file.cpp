/*
 * Locates, creates and loads the notifier's TOML configuration. load_config uses the given path or
 * the default one; when no file is there it writes the defaults with config_to_toml and returns
 * them, otherwise it reads the file and passes the text to config_from_toml. Failures come back as
 * an Error that names the path concerned, while unknown keys are only logged.
 */
#include "tm_notify/config_file.hpp"

#include <fmt/format.h>

#include "tm_notify/config_read.hpp"
#include "tm_models/toml_text.hpp"
#include "tm_platform/atomic_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/file_meta.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_notify {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tm_notify";
// The file is the user's own: readable by them only, in a private folder.
constexpr unsigned kFileMode = 0600;
// A folder needs the execute bit for its owner to open files inside it, hence 0700 where the file
// has 0600.
constexpr unsigned kDirMode = 0700;

void append_bool_line(std::string& out, std::string_view key, bool v) {
  out += fmt::format("{} = {}\n", key, v ? "true" : "false");
}

// Lists of zero or one number stay on one line, as "[]" or "[60]". Longer ones get a line per
// number, each with a trailing comma, which TOML allows in arrays.
void append_numbers(std::string& out, const std::vector<std::uint64_t>& v) {
  if (v.size() < 2) {
    out += v.empty() ? "[]" : fmt::format("[{}]", v.front());
    return;
  }
  out += "[\n";
  for (auto n : v) out += fmt::format("    {},\n", n);
  out += "]";
}

}  // namespace

// The plain settings must come before the first [[alerts]] header, because TOML assigns each key
// after a header to that table. The key names have to match those in config_read.cpp, or a freshly
// written file would not read back as the same settings.
std::string config_to_toml(const NotificationConfig& c) {
  std::string out;
  append_bool_line(out, "enabled", c.enabled);
  append_bool_line(out, "hourly_checkins", c.hourly_checkins);
  append_bool_line(out, "new_day_greetings", c.new_day_greetings);
  append_bool_line(out, "server_monitoring", c.server_monitoring);
  append_bool_line(out, "productivity_score", c.productivity_score);
  out += fmt::format("http_port = {}\n", c.http_port);
  for (const auto& a : c.alerts) {
    out += "\n[[alerts]]\ncategory = ";
    tm_models::append_toml_string(out, a.category);
    out += "\n";
    // TOML has no null, so an absent label is written by leaving the key out, which the reader
    // accepts for this field.
    if (a.label) {
      out += "label = ";
      tm_models::append_toml_string(out, *a.label);
      out += "\n";
    }
    out += "thresholds_minutes = ";
    append_numbers(out, a.thresholds_minutes);
    out += "\n";
    append_bool_line(out, "positive", a.positive);
  }
  return out;
}

std::expected<fs::path, Error> default_config_path() {
  auto base = tm_platform::roaming_data_dir();
  if (!base) {
    return std::unexpected(Error{
        "Failed to find the roaming data folder for the configuration file (set HOME or XDG_CONFIG_HOME, or pass "
        "--config)",
        {}});
  }
  return *base / "timora" / "tm-notify" / "config.toml";
}

// A path given by the caller is used as it stands, and the default location is not looked up at
// all, so a missing roaming folder matters only when no path was given.
std::expected<NotificationConfig, Error> load_config(const std::optional<fs::path>& given) {
  fs::path path;
  if (given) {
    path = *given;
  } else {
    auto d = default_config_path();
    if (!d) return std::unexpected(d.error());
    path = *d;
  }
  std::string shown = path.string();

  if (!tm_platform::file_meta(path)) {
    TM_INFO(kTarget, "Config file not found at {}, creating default configuration", shown);
    fs::path folder = path.parent_path();
    // A bare file name such as "config.toml" has an empty parent path, so there is no folder to
    // create.
    if (!folder.empty()) {
      if (auto ec = tm_platform::make_dirs(folder, kDirMode)) {
        return std::unexpected(Error{
            fmt::format("Failed to create config directory {}: {}", folder.string(), tm_platform::os_error_text(ec)),
            {}});
      }
    }
    // The defaults are returned straight from memory; the new file is not read back.
    NotificationConfig def;
    if (auto ec = tm_platform::publish_file(path, config_to_toml(def), kFileMode, tm_platform::Publish::Replace)) {
      return std::unexpected(
          Error{fmt::format("Failed to write config file {}: {}", shown, tm_platform::os_error_text(ec)), {}});
    }
    TM_INFO(kTarget, "Default configuration saved to {}", shown);
    return def;
  }

  auto text = tm_platform::read_file(path);
  if (!text) {
    return std::unexpected(
        Error{fmt::format("Failed to read config file {}: {}", shown, tm_platform::os_error_text(text.error())), {}});
  }
  // Checked before parsing, so that badly encoded text is reported as a read failure and not as a
  // TOML syntax error.
  if (!tm_platform::is_valid_utf8(*text)) {
    return std::unexpected(
        Error{fmt::format("Failed to read config file {}: stream did not contain valid UTF-8", shown), {}});
  }
  auto config = config_from_toml(*text);
  if (!config) {
    return std::unexpected(Error{fmt::format("Failed to parse config file {}: {}", shown, config.error()), {}});
  }
  // Runs only once the configuration has been accepted, so a file that fails to load gives its
  // error without extra warnings. A misspelled key does not stop the load, and the setting it was
  // meant for keeps its default.
  for (const std::string& w : unknown_toml_keys(*text, shown)) TM_WARN(kTarget, "{}", w);
  TM_INFO(kTarget, "Loaded configuration from {}", shown);
  return std::move(*config);
}

}  // namespace tm_notify
