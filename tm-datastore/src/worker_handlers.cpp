// One handler per datastore command; each runs on the worker thread inside
// the transaction that the worker keeps open.
#include <unordered_set>

#include <fmt/format.h>

#include "datastore_worker.hpp"
#include "event_list.hpp"
#include "export.hpp"
#include "key_value.hpp"
#include "tm_platform/buffered_writer.hpp"

namespace tm_datastore {

using tm_models::Event;

namespace {

// Larger writes than the exports' default: a listing goes to the file and
// straight back out, so fewer system calls matter more than the buffer.
constexpr std::size_t kEventListBuffer = 64 * 1024;
// A bucket with more events than this is deleted in chunks of this many
// (see DatastoreInstance::delete_bucket), each its own request and commit,
// so other writes get their turn in between: a few tens of milliseconds each.
constexpr std::size_t kPurgeChunk = 5000;

// Start and computed end of an event. InsertEvents and DeleteFoundEvents take it while the old row
// can still be read, so the answer can tell which stretches of time the request touched.
StoredSpan span_of(const Event& e) { return {e.timestamp, e.calculate_endtime()}; }

}  // namespace

// Streams the export into the caller's open file and moves that file into the response, so the
// data itself never travels through the response.
Result<Response> DatastoreWorker::handle(Command::Export& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  tm_platform::BufferedWriter w(c.file.fd());
  if (auto r = write_export_json(inst, conn, c.bucket_id, w); !r) return std::unexpected(r.error());
  // The writer buffers, so the tail of the export reaches the file only here. Without this check a
  // full disk could pass for a complete export.
  if (auto ec = w.flush()) return std::unexpected(DatastoreError::internal("Failed to flush export: " + ec.message()));
  std::optional<std::string> name = c.bucket_id;
  // With no bucket asked for, a datastore holding exactly one bucket still gives the export that
  // bucket's id as its name; with none or several the name stays empty.
  if (!name && inst.buckets().size() == 1) name = inst.buckets().begin()->first;
  return Response::Export{std::move(c.file), std::move(name)};
}

Result<Response> DatastoreWorker::handle(Command::ExportCsv& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  tm_platform::BufferedWriter w(c.file.fd());
  if (auto r = write_export_csv(inst, conn, c.bucket_id, c.start, c.end, c.limit, w); !r)
    return std::unexpected(r.error());
  if (auto ec = w.flush())
    return std::unexpected(DatastoreError::internal("Failed to flush CSV export: " + ec.message()));
  return Response::ExportCsv{std::move(c.file)};
}

// Writes the listing straight into the caller's file through the larger buffer, instead of
// building the event list in memory as a response; *n is handed back beside the file.
Result<Response> DatastoreWorker::handle(Command::ListEventsJson& c) {
  tm_platform::BufferedWriter w(c.file.fd(), kEventListBuffer);
  auto n = write_event_list_json(*instance_, *conn_, c.bucket_id, c.start, c.end, c.limit, w);
  if (!n) return std::unexpected(n.error());
  return Response::EventListFile{std::move(c.file), *n};
}

Result<Response> DatastoreWorker::handle(Command::CreateBucket& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  tm_models::Bucket bucket = std::move(c.bucket);
  // Checked before anything is touched, so a refusal leaves both the cache and the database as
  // they were.
  if (c.existing_only && !inst.buckets().contains(bucket.id))
    return std::unexpected(DatastoreError::no_such_bucket(bucket.id));
  // Events that arrive inside the bucket pass the same privacy filter as inserted ones. A dropped
  // event comes back as an empty slot: of three events with one dropped, two are stored.
  // take_parsed() empties the old list, so both branches below must set bucket.events anew; if all
  // are dropped, the bucket is created as one without events.
  if (bucket.events) {
    auto kept = filter(bucket.id, std::move(*bucket.events).take_parsed());
    std::vector<Event> events;
    for (auto& e : kept)
      if (e) events.push_back(std::move(*e));
    if (events.empty())
      bucket.events.reset();
    else
      bucket.events = tm_models::TryVec::from_events(std::move(events));
  }
  // The bucket's id may have been used before in this worker's life.
  last_event_cache_.erase(bucket.id);
  if (auto r = inst.create_bucket(conn, std::move(bucket)); !r) return std::unexpected(r.error());
  // Reached only on success; the worker commits after the request, so the new bucket is on disk
  // early rather than with the next batch.
  commit_ = true;
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::DeleteBucket& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // Erased before the delete, so even a delete that fails part-way leaves no cached last event for
  // this bucket.
  last_event_cache_.erase(c.bucket_id);
  if (auto r = inst.delete_bucket(conn, c.bucket_id, kPurgeChunk); !r) return std::unexpected(r.error());
  commit_ = true;
  return Response::Empty{};
}

// Removes one further chunk per request. The count is a flag, not a number of rows: 1 when
// purge_retired_buckets returned true, 0 when it returned false. Committing on 1 gives each chunk
// its own short transaction.
Result<Response> DatastoreWorker::handle(Command::PurgeRetiredBuckets&) {
  auto more = instance_->purge_retired_buckets(*conn_, kPurgeChunk);
  if (!more) return std::unexpected(more.error());
  if (*more) commit_ = true;
  return Response::Count{*more ? 1 : 0};
}

Result<Response> DatastoreWorker::handle(Command::GetBucket& c) {
  DatastoreInstance& inst = *instance_;
  auto b = inst.get_bucket(c.bucket_id);
  if (!b) return std::unexpected(b.error());
  return Response::Bucket{std::move(*b)};
}

// Answered from the instance's bucket map; the connection is not used, so no query runs here.
Result<Response> DatastoreWorker::handle(Command::GetBuckets&) {
  DatastoreInstance& inst = *instance_;
  return Response::BucketMap{inst.buckets()};
}

// Stores a batch and answers with the stored events and the spans of the rows their ids pointed at
// before. A failed lookup of an old row only means no span for it, and an id given twice adds its
// span twice.
Result<Response> DatastoreWorker::handle(Command::InsertEvents& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // What the events with ids replace, read before they do.
  std::vector<StoredSpan> replaced;
  if (inst.buckets().contains(c.bucket_id))
    for (const auto& e : c.events)
      if (e.id)
        if (auto old = inst.get_event(conn, c.bucket_id, *e.id)) replaced.push_back(span_of(*old));
  auto kept = filter(c.bucket_id, std::move(c.events));
  std::vector<Event> events;
  for (auto& e : kept)
    if (e) events.push_back(std::move(*e));
  // With every event filtered out this succeeds with an empty list, and neither the cache nor the
  // write count changes.
  if (events.empty()) return Response::EventList{{}, std::move(replaced)};
  // Unknown before writing: a failure part-way must not leave a stale
  // cached last event behind the rows that did get written.
  bool known_bucket = inst.buckets().contains(c.bucket_id);
  // An entry holding nullopt says the last event is unknown. A bucket that does not exist gets no
  // entry at all.
  if (known_bucket) last_event_cache_.insert_or_assign(c.bucket_id, std::nullopt);
  DatastoreInstance::InsertEffects fx;
  auto stored = inst.insert_events(conn, c.bucket_id, std::move(events), &fx);
  // Counted before the error check: rows written ahead of a failure sit in the open transaction
  // too and belong to the batch that waits for a commit.
  count_written(fx);
  if (!stored) return std::unexpected(stored.error());
  if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
  return Response::EventList{std::move(*stored), std::move(replaced)};
}

// Runs the filter alone and stores nothing; dropped events are empty slots in the result.
Result<Response> DatastoreWorker::handle(Command::FilterEvents& c) {
  return Response::FilteredEvents{filter(c.bucket_id, std::move(c.events))};
}

// Filters the heartbeat, then lets the instance merge it into the last event or insert it, with
// the cache at hand. The copy and the one-element list are made only when filters are loaded.
Result<Response> DatastoreWorker::handle(Command::Heartbeat& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  Event heartbeat = std::move(c.heartbeat);
  if (!privacy_filters_.empty()) {
    // A dropped heartbeat is answered as received, so keep a copy.
    Event received = heartbeat;
    std::vector<Event> one;
    one.push_back(std::move(heartbeat));
    auto kept = filter(c.bucket_id, std::move(one));
    // One event went in, so the front slot is its verdict. When it was dropped nothing is written,
    // and the answer is the cached last event if one is known, else the heartbeat as received.
    if (!kept.front()) {
      auto it = last_event_cache_.find(c.bucket_id);
      if (it != last_event_cache_.end() && it->second) return Response::Event{*it->second};
      return Response::Event{std::move(received)};
    }
    heartbeat = std::move(*kept.front());
  }
  DatastoreInstance::InsertEffects fx;
  auto result = inst.heartbeat(conn, c.bucket_id, std::move(heartbeat), c.pulsetime, last_event_cache_, &fx);
  if (!result) {
    // On failure only what was really written counts; the minimum of one below is for successful
    // heartbeats.
    count_written(fx);
    return std::unexpected(result.error());
  }
  // A merge rewrites one row; a new event is counted with its data.
  if (fx.written == 0) fx.written = 1;
  count_written(fx);
  if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
  return Response::Event{std::move(*result)};
}

Result<Response> DatastoreWorker::handle(Command::GetEvent& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  auto e = inst.get_event(conn, c.bucket_id, c.event_id);
  if (!e) return std::unexpected(e.error());
  return Response::Event{std::move(*e)};
}

// The read mode depends on two things: without c.raw it is Clipped for every method; with c.raw it
// is RawStrict on a ReadOnlyImmutable datastore and Raw on the others.
Result<Response> DatastoreWorker::handle(Command::GetEvents& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // Whole events from another device's file are read for copying:
  // a page cut short by a damaged file must fail, not look complete.
  EventReadMode mode = !c.raw ? EventReadMode::Clipped
                       : method_ == DatastoreMethod::ReadOnlyImmutable ? EventReadMode::RawStrict
                                                                       : EventReadMode::Raw;
  // The compact form takes neither c.limit nor the mode chosen above.
  if (c.compact) {
    auto l = inst.get_events_compact(conn, c.bucket_id, c.start, c.end);
    if (!l) return std::unexpected(l.error());
    return Response::CompactEventList{std::move(*l)};
  }
  auto l = inst.get_events(conn, c.bucket_id, c.start, c.end, c.limit, mode);
  if (!l) return std::unexpected(l.error());
  return Response::EventList{std::move(*l)};
}

Result<Response> DatastoreWorker::handle(Command::GetEventCount& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  auto n = inst.get_event_count(conn, c.bucket_id, c.start, c.end);
  if (!n) return std::unexpected(n.error());
  return Response::Count{*n};
}

Result<Response> DatastoreWorker::handle(Command::DeleteEventsById& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // One of the ids may be the cached last event, and a later heartbeat must not build on a deleted
  // row.
  last_event_cache_.erase(c.bucket_id);
  if (auto r = inst.delete_events_by_id(conn, c.bucket_id, c.event_ids); !r) return std::unexpected(r.error());
  if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
  return Response::Empty{};
}

// Deletes those of the ids that exist and reports their count and former spans. For ids 7, 7, 9
// with 9 not stored, only 7 is deleted: count 1, one span. All lookups finish before the delete,
// since the spans cannot be read afterwards.
Result<Response> DatastoreWorker::handle(Command::DeleteFoundEvents& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // Checked up front, so an unknown bucket is an error even when the id list is empty.
  if (!inst.buckets().contains(c.bucket_id)) return std::unexpected(DatastoreError::no_such_bucket(c.bucket_id));
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> found;
  Response::Deleted out;
  for (std::int64_t id : c.event_ids) {
    // A repeated id would otherwise be counted and reported twice.
    if (!seen.insert(id).second) continue;
    auto e = inst.get_event(conn, c.bucket_id, id);
    if (e) {
      found.push_back(id);
      out.spans.push_back(span_of(*e));
    } else if (e.error().kind != DatastoreError::Kind::NoSuchEvent) {
      // A missing event is merely skipped; any other read error ends the request before anything
      // is deleted.
      return std::unexpected(e.error());
    }
  }
  // Nothing to delete: the answer has no spans, and the cached last event stays valid.
  if (found.empty()) return out;
  out.count = found.size();
  last_event_cache_.erase(c.bucket_id);
  if (auto r = inst.delete_events_by_id(conn, c.bucket_id, found); !r) return std::unexpected(r.error());
  if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
  return out;
}

// Only raises the flag; the worker does the commit once the handler has returned.
Result<Response> DatastoreWorker::handle(Command::ForceCommit&) {
  commit_ = true;
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::GetKeyValues& c) {
  Connection& conn = *conn_;
  auto m = get_key_values(conn, c.pattern);
  if (!m) return std::unexpected(m.error());
  return Response::KeyValues{std::move(*m)};
}

Result<Response> DatastoreWorker::handle(Command::GetKeyValue& c) {
  Connection& conn = *conn_;
  auto v = get_value(conn, c.key);
  if (!v) return std::unexpected(v.error());
  return Response::KeyValue{std::move(*v)};
}

Result<Response> DatastoreWorker::handle(Command::SetKeyValue& c) {
  Connection& conn = *conn_;
  if (auto r = insert_value(conn, c.key, c.value); !r) return std::unexpected(r.error());
  (void)after_settings_write(c.key);
  return Response::Empty{};
}

// Same write as SetKeyValue, but it asks for a commit right after the request instead of waiting
// for the batch.
Result<Response> DatastoreWorker::handle(Command::SetKeyValueCommit& c) {
  Connection& conn = *conn_;
  if (auto r = insert_value(conn, c.key, c.value); !r) return std::unexpected(r.error());
  (void)after_settings_write(c.key);
  commit_ = true;
  return Response::Empty{};
}

// Changes one member of a stored JSON object and keeps the rest: {"a":1} with member "b" and value
// 2 becomes {"a":1,"b":2}. Reading and writing happen within one request on the worker thread, so
// two member writes sent through it cannot lose each other's change.
Result<Response> DatastoreWorker::handle(Command::SetKeyValueMember& c) {
  Connection& conn = *conn_;
  tm_models::Json object = tm_models::Json::object();
  auto current = get_value(conn, c.key);
  if (current) {
    // A value that does not parse or is not an object is replaced by a new object with just this
    // member, as for a missing key. Other read errors return below, so a value that could not be
    // read is not overwritten.
    auto parsed = tm_models::parse_json(*current);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  } else if (current.error().kind != DatastoreError::Kind::NoSuchKey) {
    return std::unexpected(current.error());
  }
  object[c.member] = std::move(c.value);
  if (auto r = insert_value(conn, c.key, tm_models::to_json_text(object)); !r) return std::unexpected(r.error());
  (void)after_settings_write(c.key);
  commit_ = true;
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::DeleteKeyValue& c) {
  Connection& conn = *conn_;
  if (auto r = delete_key_value(conn, c.key); !r) return std::unexpected(r.error());
  (void)after_settings_write(c.key);
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::ReloadPrivacyFilters&) {
  load_privacy_filters();
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::ReloadBuckets&) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // Called for its effect on the instance; only its error is passed on.
  if (auto r = inst.get_stored_buckets(conn); !r) return std::unexpected(r.error());
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::RenameBucket& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // Both ids go: the old one stops naming this bucket, and the new one may still have an entry
  // from an earlier use.
  last_event_cache_.erase(c.old_id);
  last_event_cache_.erase(c.new_id);
  if (auto r = inst.rename_bucket(conn, c.old_id, c.new_id); !r) return std::unexpected(r.error());
  commit_ = true;
  return Response::Empty{};
}

Result<Response> DatastoreWorker::handle(Command::MigrateHostname& c) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  auto n = inst.migrate_hostname(conn, c.hostname);
  if (!n) return std::unexpected(n.error());
  // A run that changed nothing needs no commit of its own.
  if (*n != 0) commit_ = true;
  return Response::Count{*n};
}

Result<Response> DatastoreWorker::handle(Command::MigrateLegacyBucketNames&) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  // Which buckets will be renamed is not known before the call, so the whole cache is dropped
  // rather than single entries.
  last_event_cache_.clear();
  auto n = inst.migrate_legacy_bucket_names(conn);
  if (!n) return std::unexpected(n.error());
  if (*n != 0) commit_ = true;
  return Response::Count{*n};
}

// Only marks the worker for ending; the open transaction is committed by the worker on close, not
// here.
Result<Response> DatastoreWorker::handle(Command::Close&) {
  quit_ = true;
  return Response::Empty{};
}

}  // namespace tm_datastore
