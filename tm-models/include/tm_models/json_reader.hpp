// A pull reader over JSON text for the typed record readers. Positions follow
// one rule: an error carries the line and column of the last byte consumed
// when it was raised (errors about the next byte name that byte); errors about
// a whole record are placed after the record's closing bracket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tm_models/json_fwd.hpp"

namespace tm_models {

class JsonReader {
 public:
  // A text may nest arrays and objects 127 levels deep; the 128th level is
  // refused with "recursion limit exceeded".
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view text) : s_(text) {}

  // Where a reader stands in its text, so that another reader can go on from
  // there later and read exactly as this one would (same depth limit, same
  // error positions).
  struct Mark {
    std::size_t index = 0;
    int depth_left = kDepthLimit;
  };
  Mark mark() const { return Mark{i_, depth_left_}; }
  JsonReader(std::string_view text, Mark at) : s_(text), i_(at.index), depth_left_(at.depth_left) {}

  template <class T>
  using Result = std::expected<T, JsonError>;

  // Skips whitespace and returns the next byte without consuming it.
  [[gnu::always_inline]] std::optional<char> peek_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
  }
  void eat() { ++i_; }

  JsonError error(JsonErrorKind kind, std::string message) const;       // at the last consumed byte
  JsonError peek_error(JsonErrorKind kind, std::string message) const;  // at the next byte
  // Gives a position-less error the current position.
  JsonError fix(JsonError e) const;

  // Any value, as a DOM value.
  Result<Json> read_value();
  // Any value, checked exactly as read_value() checks it (same acceptance,
  // errors and positions, same bytes consumed) without building it.
  Result<void> skip_value();
  // The whole text must be consumed (whitespace aside): "trailing characters".
  Result<void> end();

  // Scalars with the record readers' type errors.
  Result<std::string> read_string(std::string_view expected);
  // read_string() without a copy: a view of the text, or of `scratch` (the
  // decoded text) when the string holds an escape. Same errors.
  Result<std::string_view> read_string_view(std::string_view expected, std::string& scratch);
  Result<double> read_f64(std::string_view expected);          // any number
  Result<std::int64_t> read_i64(std::string_view expected);    // integers that fit
  Result<bool> read_null_if_present();                         // true: consumed a null
  // Consumes the next value and returns the type error for it, as a reader
  // that wanted `expected` reports it.
  JsonError invalid_type_here(std::string_view expected);

  // Records. begin() accepts '{' (returns Map) or '[' (returns Seq); any other
  // value fails with "invalid type: …, expected {expected}".
  enum class Shape { Map, Seq };
  Result<Shape> begin(std::string_view expected);
  Result<Shape> begin_map_only(std::string_view expected);  // '{' only
  Result<Shape> begin_seq_only(std::string_view expected);  // '[' only
  // Map members: the next key, or nullopt at '}' (not consumed). `first` is
  // cleared by the call.
  Result<std::optional<std::string>> next_key(bool& first);
  // A key as written: the bytes between its quotes, escapes not decoded.
  struct RawKey {
    std::string_view text;
    bool escaped = false;  // holds a backslash escape, so `text` is not the key
  };
  // next_key() without decoding the key: same acceptance, errors and
  // positions; `text` views the reader's text.
  Result<std::optional<RawKey>> next_raw_key(bool& first);
  // The key a RawKey of this reader's text stands for, escapes decoded.
  std::string key_text(const RawKey& key) const;
  // Places an error about the last key read (a duplicate) right after that key.
  JsonError at_key(JsonError e) const;
  // Sequence elements: true when another element follows, false at ']'.
  Result<bool> next_element(bool& first);
  // Closes the record opened by begin() (also after an error inside it, so
  // that the error is placed after the record); an error of the record itself is placed after it.
  template <class T>
  Result<T> finish(Shape shape, Result<T> r) {
    leave();
    auto closed = shape == Shape::Map ? end_map() : end_seq();
    if (!r) return std::unexpected(fix(std::move(r.error())));
    if (!closed) return std::unexpected(closed.error());
    return r;
  }
  Result<void> end_map();
  Result<void> end_seq();

  // Counts the depth limit afresh inside the next record: until
  // restore_depth(), each member value of that record is limited as if it
  // began a text of its own. For the records that a document nests (the
  // buckets and events of an export), so that a value stored from a text of
  // its own reads back from inside the document; the stack stays bounded by
  // the levels around the record plus one limit. Returns what
  // restore_depth() takes.
  int count_members_afresh() { return std::exchange(depth_left_, kDepthLimit + 1); }
  void restore_depth(int saved) { depth_left_ = saved; }

  std::size_t index() const { return i_; }
  std::string_view text() const { return s_; }

 private:
  struct Pos {
    std::size_t line, column;
  };
  Pos position_of(std::size_t i) const;
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  Result<void> parse_ident(std::string_view rest);
  Result<Json> parse_number();
  Result<std::string> parse_string_body();
  // Checks a string body (the opening quote consumed) and consumes it with
  // its closing quote; appends the decoded text to *out when given. True when
  // the body held an escape.
  Result<bool> scan_string_body(std::string* out);
  Result<bool> scan_string_rest(std::string* out);  // all but a lone plain run
  // Appends the decoded body of the checked string whose body starts at `from`.
  void decode_string_at(std::size_t from, std::string& out) const;
  // A key up to its opening quote (consumed); false at '}' (not consumed).
  Result<bool> key_start(bool& first);
  // The colon after a key.
  Result<void> key_colon();
  // A key checked and passed over; false at '}'.
  Result<bool> skip_key(bool& first);
  Result<void> enter();
  void leave() { ++depth_left_; }
  Result<Json> read_value_at_depth();

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t after_key_ = 0;
  int depth_left_ = kDepthLimit;
};

// A sequence ('[' only; another value fails with "invalid type: …, expected a
// sequence") whose elements `read_element(r)` reads, each a JsonReader::Result;
// the first error ends the read.
template <class ReadElement>
auto read_sequence(JsonReader& r, ReadElement read_element)
    -> JsonReader::Result<std::vector<typename std::invoke_result_t<ReadElement&, JsonReader&>::value_type>> {
  using Element = typename std::invoke_result_t<ReadElement&, JsonReader&>::value_type;
  auto shape = r.begin_seq_only("a sequence");
  if (!shape) return std::unexpected(shape.error());
  auto body = [&]() -> JsonReader::Result<std::vector<Element>> {
    std::vector<Element> out;
    bool first = true;
    while (true) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) return out;
      auto element = read_element(r);
      if (!element) return std::unexpected(element.error());
      out.push_back(std::move(*element));
    }
  };
  return r.finish(*shape, body());
}

}  // namespace tm_models
