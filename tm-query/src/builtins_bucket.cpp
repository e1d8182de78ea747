/*
 * Built-ins that read buckets from the datastore: the events of one bucket, the list of names, and
 * a search by prefix. Each checks its arguments before asking the datastore, and the first failure
 * is returned as a QueryError. The period for events comes from the program's variables, not from
 * an argument.
 */
#include <fmt/format.h>

#include "builtins_impl.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_query/checks.hpp"
#include "tm_query/run.hpp"

namespace tm_query::builtins {
namespace {

QueryError bucket_error(QueryErrorKind kind, std::string m) { return QueryError::make(kind, std::move(m)); }

}  // namespace

QueryResult query_bucket(Args args, Env env, Ds ds) {
  if (auto ok = validate_arg_count(args.size(), 1); !ok) return std::unexpected(ok.error());
  auto id = expect_string(args[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto period = get_timeinterval(env);
  if (!period) return std::unexpected(std::move(period.error()));
  auto events = ds.get_events_compact(*id, period->start, period->end);
  if (!events) {
    // Only a missing bucket gets its own error kind; other datastore failures become
    // BucketQueryError with their diagnostic text.
    if (events.error().kind == tm_datastore::DatastoreError::Kind::NoSuchBucket)
      return std::unexpected(bucket_error(QueryErrorKind::BucketNotFound, fmt::format("Failed to find bucket '{}'", *id)));
    return std::unexpected(bucket_error(QueryErrorKind::BucketQueryError,
                                        fmt::format("Failed to query bucket: {}", events.error().diagnostic())));
  }
  // Events arrive in blocks; counting them first lets the list allocate once, so blocks of 3 and 2
  // events reserve 5 places.
  std::size_t n = 0;
  for (const auto& block : *events) n += block.size();
  DataType::List out;
  out.reserve(n);
  for (auto& block : *events) {
    for (auto& e : block) out.emplace_back(std::move(e));
    // Swapping with an empty vector releases the block's storage at once, where clear() would keep
    // its capacity. Source blocks thus don't all stay allocated while the result fills.
    std::vector<tm_models::CompactEvent>().swap(block);
  }
  return DataType(std::move(out));
}

QueryResult query_bucket_names(Args args, Env, Ds ds) {
  if (auto ok = validate_arg_count(args.size(), 0); !ok) return std::unexpected(ok.error());
  auto buckets = ds.get_buckets();
  if (!buckets)
    return std::unexpected(bucket_error(QueryErrorKind::BucketQueryError,
                                        fmt::format("Failed to query bucket names: {}", buckets.error().diagnostic())));
  DataType::List out;
  out.reserve(buckets->size());
  for (const auto& [id, bucket] : *buckets) out.emplace_back(id);
  return DataType(std::move(out));
}

QueryResult find_bucket(Args args, Env, Ds ds) {
  // Only sizes other than 1 and 2 get here, so checking against 2 must fail and error() has a
  // value to read.
  if (args.size() != 1 && args.size() != 2) return std::unexpected(validate_arg_count(args.size(), 2).error());
  auto filter = expect_string(args[0]);
  if (!filter) return std::unexpected(std::move(filter.error()));
  std::optional<std::string> host;
  if (args.size() == 2) {
    auto h = expect_string(args[1]);
    if (!h) return std::unexpected(std::move(h.error()));
    host = std::move(*h);
  }
  auto buckets = ds.get_buckets();
  if (!buckets)
    return std::unexpected(bucket_error(QueryErrorKind::BucketQueryError,
                                        fmt::format("Failed to query bucket names: {}", buckets.error().diagnostic())));
  // Points into `buckets`, which must stay alive until the name is copied into the result.
  const std::string* found = nullptr;
  for (const auto& [key, bucket] : *buckets) {
    if (!bucket.id.starts_with(*filter)) continue;
    if (host && bucket.hostname != *host) continue;
    // An exact id ends the search and replaces an earlier prefix match; otherwise the first match
    // in iteration order stays. With filter `ab`, meeting `abc` and then `ab` returns `ab`.
    if (bucket.id == *filter) {
      found = &bucket.id;
      break;
    }
    if (!found) found = &bucket.id;
  }
  if (found) return DataType(*found);
  if (host)
    return std::unexpected(bucket_error(
        QueryErrorKind::BucketNotFound,
        fmt::format("Failed to find bucket matching filter '{}' and hostname '{}'", *filter, *host)));
  return std::unexpected(
      bucket_error(QueryErrorKind::BucketNotFound, fmt::format("Failed to find bucket matching filter '{}'", *filter)));
}

}  // namespace tm_query::builtins
