/*
 * Sends one-off notifications built from category durations. Each sender queries the durations
 * through the notifier, has a helper turn them into text and passes the result to
 * send_notification, whose outcome it returns. When there is nothing to show, the sender returns
 * success without sending.
 */
#include "tm_notify/checkin.hpp"

#include "tm_notify/commands.hpp"
#include "tm_notify/display.hpp"
#include "tm_notify/notifier.hpp"
#include "tm_notify/settings.hpp"
#include "tm_notify/summaries.hpp"
#include "tm_platform/log.hpp"

namespace tm_notify {
namespace {

constexpr std::string_view kTarget = "tm_notify";
constexpr std::size_t kDetailedLines = 10;

}  // namespace

std::expected<void, Error> send_checkin(Notifier& n, std::string_view title,
                                        std::optional<tm_models::Instant> moment) {
  TM_INFO(kTarget, "Sending checkin: {}", title);
  auto times = n.queries().category_durations(moment, CategoryLevel::TopLevel);
  if (!times) return std::unexpected(times.error());
  auto items = checkin_items(*times);
  if (items.empty()) return {};
  return send_notification(n, NotificationKind::Checkin, title, summary_body(items));
}

std::expected<void, Error> detailed_checkin(Notifier& n) {
  constexpr std::string_view kTitle = "Detailed Time Summary";
  TM_INFO(kTarget, "Sending detailed checkin: {}", kTitle);
  auto times = n.queries().category_durations(std::nullopt, CategoryLevel::AllLevels);
  if (!times) return std::unexpected(times.error());
  auto items = top_categories(*times, kDetailedLines);
  if (items.empty()) return {};
  // Labels go on after top_categories has made its selection, so that step still works on the raw
  // category names.
  for (auto& item : items) item.first = category_label(item.first);
  return send_notification(n, NotificationKind::Checkin, kTitle, summary_body(items));
}

// Scores the moment that previous_day_moment derives from the current time and zone. Only a
// failure to find that moment or to send is returned as an error.
std::expected<void, Error> send_productivity_score(Notifier& n) {
  CategoryQueries& queries = n.queries();
  auto moment = previous_day_moment(queries.now(), queries.zone());
  if (!moment) return std::unexpected(moment.error());
  auto times = queries.category_durations(*moment, CategoryLevel::Paths);
  // Unlike the two check-ins, a failed query ends as success with nothing sent, as do an empty
  // class list and a missing score text.
  if (!times) return {};
  const std::vector<ClassSetting> classes = n.server().get_classes();
  if (classes.empty()) return {};
  auto body = productivity_text(*times, classes);
  if (!body) return {};
  return send_notification(n, NotificationKind::ProductivityScore, "Productivity Score", *body);
}

}  // namespace tm_notify
