// The top-level members of a data object, read with the system's JSON reader:
// keys as written and values checked and passed over, so nothing is built.
// What the CSV cell of a value needs is told from the value's text alone,
// which the reader has already checked.
#include "data_members.hpp"

#include <cstring>

#include "tm_models/json_reader.hpp"

namespace tm_datastore {

namespace {

using tm_models::JsonReader;

// `value` is the text of one value the reader accepted.
DataMember::Form form_of(std::string_view value) {
  switch (value.front()) {
    case '"':
      // Checked text: a string without a backslash has no escapes.
      return std::memchr(value.data() + 1, '\\', value.size() - 2) ? DataMember::Form::Other
                                                                    : DataMember::Form::PlainString;
    case 't':
    case 'f':
    case 'n':
      return DataMember::Form::Verbatim;
    case '{':
    case '[':
      return DataMember::Form::Other;
    default:
      break;
  }
  // A number. An integer of up to 18 digits always fits 64 bits and is
  // written back as read; fractions, exponents, longer integers and minus
  // zero (read as a double, written "-0.0") are not.
  const bool negative = value.front() == '-';
  const std::size_t digits = value.size() - (negative ? 1 : 0);
  if (digits > 18 || value == "-0") return DataMember::Form::Other;
  for (char c : value.substr(negative ? 1 : 0))
    if (c < '0' || c > '9') return DataMember::Form::Other;
  return DataMember::Form::Verbatim;
}

}  // namespace

bool scan_data_members(std::string_view text, std::vector<DataMember>& out) {
  out.clear();
  JsonReader r(text);
  auto c = r.peek_ws();
  if (!c || *c != '{') return false;
  auto shape = r.begin("a map");
  if (!shape) return false;
  bool first = true;
  for (;;) {
    auto key = r.next_raw_key(first);
    if (!key) return false;
    if (!*key) break;
    r.peek_ws();
    const std::size_t from = r.index();
    if (!r.skip_value()) return false;
    std::string_view value = text.substr(from, r.index() - from);
    out.push_back({(*key)->text, value, (*key)->escaped, form_of(value)});
  }
  return r.finish(*shape, JsonReader::Result<void>{}) && r.end();
}

}  // namespace tm_datastore
