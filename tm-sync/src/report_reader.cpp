// SyncReport::from_json: strict where the tool relies on a value (required
// members present once, of the right kind), lenient elsewhere (unknown keys
// skipped, a missing warning list is empty, a missing resume point is none).
// Every record is also read from an array of its values in field order.
#include <utility>

#include "tm_models/field_readers.hpp"
#include "tm_models/json_reader.hpp"
#include "tm_models/record_fields.hpp"
#include "tm_sync/report.hpp"

namespace tm_sync {
namespace {

using tm_models::JsonError;
using tm_models::JsonReader;
using tm_models::RequiredFields;
template <class T>
using Result = std::expected<T, JsonError>;

// Error text only; keep it in step with the names mode_named accepts, as kKindVariants with
// kind_named.
constexpr std::string_view kModeVariants = "one of `push`, `pull`, `both`";
constexpr std::string_view kKindVariants = "one of `imported`, `skipped`, `failed`";

JsonError unknown_variant(std::string_view name, std::string_view expected) {
  return tm_models::data_error("unknown variant `" + std::string(name) + "`, expected " + std::string(expected));
}

// Exact match, case included: "Push" gives nullopt, which the callers turn into an unknown variant
// error.
std::optional<SyncMode> mode_named(std::string_view s) {
  if (s == "push") return SyncMode::Push;
  if (s == "pull") return SyncMode::Pull;
  if (s == "both") return SyncMode::Both;
  return std::nullopt;
}

std::optional<PeerOutcome::Kind> kind_named(std::string_view s) {
  if (s == "imported") return PeerOutcome::Kind::Imported;
  if (s == "skipped") return PeerOutcome::Kind::Skipped;
  if (s == "failed") return PeerOutcome::Kind::Failed;
  return std::nullopt;
}

// Recursive descent over one JsonReader: report reads peers and buckets through list, and peer
// reads its outcome and buckets. Each method starts where the previous one stopped, so the calls
// must follow the order of the text. The first error ends the whole read, and no partly filled
// report is returned.
class ReportReader {
 public:
  explicit ReportReader(JsonReader& r) : r_(r) {}

  Result<SyncReport> report() {
    auto shape = r_.begin("struct SyncReport");
    if (!shape) return std::unexpected(shape.error());
    // The body's result, error or not, goes through finish together with the shape that begin
    // returned. The other readers wrap their bodies in a lambda for the same reason: an early
    // return inside the body still reaches finish.
    return r_.finish(*shape, report_body(*shape));
  }

 private:
  // Reads an array by calling read_one once per element. Records may come as an object or an
  // array, but a list has only the array form, hence begin_seq_only.
  template <class T, class ReadOne>
  Result<void> list(std::vector<T>& out, ReadOne read_one) {
    auto shape = r_.begin_seq_only("a sequence");
    if (!shape) return std::unexpected(shape.error());
    auto body = [&]() -> Result<void> {
      // Elements are appended below, so anything already in the target has to go first.
      out.clear();
      bool first = true;
      while (true) {
        auto more = r_.next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto v = read_one();
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
      }
    };
    return r_.finish(*shape, body());
  }

  // The expected text only words the type error; dst is untouched when the read fails.
  Result<void> string_into(std::string& dst, std::string_view expected = "a string") {
    auto s = r_.read_string(expected);
    if (!s) return std::unexpected(s.error());
    dst = std::move(*s);
    return {};
  }

  Result<void> instant_into(tm_models::Instant& dst) {
    auto t = tm_models::read_timestamp_field(r_);
    if (!t) return std::unexpected(t.error());
    dst = *t;
    return {};
  }

  Result<SyncReport> report_body(JsonReader::Shape shape) {
    // The position of a name here is the index that take receives, and also the element's place in
    // the array form. Reordering the names means reordering the cases, and changes which arrays
    // can be read.
    static constexpr std::string_view kNames[] = {"started", "finished", "mode", "peers", "pushed", "warnings"};
    SyncReport rep;
    auto take = [&](std::size_t f) -> Result<void> {
      switch (f) {
        case 0: return instant_into(rep.started);
        case 1: return instant_into(rep.finished);
        case 2: {
          auto m = mode();
          if (!m) return std::unexpected(m.error());
          rep.mode = *m;
          return {};
        }
        case 3: return list(rep.peers, [&] { return peer(); });
        case 4: return list(rep.pushed, [&] { return bucket(); });
        default: return list(rep.warnings, [&] { return r_.read_string("a string"); });
      }
    };
    // first(5) covers started to pushed. Warnings have index 5 and fall outside it, so an object
    // without them is accepted and the list keeps its empty default.
    Result<void> ok = shape == JsonReader::Shape::Map
                          ? tm_models::read_record_fields(r_, kNames, RequiredFields::first(5), take)
                          : tm_models::read_record_positions(r_, 6, 5, "struct SyncReport with 6 elements", take);
    if (!ok) return std::unexpected(ok.error());
    return rep;
  }

  Result<PeerReport> peer() {
    auto shape = r_.begin("struct PeerReport");
    if (!shape) return std::unexpected(shape.error());
    static constexpr std::string_view kNames[] = {"device_id", "hostname", "path", "outcome", "buckets"};
    PeerReport p;
    auto take = [&](std::size_t f) -> Result<void> {
      switch (f) {
        case 0: return string_into(p.device_id);
        case 1: return string_into(p.hostname);
        case 2: {
          std::string text;
          // Read as text first, so that a wrong type is reported as a "path string" and not as a
          // plain string.
          if (auto ok = string_into(text, "path string"); !ok) return ok;
          p.path = std::move(text);
          return {};
        }
        case 3: {
          auto o = outcome();
          if (!o) return std::unexpected(o.error());
          p.outcome = std::move(*o);
          return {};
        }
        default: return list(p.buckets, [&] { return bucket(); });
      }
    };
    auto body = [&]() -> Result<PeerReport> {
      // All five members are required here, in both forms; a peer without buckets still needs an
      // empty list.
      Result<void> ok = *shape == JsonReader::Shape::Map
                            ? tm_models::read_record_fields(r_, kNames, RequiredFields::first(5), take)
                            : tm_models::read_record_positions(r_, 5, 5, "struct PeerReport with 5 elements", take);
      if (!ok) return std::unexpected(ok.error());
      // p belongs to the enclosing method and is only captured by reference, so a plain return
      // would copy its strings and buckets.
      return std::move(p);
    };
    return r_.finish(*shape, body());
  }

  Result<BucketReport> bucket() {
    auto shape = r_.begin("struct BucketReport");
    if (!shape) return std::unexpected(shape.error());
    static constexpr std::string_view kNames[] = {"bucket_id", "events_new", "resumed_at"};
    BucketReport b;
    auto take = [&](std::size_t f) -> Result<void> {
      switch (f) {
        case 0: return string_into(b.bucket_id);
        case 1: {
          auto n = r_.read_i64("i64");
          if (!n) return std::unexpected(n.error());
          b.events_new = *n;
          return {};
        }
        default: {
          // Two layers: the outer result tells whether the read worked, the inner optional whether
          // there is a time. A null thus succeeds and leaves resumed_at empty.
          auto t = tm_models::read_optional_timestamp_field(r_);
          if (!t) return std::unexpected(t.error());
          b.resumed_at = *t;
          return {};
        }
      }
    };
    auto body = [&]() -> Result<BucketReport> {
      // In the array form the resume point is positional, so required (null
      // is enough); as a member it may be left out.
      Result<void> ok = *shape == JsonReader::Shape::Map
                            ? tm_models::read_record_fields(r_, kNames, RequiredFields::first(2), take)
                            : tm_models::read_record_positions(r_, 3, 3, "struct BucketReport with 3 elements", take);
      if (!ok) return std::unexpected(ok.error());
      return std::move(b);
    };
    return r_.finish(*shape, body());
  }

  // "push", "pull", "both", or an object whose single entry names the mode
  // with a null value.
  Result<SyncMode> mode() {
    // The next character picks the form without consuming it: a quote means the bare name, a brace
    // the object form. Anything else, the end of the input included, is a type error.
    auto c = r_.peek_ws();
    if (c && *c == '"') {
      auto s = r_.read_string("variant identifier");
      if (!s) return std::unexpected(s.error());
      if (auto m = mode_named(*s)) return *m;
      return std::unexpected(r_.fix(unknown_variant(*s, kModeVariants)));
    }
    if (!c || *c != '{') return std::unexpected(r_.invalid_type_here("variant identifier"));
    auto shape = r_.begin_map_only("variant identifier");
    if (!shape) return std::unexpected(shape.error());
    auto body = [&]() -> Result<SyncMode> {
      bool first = true;
      auto key = r_.next_key(first);
      if (!key) return std::unexpected(key.error());
      // An empty object names no mode, so {} is an error and not a default.
      if (!*key) return std::unexpected(r_.fix(tm_models::invalid_length(0, "map with a single key")));
      auto m = mode_named(**key);
      // The name is a key in this form, so the error is made with at_key, where the string form
      // uses fix. The name is judged before its value: {"x": 1} complains about x, not about the
      // 1.
      if (!m) return std::unexpected(r_.at_key(unknown_variant(**key, kModeVariants)));
      auto null = r_.read_null_if_present();
      if (!null) return std::unexpected(null.error());
      if (!*null) return std::unexpected(r_.invalid_type_here("unit variant"));
      auto c2 = r_.peek_ws();
      // A second entry is refused: {"pull": null} gives Pull, while {"pull": null, "push": null}
      // stops at the comma. At the end of the input this check passes, and finish deals with the
      // unclosed object.
      if (c2 && *c2 != '}') return std::unexpected(r_.peek_error(tm_models::JsonErrorKind::Data, "expected `}`"));
      return *m;
    };
    return r_.finish(*shape, body());
  }

  // The "kind" tag's value: a variant name, judged as soon as it is read.
  Result<PeerOutcome::Kind> kind_tag() {
    auto c = r_.peek_ws();
    // Unlike a mode, a kind has no object form; it must be a string.
    if (!c || *c != '"') return std::unexpected(r_.invalid_type_here("variant identifier"));
    auto s = r_.read_string("variant identifier");
    if (!s) return std::unexpected(s.error());
    if (auto k = kind_named(*s)) return *k;
    return std::unexpected(r_.fix(unknown_variant(*s, kKindVariants)));
  }

  // An outcome object: "kind" anywhere; the variant's field taken from the
  // other entries once the object has closed (the rest are ignored).
  Result<PeerOutcome> outcome() {
    auto shape = r_.begin("internally tagged enum PeerOutcome");
    if (!shape) return std::unexpected(shape.error());
    auto body = [&]() -> Result<PeerOutcome> {
      return *shape == JsonReader::Shape::Map ? outcome_members() : outcome_positions();
    };
    return r_.finish(*shape, body());
  }

  Result<PeerOutcome> outcome_members() {
    std::optional<PeerOutcome::Kind> kind;
    // The kind may come after its text, as in {"reason": "offline", "kind": "skipped"}, so which
    // entry matters is unknown until the object ends. The other entries are kept here with their
    // values until then.
    std::vector<std::pair<std::string, tm_models::Json>> rest;
    bool first = true;
    while (true) {
      auto key = r_.next_key(first);
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == "kind") {
        // A repeated kind is an error even when both values agree.
        if (kind) return std::unexpected(r_.at_key(tm_models::duplicate_field("kind")));
        auto k = kind_tag();
        if (!k) return std::unexpected(k.error());
        kind = *k;
        continue;
      }
      auto v = r_.read_value();
      if (!v) return std::unexpected(v.error());
      rest.emplace_back(std::move(**key), std::move(*v));
    }
    if (!kind) return std::unexpected(tm_models::missing_field("kind"));
    // Entries beside an imported kind are dropped unjudged, so a "reason" of any type does no harm
    // there.
    if (*kind == PeerOutcome::Kind::Imported) return PeerOutcome::imported();
    const std::string_view field = *kind == PeerOutcome::Kind::Skipped ? "reason" : "error";
    const tm_models::Json* found = nullptr;
    for (const auto& [k, v] : rest) {
      if (k != field) continue;
      // Only the field of this kind is checked: a skipped outcome may carry an "error" of any
      // type. The type is tested before the repeat, so a second "reason" holding a number is
      // reported as a wrong type, not as a duplicate.
      if (!v.is_string()) return std::unexpected(tm_models::invalid_type(tm_models::unexpected_text(v), "a string"));
      if (found) return std::unexpected(tm_models::duplicate_field(field));
      found = &v;
    }
    if (!found) return std::unexpected(tm_models::missing_field(field));
    return PeerOutcome{*kind, found->get<std::string>()};
  }

  // [tag] for imported, [tag, text] for skipped and failed.
  Result<PeerOutcome> outcome_positions() {
    bool first = true;
    // An array has no names to search, so the tag must come first; an empty array counts as a
    // missing kind.
    auto more = r_.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(tm_models::missing_field("kind"));
    auto kind = kind_tag();
    if (!kind) return std::unexpected(kind.error());
    std::vector<tm_models::Json> rest;
    while (true) {
      // Goes on with the same first flag as the tag's read, since these are later elements of the
      // same array. All of them are read before judging, so that the length errors can give the
      // real count.
      auto next = r_.next_element(first);
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      auto v = r_.read_value();
      if (!v) return std::unexpected(v.error());
      rest.push_back(std::move(*v));
    }
    if (*kind == PeerOutcome::Kind::Imported) {
      // The count leaves out the tag: ["imported", "x"] is reported with length 1.
      if (!rest.empty()) return std::unexpected(tm_models::invalid_length(rest.size(), "0 elements in sequence"));
      return PeerOutcome::imported();
    }
    if (rest.empty()) {
      return std::unexpected(tm_models::invalid_length(
          0, *kind == PeerOutcome::Kind::Skipped ? "struct variant PeerOutcome::Skipped with 1 element"
                                                 : "struct variant PeerOutcome::Failed with 1 element"));
    }
    // The text's type is judged before the number of elements: ["failed", 3, "x"] is a type error,
    // while ["failed", "x", "y"] is a length error of 2.
    if (!rest[0].is_string()) return std::unexpected(tm_models::invalid_type(tm_models::unexpected_text(rest[0]), "a string"));
    if (rest.size() > 1) return std::unexpected(tm_models::invalid_length(rest.size(), "1 element in sequence"));
    return PeerOutcome{*kind, rest[0].get<std::string>()};
  }

  // Borrowed, so the reader has to outlive this object; from_json keeps both within one call.
  JsonReader& r_;
};

}  // namespace

std::expected<SyncReport, JsonError> SyncReport::from_json(std::string_view text) {
  JsonReader r(text);
  auto rep = ReportReader(r).report();
  if (!rep) return rep;
  // The text must hold one report and nothing more: a second value after a complete report makes
  // the whole read fail. Checked only after the report was read, so an error inside it is the one
  // returned.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return rep;
}

}  // namespace tm_sync
