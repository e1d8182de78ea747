#include "builtins_impl.hpp"
#include "tm_query/checks.hpp"
#include "tm_transform/classify.hpp"

namespace tm_query::builtins {

QueryResult categorize(Args args, Env, Ds) {
  if (auto ok = validate_arg_count(args.size(), 2); !ok) return std::unexpected(ok.error());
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
