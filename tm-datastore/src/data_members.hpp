// The top-level members of a stored data text, found without building any
// value. The CSV export reads every data text twice (for the column names,
// then for the rows); building each object in memory was most of its cost.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tm_datastore {

// One member of a data object, as written in the text.
struct DataMember {
  // How the member's CSV cell follows from `value`.
  enum class Form : std::uint8_t {
    PlainString,  // a string without escapes: the bytes between its quotes
    Verbatim,     // true, false, null or an integer the compact writer writes back byte for byte
    Other,        // anything else: read the value, then take its string or compact JSON
  };

  std::string_view name;      // between the key's quotes, escapes not decoded
  std::string_view value;     // the whole value text (a string with its quotes)
  bool name_escaped = false;  // the name holds a backslash escape
  Form form = Form::Other;
};

// Returns true exactly when tm_models::parse_json accepts `text` and finds
// an object, and then fills `out` (cleared first) with its top-level members
// in text order, duplicate names included. On false, `out` is unspecified.
// No shared state.
bool scan_data_members(std::string_view text, std::vector<DataMember>& out);

}  // namespace tm_datastore
