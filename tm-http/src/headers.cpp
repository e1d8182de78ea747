/*
 * Keeps headers as a list in the order they were added, where a name may repeat. Lookups scan from
 * the front and ignore ASCII case in names.
 */
#include "tm_http/headers.hpp"

#include <algorithm>
#include "tm_platform/ascii.hpp"

namespace tm_http {
using tm_platform::ascii_iequals;

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Removes every entry of the name, so duplicates collapse into one, which moves to the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::set_default(std::string_view name, std::string_view value) {
  if (!contains(name)) add(std::string(name), std::string(value));
}

std::size_t Headers::remove(std::string_view name) {
  auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& e) { return ascii_iequals(e.first, name); });
  return before - entries_.size();
}

// The view points into the stored entry, so it must not outlive that entry's removal or
// replacement.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (ascii_iequals(e.first, name)) return std::string_view(e.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (ascii_iequals(e.first, name)) out.emplace_back(e.second);
  return out;
}

}  // namespace tm_http
