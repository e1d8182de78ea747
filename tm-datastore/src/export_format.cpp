/*
 * Builds the lines of the CSV export by appending to a string the caller owns. Every data cell,
 * column name and fixed field goes through append_escaped, which decides on the guard and the
 * quotes in one place. Rows come about in two ways: from a parsed event, or from the raw member
 * texts of a scan, which can give up with false so that the caller parses instead. Both share
 * append_fixed_fields and must give the same line for the same event, so a change to one cell form
 * belongs in both.
 */
#include "export_format.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_datastore {

namespace {

// Byte classes of the CSV form, so that a field is looked at in one pass
// (the search helpers of std::string_view went over it once per byte class).
enum : unsigned char { kBlank = 1, kQuoted = 2, kFormula = 4 };
struct CsvTable {
  unsigned char cls[256] = {};
  constexpr CsvTable() {
    for (unsigned char c : {' ', '\t'}) cls[c] = kBlank;
    // CR and LF carry two classes: they are skipped in the search for the first visible character,
    // yet still force quotes.
    for (unsigned char c : {'\r', '\n'}) cls[c] = kBlank | kQuoted;
    for (unsigned char c : {',', '"'}) cls[c] = kQuoted;
    for (unsigned char c : {'=', '+', '-', '@'}) cls[c] = kFormula;
  }
};
constexpr CsvTable kCsv;

// Appends the field as csv_escape_field returns it, without a temporary.
void append_escaped(std::string& out, std::string_view field) {
  const std::size_t n = field.size();
  std::size_t i = 0;
  while (i < n && (kCsv.cls[static_cast<unsigned char>(field[i])] & kBlank)) ++i;
  // The guard goes before the leading blanks, not after them: " =1" becomes "' =1". An empty or
  // all-blank field leaves i at n, so nothing is read past its end.
  bool guard = i < n && (kCsv.cls[static_cast<unsigned char>(field[i])] & kFormula);
  bool quoted = false;
  // Starts again at 0 rather than at i, since the blanks skipped above may include a CR or LF.
  for (std::size_t k = 0; k < n; ++k) {
    if (kCsv.cls[static_cast<unsigned char>(field[k])] & kQuoted) {
      quoted = true;
      break;
    }
  }
  if (!quoted) {
    if (guard) out.push_back('\'');
    out.append(field);
    return;
  }
  out.push_back('"');
  // Inside the quotes, so that it is part of the value a CSV reader gets: =a,b is written as
  // "'=a,b".
  if (guard) out.push_back('\'');
  // Inner quotes doubled: each piece up to and including a quote, then one more.
  for (std::size_t from = 0;;) {
    std::size_t q = field.find('"', from);
    // For a"b the pieces are a" and an extra ", then b. A field ending in a quote reaches here
    // with from equal to its size, and the last piece is empty.
    if (q == std::string_view::npos) {
      out.append(field.substr(from));
      break;
    }
    out.append(field.substr(from, q + 1 - from));
    out.push_back('"');
    from = q + 1;
  }
  out.push_back('"');
}

void append_duration_text(std::string& out, tm_models::Span d) {
  tm_models::i128 ns = d.total_nanos();
  bool negative = ns < 0;
  // The sign is taken off before the division so that both parts are non-negative. It is written
  // separately because whole seconds cannot carry it: minus half a second has secs 0 and must read
  // -0.500000000.
  if (negative) ns = -ns;
  auto secs = static_cast<unsigned long long>(ns / 1'000'000'000);
  auto frac = static_cast<unsigned long long>(ns % 1'000'000'000);
  if (negative) out.push_back('-');
  tm_models::append_u64(out, secs);
  out.push_back('.');
  // Nine digits, leading zeros kept.
  char digits[9];
  // Filled from the right, so a frac of 5000000 gives 005000000.
  for (int k = 8; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, 9);
}

// The id, timestamp and duration fields, each escaped, with their commas.
void append_fixed_fields(std::string& out, std::optional<std::int64_t> id, tm_models::Instant timestamp,
                         tm_models::Span duration, std::string& scratch) {
  // One scratch string serves all three fields, so it is cleared before each. Without an id the
  // field stays empty, but its comma is still written.
  scratch.clear();
  if (id) tm_models::append_i64(scratch, *id);
  append_escaped(out, scratch);
  out.push_back(',');
  scratch.clear();
  tm_models::append_timestamp_offset(scratch, timestamp);
  append_escaped(out, scratch);
  out.push_back(',');
  scratch.clear();
  append_duration_text(scratch, duration);
  // A negative duration starts with '-', so it comes out with the guard, as '-1.500000000.
  append_escaped(out, scratch);
}

}  // namespace

std::string csv_escape_field(std::string_view field) {
  std::string out;
  append_escaped(out, field);
  return out;
}

std::vector<std::string> csv_column_names(const std::vector<std::string>& keys) {
  std::set<std::string> used = {"id", "timestamp", "duration"};
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    // The result keeps the order and length of keys, which lines the header up with the cells.
    // Keys "id" and "data.id" become "data.id" and "data.data.id", as the first has already taken
    // the shorter name.
    std::string name = k;
    while (used.count(name)) name = "data." + name;
    used.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

std::string csv_duration(tm_models::Span d) {
  std::string out;
  append_duration_text(out, d);
  return out;
}

std::string csv_data_cell(const tm_models::Json& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return tm_models::to_json_text(*it);
}

void append_csv_header(std::string& out, const std::vector<std::string>& header_names) {
  out += "id,timestamp,duration";
  for (const auto& n : header_names) {
    out.push_back(',');
    append_escaped(out, n);
  }
  out += "\r\n";
}

void append_csv_row(std::string& out, const tm_models::Event& e, const std::vector<std::string>& keys,
                    bool whole_data) {
  std::string scratch;
  append_fixed_fields(out, e.id, e.timestamp, e.duration, scratch);
  if (whole_data) {
    out.push_back(',');
    scratch.clear();
    tm_models::write_json(scratch, e.data);
    append_escaped(out, scratch);
    out += "\r\n";
    return;
  }
  for (const auto& k : keys) {
    out.push_back(',');
    auto it = e.data.find(k);
    // The comma is already out, so an absent member leaves an empty cell and later columns stay in
    // place.
    if (it == e.data.end()) continue;
    if (it->is_string()) {
      append_escaped(out, it->get_ref<const std::string&>());
    } else {
      scratch.clear();
      tm_models::write_json(scratch, *it);
      append_escaped(out, scratch);
    }
  }
  out += "\r\n";
}

bool append_csv_row_scanned(std::string& out, std::int64_t id, tm_models::Instant timestamp, tm_models::Span duration,
                            const std::vector<DataMember>& members, const std::vector<std::string>& keys,
                            std::string& scratch) {
  // Names are compared as raw text below, and an escaped one would not match its decoded key.
  // Checked before anything is appended, so out needs no undoing here.
  for (const auto& m : members)
    if (m.name_escaped) return false;
  const std::size_t rollback = out.size();
  append_fixed_fields(out, id, timestamp, duration, scratch);
  for (const auto& k : keys) {
    out.push_back(',');
    // The last member of a name is the one the reader keeps.
    const DataMember* m = nullptr;
    // Searched from the back: for {"a":1,"a":2} the cell is 2.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->name == k) {
        m = &*it;
        break;
      }
    }
    if (!m) continue;
    switch (m->form) {
      case DataMember::Form::PlainString:
        // The value still has its surrounding quotes; "abc" has size 5, and substr(1, 3) leaves
        // abc.
        append_escaped(out, m->value.substr(1, m->value.size() - 2));
        break;
      case DataMember::Form::Verbatim:
        append_escaped(out, m->value);
        break;
      case DataMember::Form::Other: {
        auto v = tm_models::parse_json(m->value);
        if (!v) {
          // Drops the fixed fields and cells already appended; otherwise the caller's full row
          // would follow half a line.
          out.resize(rollback);
          return false;
        }
        if (v->is_string()) {
          append_escaped(out, v->get_ref<const std::string&>());
        } else {
          scratch.clear();
          tm_models::write_json(scratch, *v);
          append_escaped(out, scratch);
        }
        break;
      }
    }
  }
  out += "\r\n";
  return true;
}

}  // namespace tm_datastore
