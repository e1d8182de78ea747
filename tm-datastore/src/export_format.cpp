#include "tm_datastore/export_format.hpp"

#include <algorithm>
#include <set>

#include "tm_models/number_text.hpp"
#include "tm_models/timestamp.hpp"

namespace tm_datastore {

namespace {

// Appends the field as csv_escape_field returns it, without a temporary.
void append_escaped(std::string& out, std::string_view field) {
  auto first = field.find_first_not_of(" \t\r\n");
  bool guard = first != std::string_view::npos &&
               (field[first] == '=' || field[first] == '+' || field[first] == '-' || field[first] == '@');
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (guard) out.push_back('\'');
    out.append(field);
    return;
  }
  out.push_back('"');
  if (guard) out.push_back('\'');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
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
    std::string name = k;
    while (used.count(name)) name = "data." + name;
    used.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

std::string csv_duration(tm_models::Span d) {
  tm_models::i128 ns = d.total_nanos();
  bool negative = ns < 0;
  if (negative) ns = -ns;
  auto secs = static_cast<unsigned long long>(ns / 1'000'000'000);
  auto frac = static_cast<unsigned long long>(ns % 1'000'000'000);
  std::string out = negative ? "-" : "";
  tm_models::append_u64(out, secs);
  out.push_back('.');
  std::string f = std::to_string(frac);
  out.append(9 - f.size(), '0');
  out += f;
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
  if (e.id) tm_models::append_i64(scratch, *e.id);
  append_escaped(out, scratch);
  out.push_back(',');
  scratch.clear();
  tm_models::append_timestamp_offset(scratch, e.timestamp);
  append_escaped(out, scratch);
  out.push_back(',');
  append_escaped(out, csv_duration(e.duration));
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

}  // namespace tm_datastore
