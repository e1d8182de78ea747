/*
 * Words the warning for a key nobody reads and finds the known key to suggest with it.
 * unknown_key_text asks nearest_known_key, which ranks the keys of the same table by
 * edit_distance.
 */
#include "tm_env/unknown_keys.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "tm_models/json_fwd.hpp"

namespace tm_env {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table is enough: after round i, row[j] is the distance from a's
  // first i bytes to b's first j.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, since the next column needs the previous round's value as its
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool is_known_key(std::string_view key, std::string_view table, std::span<const KnownKey> known) {
  return std::ranges::any_of(known, [&](const KnownKey& k) { return k.table == table && k.key == key; });
}

std::optional<std::string_view> nearest_known_key(std::string_view key, std::string_view table,
                                                  std::span<const KnownKey> known) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const KnownKey& k : known) {
    if (k.table != table) continue;
    const std::size_t d = edit_distance(key, k.key);
    // Strictly less, so the earlier of two equally near keys wins. There is no cut-off: even a
    // distant key is suggested.
    if (!best || d < best_distance) {
      best = k.key;
      best_distance = d;
    }
  }
  return best;
}

std::string unknown_key_text(std::string_view key, std::string_view table, std::string_view file,
                             std::span<const KnownKey> known) {
  const std::string where = table.empty() ? std::string("at the top level") : fmt::format("in table [{}]", table);
  std::string out = fmt::format("Unknown key `{}` {} of {}, ignored", tm_models::escape_controls(key), where, file);
  if (auto near = nearest_known_key(key, table, known)) out += fmt::format(" (nearest known key: `{}`)", *near);
  return out;
}

}  // namespace tm_env
