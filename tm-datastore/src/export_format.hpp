// Text forms of the CSV export.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data_members.hpp"
#include "tm_models/event.hpp"
#include "tm_models/json.hpp"

namespace tm_datastore {

// Puts "'" before a field whose first non-blank character is '=', '+', '-'
// or '@' (so spreadsheets do not run it), then quotes a field holding ',',
// '"', CR or LF, doubling inner quotes.
std::string csv_escape_field(std::string_view field);

// Header names for the data columns: a key equal to a name in use ("id",
// "timestamp", "duration" or an earlier column) gets "data." in front until
// it is unique.
std::vector<std::string> csv_column_names(const std::vector<std::string>& keys);

// "1.500000000", "-1.500000000": whole seconds, nine fraction digits.
std::string csv_duration(tm_models::Span d);

// A data cell: a string member's text, the compact JSON of any other value,
// empty when the member is absent.
std::string csv_data_cell(const tm_models::Json& data, const std::string& key);

// One line of the CSV export (with CR LF), every field escaped. With
// `whole_data` the only data column holds the compact JSON of the data.
void append_csv_row(std::string& out, const tm_models::Event& e, const std::vector<std::string>& keys,
                    bool whole_data);
void append_csv_header(std::string& out, const std::vector<std::string>& header_names);

// The line append_csv_row writes (without `whole_data`) for the event with
// this id, timestamp, duration and data, taken from the data's scanned
// members instead of its parsed object: of several members with one name the
// last counts, as in the parsed object. Returns false with `out` unchanged
// when a member name holds an escape or a value does not read back; the
// caller then takes append_csv_row. `scratch` is working space.
bool append_csv_row_scanned(std::string& out, std::int64_t id, tm_models::Instant timestamp, tm_models::Span duration,
                            const std::vector<DataMember>& members, const std::vector<std::string>& keys,
                            std::string& scratch);

}  // namespace tm_datastore
