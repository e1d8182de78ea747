/*
 * Turns seconds per category into the text of notifications. For a check-in, the times are reduced
 * to top-level totals, filtered and ranked by top_categories(), labelled, and joined by
 * summary_body(). productivity_text() is a separate path that weighs the same kind of times by
 * class scores. The "All" entry is the overall total and is not treated as a category.
 */
#include "tm_notify/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "tm_notify/queries.hpp"

namespace tm_notify {
namespace {

// Full Unicode lower-casing with the root locale's rules.
std::string to_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen UTF-8: U+0130 takes two bytes and becomes three. Should this room
  // still be too small, ICU reports the size it needs and the second call uses exactly that.
  std::string out(s.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), n, s.data(), static_cast<int32_t>(s.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(s);
  // `n` sets the length, so a terminating zero is not needed. A buffer filled to the last byte
  // gives only an ICU warning, which U_FAILURE does not count.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Expects a lower-cased name and matches it whole, so "video games" gets the fallback even though
// "video" and "games" are both listed.
std::string_view emoji_of(std::string_view lower) {
  struct Row {
    std::string_view emoji;
    std::initializer_list<std::string_view> names;
  };
  static const Row kTable[] = {
      {"\U0001F4BC", {"work"}},
      {"\U0001F4BB", {"programming", "development", "coding"}},
      {"\U0001F4F1", {"media", "entertainment"}},
      {"\U0001F3AE", {"games", "gaming"}},
      {"\U0001F4FA", {"video", "youtube", "netflix"}},
      {"\U0001F3B5", {"music", "audio", "spotify"}},
      {"\U0001F4E7", {"email", "slack", "discord", "communication"}},
      {"\U0001F4AC", {"social", "facebook", "instagram", "twitter"}},
      {"\U0001F310", {"web", "browsing"}},
      {"\U0001F4D6", {"reading"}},
      {"\u270D\uFE0F", {"writing"}},
      {"\U0001F3A8", {"graphics", "design"}},
      {"\U0001F4DA", {"learning", "education"}},
  };
  for (const Row& r : kTable) {
    for (std::string_view n : r.names) {
      if (n == lower) return r.emoji;
    }
  }
  return "\U0001F4CA";
}

// Whole seconds toward zero, limited to a signed 64-bit count of milliseconds.
tm_models::Span whole_seconds(double seconds) {
  constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  // Must come before the clamp, which lets NaN through; converting NaN to an integer is undefined.
  if (std::isnan(seconds)) return tm_models::Span::zero();
  double s = std::trunc(std::clamp(seconds, -kLimit, kLimit));
  return tm_models::Span::seconds(static_cast<std::int64_t>(s));
}

// One digit after the point; NaN written "NaN" without a sign.
std::string number_text(double v, bool sign) {
  // Caught here because the signed format would put a sign in front of it.
  if (std::isnan(v)) return "NaN";
  return sign ? fmt::format("{:+.1f}", v) : fmt::format("{:.1f}", v);
}

}  // namespace

std::string format_duration(tm_models::Span span) {
  // Toward zero: a negative span with a fraction counts one second less.
  std::int64_t s = span.secs();
  // For example, -1.5 s is held as -2 s plus 500,000,000 ns, and the added second gives -1.
  if (s < 0 && span.subsec_nanos() != 0) s += 1;
  const std::int64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60, seconds = s % 60;
  std::string out;
  auto add = [&](std::int64_t v, char unit) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", v, unit);
  };
  if (days > 0) add(days, 'd');
  if (hours > 0) add(hours, 'h');
  if (minutes > 0) add(minutes, 'm');
  // Seconds show only when no larger unit does: 3725 s gives "1h 2m", 42 s gives "42s" and zero
  // gives "0s".
  if (out.empty()) add(seconds, 's');
  return out;
}

std::string category_label(std::string_view name) {
  return std::string(emoji_of(to_lower(name))) + " " + std::string(name);
}

std::vector<SummaryItem> top_categories(const CategoryTimes& times, std::size_t limit) {
  auto all = times.find("All");
  // Written as a negated comparison so that a NaN total is turned away along with zero and
  // negative ones.
  if (all == times.end() || !(all->second > 0)) return {};
  // A category must exceed 2% of the total: with 7200 s in "All", one of exactly 144 s is dropped.
  const double threshold = 0.02 * all->second;
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [name, seconds] : times) {
    if (name != "All" && seconds > threshold) kept.emplace_back(name, seconds);
  }
  // The stable sort leaves equal times in the map's order, so ties come out the same way for the
  // same input.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (kept.size() > limit) kept.resize(limit);
  std::vector<SummaryItem> out;
  for (auto& [name, seconds] : kept) out.emplace_back(std::move(name), format_duration(whole_seconds(seconds)));
  return out;
}

std::vector<SummaryItem> checkin_items(const CategoryTimes& times) {
  auto items = top_categories(top_level_totals(times), 4);
  // Labels are added after the ranking, because top_categories() looks for the plain name "All".
  for (auto& item : items) item.first = category_label(item.first);
  return items;
}

std::string summary_body(const std::vector<SummaryItem>& items) {
  std::string out;
  for (const auto& [label, duration] : items) {
    if (!out.empty()) out += '\n';
    out += "- " + label + ": " + duration;
  }
  return out;
}

// Points are hours times the class score. Two hours at score 1 and one hour at -0.5 give 2 - 0.5 =
// 1.5 points, and 7200 of 10800 s are productive, hence "+1.5 (66.7% productive)".
std::optional<std::string> productivity_text(const CategoryTimes& times, const std::vector<ClassSetting>& classes) {
  double weighted = 0, productive = 0, total = 0;
  for (const auto& [name, seconds] : times) {
    // Counting the overall total too would add the same time twice.
    if (name == "All") continue;
    const double points = seconds / 3600 * category_score(split_category_name(name), classes);
    weighted += points;
    total += seconds;
    if (points > 0) productive += seconds;
  }
  // Nothing to report, and the division below needs a total other than zero.
  if (total == 0) return std::nullopt;
  const double percent = productive / total * 100;
  return fmt::format("{} ({}% productive)", number_text(weighted, true), number_text(percent, false));
}

}  // namespace tm_notify
