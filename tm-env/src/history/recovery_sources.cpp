/*
 * Parses the JSON recovery record and compares paths by their text. The record may be an array or
 * an object; begin() reports which, and read_body then feeds either form through the same
 * read_field, so both fill the same members. Errors travel up unchanged as JsonError, and a record
 * is returned only after the whole text has been read.
 */
#include "tm_env/recovery_sources.hpp"

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/record_fields.hpp"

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

// A null is consumed here and gives an empty optional; anything else is left for read_path, which
// must then find a string.
std::expected<std::optional<std::filesystem::path>, JsonError> read_optional_path(JsonReader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::filesystem::path>{};
  auto p = read_path(r);
  if (!p) return std::unexpected(p.error());
  return std::optional<std::filesystem::path>(std::move(*p));
}

// Field k of the record (chosen_database, local_backup, roaming_backup, then
// the optional roaming_original), in sequence and map form alike.
std::expected<void, JsonError> read_field(JsonReader& r, std::size_t k, RecoverySources& out) {
  if (k == 3) {
    auto p = read_optional_path(r);
    if (!p) return std::unexpected(p.error());
    out.roaming_original = std::move(*p);
    return {};
  }
  // Indexed by k, so the order must match kNames in read_body. Only 0 to 2 may reach this point,
  // since 3 has returned above.
  std::filesystem::path* required[] = {&out.chosen_database, &out.local_backup, &out.roaming_backup};
  auto p = read_path(r);
  if (!p) return std::unexpected(p.error());
  *required[k] = std::move(*p);
  return {};
}

std::expected<RecoverySources, JsonError> read_body(JsonReader& r, JsonReader::Shape shape) {
  // A name's place in this array is the k given to read_field, and also its position in the array
  // form. Reordering it alone would put paths into the wrong members.
  static constexpr std::string_view kNames[] = {"chosen_database", "local_backup", "roaming_backup",
                                                "roaming_original"};
  RecoverySources out;
  auto take = [&](std::size_t k) { return read_field(r, k, out); };
  auto ok = shape == JsonReader::Shape::Seq ? tm_models::read_record_positions(r, 4, 3, kSeq, take)
                                            : tm_models::read_record_fields(r, kNames, {0, 1, 2}, take);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

std::expected<RecoverySources, JsonError> read_recovery_sources(std::string_view text) {
  JsonReader r(text);
  auto shape = r.begin(kStruct);
  if (!shape) return std::unexpected(shape.error());
  // read_body runs first, being an argument; finish then receives its result together with the
  // shape that begin() found.
  auto rec = r.finish(*shape, read_body(r, *shape));
  if (!rec) return rec;
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  return rec;
}

// Compares text only and never touches the disk: /a//b/./ equals /a/b, but /a/x/../b does not,
// because ".." is kept. Links are not resolved and case matters.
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
