// A header multimap: names compare without regard to ASCII case, values are
// kept raw, in arrival order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tm_http {

// A value type: not thread-safe; const use from several threads is fine.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a value; earlier values of the name stay.
  void add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void set(std::string name, std::string value);
  // Sets the value only when the name has none yet.
  void set_default(std::string_view name, std::string_view value);
  // Removes every value of the name; returns how many went.
  std::size_t remove(std::string_view name);

  // The first value of the name, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tm_http
