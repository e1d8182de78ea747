#include "tm_env/recovery_sources.hpp"

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"

#include <string>
#include <vector>

namespace tm_env {
namespace {

using tm_models::JsonError;
using tm_models::JsonReader;

constexpr std::string_view kStruct = "struct RecoverySources";
constexpr std::string_view kSeq = "struct RecoverySources with 4 elements";

std::expected<std::filesystem::path, JsonError> read_path(JsonReader& r) {
  auto s = tm_models::read_string_field(r);
  if (!s) return std::unexpected(s.error());
  return std::filesystem::path(std::move(*s));
}

std::expected<std::optional<std::filesystem::path>, JsonError> read_optional_path(JsonReader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::filesystem::path>{};
  auto p = read_path(r);
  if (!p) return std::unexpected(p.error());
  return std::optional<std::filesystem::path>(std::move(*p));
}

std::expected<RecoverySources, JsonError> read_seq(JsonReader& r) {
  RecoverySources out;
  bool first = true;
  std::filesystem::path* required[] = {&out.chosen_database, &out.local_backup, &out.roaming_backup};
  for (std::size_t i = 0; i < 3; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(tm_models::invalid_length(i, kSeq));
    auto p = read_path(r);
    if (!p) return std::unexpected(p.error());
    *required[i] = std::move(*p);
  }
  auto more = r.next_element(first);
  if (!more) return std::unexpected(more.error());
  if (*more) {
    auto p = read_optional_path(r);
    if (!p) return std::unexpected(p.error());
    out.roaming_original = std::move(*p);
  }
  return out;
}

std::expected<RecoverySources, JsonError> read_map(JsonReader& r) {
  RecoverySources out;
  bool first = true;
  bool seen[4] = {false, false, false, false};
  static constexpr std::string_view names[4] = {"chosen_database", "local_backup", "roaming_backup",
                                                "roaming_original"};
  std::filesystem::path* required[] = {&out.chosen_database, &out.local_backup, &out.roaming_backup};
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    int idx = -1;
    for (int i = 0; i < 4; ++i) {
      if (**key == names[i]) idx = i;
    }
    if (idx < 0) {
      if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[idx]) return std::unexpected(r.at_key(tm_models::duplicate_field(names[idx])));
    seen[idx] = true;
    if (idx < 3) {
      auto p = read_path(r);
      if (!p) return std::unexpected(p.error());
      *required[idx] = std::move(*p);
    } else {
      auto p = read_optional_path(r);
      if (!p) return std::unexpected(p.error());
      out.roaming_original = std::move(*p);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!seen[i]) return std::unexpected(tm_models::missing_field(names[i]));
  }
  return out;
}

}  // namespace

std::expected<RecoverySources, JsonError> read_recovery_sources(std::string_view text) {
  JsonReader r(text);
  auto shape = r.begin(kStruct);
  if (!shape) return std::unexpected(shape.error());
  auto rec = r.finish(*shape, *shape == JsonReader::Shape::Seq ? read_seq(r) : read_map(r));
  if (!rec) return rec;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return rec;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Empty components (doubled or trailing separators) and "." do not count.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      const std::string& s = c.native();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

}  // namespace tm_env
