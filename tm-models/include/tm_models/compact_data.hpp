// Reading and changing a compact data text (write_json's form of an object:
// no whitespace, keys in byte order, each written by write_json_string)
// without building its value. Only for texts in that form, such as a
// CompactEvent's data_text. No shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tm_models {

// One top-level member as written: `key` with its quotes and escapes, as
// write_json_string writes it; `value` the member's compact value text.
struct CompactMember {
  std::string_view key;
  std::string_view value;
};

// Steps through the top-level members of a compact data text in order.
class CompactMembers {
 public:
  explicit CompactMembers(std::string_view text) : s_(text), i_(1) {}
  // The next member, or nullopt after the last.
  std::optional<CompactMember> next();
  // Where the member that next() gives next starts (the closing brace at the end).
  std::size_t offset() const { return i_; }

 private:
  std::string_view s_;
  std::size_t i_;
};

// The value text of the member whose key is written as `quoted_key` (the
// output of write_json_string for the key), or nullopt.
std::optional<std::string_view> compact_member(std::string_view data_text, std::string_view quoted_key);

// The key of a member as text (escapes decoded).
std::string compact_key_text(std::string_view quoted_key);
// The string a compact string value stands for, escapes decoded, into `out`;
// false (and `out` untouched) when the value is not a string.
bool compact_string_value(std::string_view value, std::string& out);
// The same for a string without escapes: a view of its bytes between the
// quotes; nullopt when the value is not such a string.
std::optional<std::string_view> compact_plain_string(std::string_view value);

// The data text with the member `key` set to `value_text` (a compact value
// text): replaced where the key is, else inserted in key order. The result
// is in the same compact form.
std::string compact_with_member(std::string_view data_text, std::string_view key, std::string_view value_text);

// Whether two compact value texts stand for json_equal values (numbers by
// kind). Equal texts always do; different ones only when a zero is written
// once as 0.0 and once as -0.0, which is then checked by parsing both.
bool compact_values_equal(std::string_view a, std::string_view b);

}  // namespace tm_models
