/*
 * Built-ins that apply category or tag rules to a list of events. Both check the events before the
 * rules, so with two bad arguments the error is about the events. categorize keeps a wholly
 * compact list compact, while tag works on what expect_event_list yields.
 */
#include <algorithm>

#include "builtins_impl.hpp"
#include "tm_query/checks.hpp"
#include "tm_transform/classify.hpp"

namespace tm_query::builtins {

QueryResult categorize(Args args, Env, Ds) {
  if (auto ok = validate_arg_count(args.size(), 2); !ok) return std::unexpected(ok.error());
  // A failed check isn't reported here: control falls through to expect_event_list below, which
  // produces the error.
  if (auto checked = expect_event_list_ref(args[0]); checked) {
    auto& list = args[0].as_list();
    // One full event sends the whole list down the general path; an empty list passes and takes
    // the compact one.
    if (std::all_of(list.begin(), list.end(), [](const DataType& v) { return v.is<tm_models::CompactEvent>(); })) {
      // Events read for the query stay compact: their data texts are
      // categorised as text.
      auto rules = expect_category_rules(args[1]);
      if (!rules) return std::unexpected(std::move(rules.error()));
      std::vector<tm_models::CompactEvent> events;
      events.reserve(list.size());
      // Leaves the argument's events spent, so this comes after the last check that can fail.
      for (auto& v : list) events.push_back(std::move(std::get<tm_models::CompactEvent>(v.value)));
      auto done = tm_transform::categorize_compact(std::move(events), *rules);
      DataType::List out;
      out.reserve(done.size());
      for (auto& e : done) out.emplace_back(std::move(e));
      return DataType(std::move(out));
    }
  }
  auto events = expect_event_list(args[0]);
  if (!events) return std::unexpected(std::move(events.error()));
  auto rules = expect_category_rules(args[1]);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return event_list(tm_transform::categorize(std::move(*events), *rules));
}

QueryResult tag(Args args, Env, Ds) {
  if (auto ok = validate_arg_count(args.size(), 2); !ok) return std::unexpected(ok.error());
  auto events = expect_event_list(args[0]);
  if (!events) return std::unexpected(std::move(events.error()));
  auto rules = expect_tag_rules(args[1]);
  if (!rules) return std::unexpected(std::move(rules.error()));
  return event_list(tm_transform::tag(std::move(*events), *rules));
}

}  // namespace tm_query::builtins
