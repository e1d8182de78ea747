/*
 * Locates, creates, reads and parses the tool's TOML settings. Both loaders take the folder from
 * their caller and share one reader, which checks the encoding, parses the text and names the file
 * in its errors. One loader first makes the folder and a default file and logs unread keys; the
 * other leaves the disk as it is. Unread keys do not fail the parse: a second pass over the same
 * text compares them with the table of known keys.
 */
#include "sync_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tm_platform/atomic_file.hpp"
#include "tm_platform/dir_entries.hpp"
#include "tm_platform/dir_ops.hpp"
#include "tm_platform/file_io.hpp"
#include "tm_platform/known_folders.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/dirs.hpp"
#include "tm_env/profile.hpp"
#include "tm_env/unknown_keys.hpp"
#include "tm_platform/log.hpp"
#include "toml_text.hpp"

namespace tm_sync {
namespace {

constexpr std::string_view kModule = "tm-sync";
constexpr std::string_view kFileName = "config.toml";
constexpr std::string_view kLogTarget = "tm_sync";

ToolError os_error(std::string_view what, const std::filesystem::path& path, const std::error_code& ec) {
  return ToolError::passed_up(fmt::format("{} {}: {}", what, path.string(), tm_platform::os_error_text(ec)));
}

// Every key tm-sync reads from its file: a new setting is one line here.
constexpr tm_env::KnownKey kSyncKeys[] = {
    {"", "daemon"},
    {"daemon", "pull"},
};

// `warn`: say at warn which keys of the file are not read (the daemon's
// start; the status report only shows the mode).
std::expected<SyncConfig, ToolError> read_config_file(const std::filesystem::path& file, bool warn) {
  auto text = tm_platform::read_file(file);
  if (!text) return std::unexpected(os_error("failed to read", file, text.error()));
  // Checked before parsing, so a wrongly encoded file is reported as such and not as a syntax
  // error.
  if (!tm_platform::is_valid_utf8(*text)) {
    return std::unexpected(ToolError::passed_up(fmt::format("failed to read {}: stream did not contain valid UTF-8",
                                                            file.string())));
  }
  auto config = parse_sync_config(*text);
  // The reader's text first, then which file it is about.
  if (!config) return std::unexpected(ToolError::passed_up(fmt::format("{} (in {})", config.error().text, file.string())));
  // The text has parsed by now, so the silent return of sync_config_unknown_keys for text that is
  // no TOML does not hide anything here.
  if (warn) {
    for (const std::string& w : sync_config_unknown_keys(*text, file.string())) TM_WARN(kLogTarget, "{}", w);
  }
  return config;
}

}  // namespace

std::string current_profile_root() { return tm_env::profile_root_name(tm_env::current_profile()); }

std::expected<std::filesystem::path, ToolError> sync_config_dir() {
  auto local = tm_platform::local_data_dir();
  if (!local) return std::unexpected(ToolError::message("Unable to read user config dir"));
  return tm_env::resolve_module_dir(*local, current_profile_root(), kModule);
}

std::expected<std::filesystem::path, ToolError> sync_config_dir_path() {
  auto folder = tm_env::module_dir_path(tm_env::current_profile(), kModule);
  if (!folder) return std::unexpected(ToolError::message("Unable to read user config dir"));
  return *folder;
}

// Starts from the defaults and overwrites only what the text sets, so empty text gives pull =
// false. A value of the wrong type is an error and does not fall back to the default.
std::expected<SyncConfig, ToolError> parse_sync_config(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  SyncConfig config;
  const auto* daemon = doc->get("daemon");
  if (!daemon) return config;
  const auto* table = daemon->as_table();
  if (!table) return std::unexpected(toml_type_error(*daemon, "struct DaemonConfig"));
  if (const auto* pull = table->get("pull")) {
    // value_exact converts nothing: pull = 1 is refused, not read as true.
    auto value = pull->value_exact<bool>();
    if (!value) return std::unexpected(toml_type_error(*pull, "a boolean"));
    config.daemon.pull = *value;
  }
  return config;
}

std::vector<std::string> sync_config_unknown_keys(std::string_view text, std::string_view file) {
  std::vector<std::string> out;
  auto doc = parse_toml(text);
  if (!doc) return out;
  // The reader keeps keys sorted: the warnings go back to file order.
  std::vector<std::pair<tm_env::toml11::source_position, std::string>> found;
  // An unknown top-level table gives one warning and its inner keys none: [demon] with pull = true
  // below it yields a single line, for demon.
  for (auto&& [k, v] : *doc) {
    if (!tm_env::is_known_key(k.str(), "", kSyncKeys)) {
      found.emplace_back(k.source().begin, tm_env::unknown_key_text(k.str(), "", file, kSyncKeys));
    } else if (const auto* daemon = v.as_table()) {
      // The known top-level keys consist of daemon alone, so a table reached here is [daemon].
      for (auto&& [dk, dv] : *daemon) {
        if (!tm_env::is_known_key(dk.str(), "daemon", kSyncKeys)) {
          found.emplace_back(dk.source().begin, tm_env::unknown_key_text(dk.str(), "daemon", file, kSyncKeys));
        }
      }
    }
  }
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::expected<std::pair<SyncConfig, std::filesystem::path>, ToolError> load_sync_config(
    const std::filesystem::path& folder) {
  if (auto ec = tm_platform::make_dirs(folder)) return std::unexpected(os_error("failed to create", folder, ec));
  std::filesystem::path file = folder / kFileName;
  auto exists = tm_platform::entry_exists(file);
  if (!exists) return std::unexpected(os_error("failed to read", file, exists.error()));
  if (!*exists) {
    // Never over an existing file: a damaged one stays for the user to mend.
    auto ec = tm_platform::publish_file(file, kDefaultSyncConfig, 0600, tm_platform::Publish::NoReplace);
    // Another process may create the file between the check and this write. NoReplace then leaves
    // that file alone, and it is read below like any existing one.
    if (ec && ec != std::errc::file_exists) return std::unexpected(os_error("failed to write", file, ec));
  }
  // A default file just written is read back too, so the returned settings come from the file in
  // either case.
  auto config = read_config_file(file, true);
  if (!config) return std::unexpected(config.error());
  return std::pair{*config, file};
}

std::expected<std::pair<std::optional<SyncConfig>, std::filesystem::path>, ToolError> load_sync_config_if_present(
    const std::filesystem::path& folder) {
  std::filesystem::path file = folder / kFileName;
  auto exists = tm_platform::entry_exists(file);
  // A failed check is an error of its own and is not taken for a missing file, which would report
  // the default mode wrongly.
  if (!exists) return std::unexpected(os_error("failed to read", file, exists.error()));
  // The path is returned even without a file, so the caller can name the place where it was looked
  // for.
  if (!*exists) return std::pair{std::optional<SyncConfig>(), file};
  auto config = read_config_file(file, false);
  if (!config) return std::unexpected(config.error());
  return std::pair{std::optional<SyncConfig>(*config), file};
}

}  // namespace tm_sync
