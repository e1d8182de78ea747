// The writing half of the history recovery record.
#include <fmt/format.h>

#include "tm_models/json_fwd.hpp"
#include "tm_platform/atomic_file.hpp"
#include "tm_platform/os_error.hpp"
#include "tm_platform/random_uuid.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_env/recovery_sources.hpp"

namespace tm_env {
namespace {

// The check comes before any output because JSON text must be valid Unicode while a POSIX path may
// hold any bytes. On failure nothing is appended.
std::expected<void, std::string> append_path(std::string& out, const std::filesystem::path& p) {
  if (!tm_platform::is_valid_utf8(p.native())) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  tm_models::write_json_string(out, p.native());
  return {};
}

// Stays in the folder of the final file, so the later rename does not cross file systems. The part
// after the last dot is replaced: tm-server.recovery-pending-local-wins gives tm-server.tmp- plus
// a UUID, and a name without a dot gains one first.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
  return path.parent_path() / (stem + "tmp-" + tm_platform::random_uuid_v4());
}

}  // namespace

std::expected<std::string, std::string> render_recovery_sources(const RecoverySources& record) {
  std::string out = "{\n";
  const std::pair<const char*, const std::filesystem::path*> required[] = {
      {"chosen_database", &record.chosen_database},
      {"local_backup", &record.local_backup},
      {"roaming_backup", &record.roaming_backup}};
  for (const auto& [key, value] : required) {
    out += fmt::format("  \"{}\": ", key);
    if (auto r = append_path(out, *value); !r) return std::unexpected(r.error());
    // The comma is right even after the last required path, because roaming_original always
    // follows, as null when it is not set.
    out += ",\n";
  }
  out += "  \"roaming_original\": ";
  if (record.roaming_original) {
    if (auto r = append_path(out, *record.roaming_original); !r) return std::unexpected(r.error());
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

// The text is rendered in full first, so a path that cannot be written as JSON fails before any
// file is created. The caller's rename_file decides what happens when path already exists.
std::expected<void, std::string> write_recovery_sources(const std::filesystem::path& path,
                                                        const RecoverySources& record, const RenameFile& rename_file) {
  auto text = render_recovery_sources(record);
  if (!text) return std::unexpected(text.error());
  if (auto ec = tm_platform::publish_file(path, *text, 0600, temporary_name(path), rename_file))
    return std::unexpected(tm_platform::os_error_text(ec));
  return {};
}

}  // namespace tm_env
