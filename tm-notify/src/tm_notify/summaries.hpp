// The texts of the check-ins and the productivity score: durations, category
// labels with their emoji, the top categories of a day and the score.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tm_models/time.hpp"
#include "tm_notify/classes.hpp"
#include "tm_notify/day_range.hpp"

namespace tm_notify {

// (label or name, duration text)
using SummaryItem = std::pair<std::string, std::string>;

// "1d 1h 1m", "1h", "59s"; whole seconds toward zero, every part signed like
// the span; seconds only when no day, hour or minute part is above 0 (so
// -100 s is "-40s"). Pure.
std::string format_duration(tm_models::Span span);

// The emoji of the whole name (compared after full Unicode lower-casing),
// a space and the name: "💼 Work"; 📊 for any name not in the table. Pure.
std::string category_label(std::string_view name);

// The entries other than "All" above 2 % of "All", largest first, at most
// `limit`, each with format_duration of its whole seconds. Empty when "All"
// is missing or not above 0. Pure.
std::vector<SummaryItem> top_categories(const CategoryTimes& times, std::size_t limit);

// top_categories(top_level_totals(times), 4), names replaced by their labels.
// Pure.
std::vector<SummaryItem> checkin_items(const CategoryTimes& times);

// Lines "- {label}: {duration}" joined by LF, no LF at the end. Pure.
std::string summary_body(const std::vector<SummaryItem>& items);

// Each entry's path scored by category_score (hours × score summed; the
// share of time in entries of positive points): "+1.0 (66.7% productive)".
// nullopt when no time was counted. Pure.
std::optional<std::string> productivity_text(const CategoryTimes& times, const std::vector<ClassSetting>& classes);

}  // namespace tm_notify
