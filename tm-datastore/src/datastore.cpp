/*
 * Turns calls on a Datastore handle into commands on a channel shared with its worker threads, and
 * turns the replies back into typed results. Blocking calls wait in request() for the answer; the
 * `_later` calls pass a callback that runs on the worker's thread, or on the caller's when the
 * command cannot be sent. Chunked stores and deletes, and the purge of deleted buckets, are chains
 * in which the callback for one command sends the next, so that no single command holds a worker
 * for long. The factories at the end check an existing file where a reader needs it, then make the
 * channel and start the threads.
 */
#include "tm_datastore/datastore.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "channel.hpp"
#include "datastore_worker.hpp"
#include "duration_bounds.hpp"
#include "schema.hpp"
#include "tm_datastore/recovery.hpp"
#include "tm_datastore/storable.hpp"
#include "worker.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Bucket;
using tm_models::Event;

namespace {

constexpr const char* kTarget = "tm_datastore::worker";

// Stands for an answer that succeeded but is of another kind than the command should give, so a
// command paired with the wrong reply type ends as an ordinary error and not as a bad variant
// access.
DatastoreError invalid_response() { return DatastoreError::internal("Invalid response"); }

// The payload of the expected reply kind, or the error answer unchanged.
template <class R>
Result<R> expect(Result<Response> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* r = std::get_if<R>(&answer->value)) return std::move(*r);
  return std::unexpected(invalid_response());
}

// For commands whose success carries no data. A successful answer that does carry some is still an
// error here.
Result<void> expect_empty(Result<Response> answer) {
  auto r = expect<Response::Empty>(std::move(answer));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}


// Sends without waiting: `done` gets the answer (or the channel failure)
// once, on the worker's thread or, when it cannot be sent, on this one.
void send_later(const std::shared_ptr<RequestChannel>& channel, Command command,
                std::move_only_function<void(Result<Response>)> done, const std::function<void()>& queued = {}) {
  // On the heap because this function returns before the answer comes. The callback is given no
  // answer at all when the worker ended without replying, and that is turned into an error here,
  // so `done` sees one kind of failure only.
  auto* r = new Request(std::move(command), [done = std::move(done)](std::optional<Result<Response>> answer) mutable {
    if (!answer)
      return done(std::unexpected(DatastoreError::internal(
          "Failed to receive response, datastore worker died while handling request: RecvError")));
    done(std::move(*answer));
  });
  // Once this succeeds `r` must not be touched again: the worker may already have answered the
  // request and freed it.
  const bool sent = channel->send(*r, queued);
  if (sent) return;  // the worker owns the request now
  // The callback is moved out first so that it outlives the request it was part of. It is then
  // called with an answer that holds an error, not with an absent answer, so the caller reads
  // "Failed to send" and not "Failed to receive".
  auto refused = std::move(r->on_answer);
  delete r;
  refused(std::unexpected(DatastoreError::internal("Failed to send request, datastore worker is gone: SendError")));
}

// Fits a callback that wants only success or failure to the signature send_later calls.
std::move_only_function<void(Result<Response>)> empty_answer(std::move_only_function<void(Result<void>)> done) {
  return [done = std::move(done)](Result<Response> answer) mutable { done(expect_empty(std::move(answer))); };
}

// One chunk after the other; each is sent once the one before is answered.
// Holds the channel, not the handle: a handle's last copy must never be
// dropped on the worker's own thread.
struct StoreJob {
  std::shared_ptr<RequestChannel> channel;
  std::string bucket_id;
  std::vector<Event> events;
  // Index of the first event not yet sent. Events before it have been moved out and are empty
  // shells.
  std::size_t next = 0;
  // Gathered from the chunks answered so far, in sending order; handed over only when the last one
  // has succeeded.
  StoredEvents out;
  // Called once, either with the first chunk's error or after the last chunk.
  std::move_only_function<void(Result<StoredEvents>)> done;
};

// Sends events [next, next + kStoreChunk), cut at the end of the list. With a chunk size of 100,
// say, 250 events would go as [0, 100), [100, 200) and [200, 250). The callback holds the job, so
// the job lives exactly as long as the chain has work left.
void store_next_chunk(std::shared_ptr<StoreJob> job) {
  const std::size_t end = std::min(job->events.size(), job->next + kStoreChunk);
  std::vector<Event> chunk(std::make_move_iterator(job->events.begin() + static_cast<std::ptrdiff_t>(job->next)),
                           std::make_move_iterator(job->events.begin() + static_cast<std::ptrdiff_t>(end)));
  // Must be set before the send: the callback can run on the worker's thread before send_later
  // returns, and it reads `next` to decide whether to go on.
  job->next = end;
  auto channel = job->channel;
  send_later(channel, Command::InsertEvents{job->bucket_id, std::move(chunk)}, [job](Result<Response> answer) mutable {
    auto stored = expect<Response::EventList>(std::move(answer));
    // A failed chunk ends the chain: later chunks are not sent, and the caller gets the error
    // without the results of the chunks before it.
    if (!stored) return job->done(std::unexpected(std::move(stored.error())));
    // The first chunk's vector is taken over whole, which spares moving its events one by one;
    // later chunks are appended.
    if (job->out.events.empty())
      job->out.events = std::move(stored->events);
    else
      std::ranges::move(stored->events, std::back_inserter(job->out.events));
    std::ranges::move(stored->replaced, std::back_inserter(job->out.replaced));
    // This runs on the worker's thread, so the next chunk has to be sent without waiting. A
    // blocking request() here would wait for the very thread it is on.
    if (job->next < job->events.size()) return store_next_chunk(std::move(job));
    job->done(std::move(job->out));
  });
}

// The same for the ids of a delete: each chunk looks its ids up and deletes
// those found; the counts and spans add up.
struct DeleteJob {
  std::shared_ptr<RequestChannel> channel;
  std::string bucket_id;
  std::vector<std::int64_t> ids;
  std::size_t next = 0;
  // Running totals over the chunks answered so far.
  DeletedEvents out;
  std::move_only_function<void(Result<DeletedEvents>)> done;
};

// Works like store_next_chunk, except that the ids are copied out, being plain integers. An empty
// list still sends one command with no ids, so `done` is called through the usual path.
void delete_next_chunk(std::shared_ptr<DeleteJob> job) {
  const std::size_t end = std::min(job->ids.size(), job->next + kDeleteChunk);
  std::vector<std::int64_t> chunk(job->ids.begin() + static_cast<std::ptrdiff_t>(job->next),
                                  job->ids.begin() + static_cast<std::ptrdiff_t>(end));
  job->next = end;
  auto channel = job->channel;
  send_later(channel, Command::DeleteFoundEvents{job->bucket_id, std::move(chunk)}, [job](Result<Response> answer) mutable {
    auto deleted = expect<Response::Deleted>(std::move(answer));
    if (!deleted) return job->done(std::unexpected(std::move(deleted.error())));
    // Chunks that found 3 and 2 of their ids give a total of 5; ids not found add nothing.
    job->out.count += deleted->count;
    std::ranges::move(deleted->spans, std::back_inserter(job->out.spans));
    if (job->next < job->ids.size()) return delete_next_chunk(std::move(job));
    job->done(std::move(job->out));
  });
}

// Tells a stopped worker from a failed command by the start of the message. The prefixes must
// match the texts written in send_later, or a purge cut short by a shutdown is logged as a
// warning.
bool channel_gone(const DatastoreError& e) {
  return e.text.starts_with("Failed to send request") || e.text.starts_with("Failed to receive response");
}

// Asks for one step of the removal at a time and repeats while the reply's count is not zero.
// Nobody waits for the outcome, so failures go to the log only.
void purge_next_chunk(std::shared_ptr<RequestChannel> channel) {
  // A second reference is needed because the lambda's capture moves `channel` away while the same
  // call also needs the channel as its first argument, and the order in which arguments are
  // evaluated is not fixed.
  auto keep = channel;
  send_later(keep, Command::PurgeRetiredBuckets{}, [channel = std::move(channel)](Result<Response> answer) mutable {
    auto more = expect<Response::Count>(std::move(answer));
    if (!more) {
      // Ending the program in the middle of a purge is normal and is logged as information; any
      // other error is a warning.
      if (channel_gone(more.error()))
        TM_INFO(kTarget, "Removal of deleted buckets' events stopped; it goes on at the next start");
      else
        TM_WARN(kTarget, "Failed to remove the events of a deleted bucket (tried again at the next start): {}",
                more.error().diagnostic());
      return;
    }
    if (more->count != 0) purge_next_chunk(std::move(channel));
  });
}

// A worker's thread, named for the OS only: its panic lines read "<unnamed>".
std::thread start_worker(DatastoreMethod method, std::string path, LegacyImportOptions options,
                         std::shared_ptr<RequestChannel> channel, std::shared_ptr<const Clock> clock,
                         std::shared_ptr<DurationBounds> durations) {
  try {
    // The lambda holds copies of the shared pointers, so the channel, clock and bounds last as
    // long as the thread does, whatever happens to the handle. It is mutable so that they can be
    // moved on into worker_main.
    return std::thread([=, path = std::move(path), options = std::move(options)]() mutable {
      bool writes = method == DatastoreMethod::File || method == DatastoreMethod::Memory;
      tm_platform::set_os_thread_name(writes ? "tm-ds-writer" : "tm-ds-reader");
      worker_main(method, std::move(path), std::move(options), std::move(channel), std::move(clock),
                  std::move(durations));
    });
  } catch (const std::system_error&) {
    // std::thread throws this when the system cannot start another thread. It is not returned as
    // an error, so the factories have no case of a handle without its worker.
    tm_platform::fatal("failed to spawn thread");
  }
}

// Reads (user_version, journal_mode) on a temporary connection.
struct PreCheck {
  std::int32_t version = 0;
  std::string journal_mode;
};

}  // namespace

Result<Response> Datastore::request(Command command) const { return request(std::move(command), {}); }

// Sends and blocks until the answer is there. The request lives in this stack frame, unlike the
// one in send_later, so the frame has to stay until wait_reply returns. Do not call this from a
// `_later` callback: with a single worker it would wait for the thread it runs on.
Result<Response> Datastore::request(Command command, const std::function<void()>& queued) const {
  Request r(std::move(command));
  const bool sent = sender_->channel->send(r, queued);
  if (!sent)
    return std::unexpected(DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
  // No answer here means that the worker took the request but ended before replying; an error the
  // worker did report comes back inside the answer.
  auto answer = sender_->channel->wait_reply(r);
  if (!answer)
    return std::unexpected(DatastoreError::internal(
        "Failed to receive response, datastore worker died while handling request: RecvError"));
  return std::move(*answer);
}

void Datastore::request_later(Command command, std::move_only_function<void(Result<Response>)> done,
                              const std::function<void()>& queued) const {
  send_later(sender_->channel, std::move(command), std::move(done), queued);
}

void Datastore::store_events_later(const std::string& bucket_id, std::vector<Event> events,
                                   std::move_only_function<void(Result<StoredEvents>)> done) const {
  // A list of up to kStoreChunk events goes as one command, and the size is tested first so that
  // short lists are not scanned here. A longer list is also sent whole if one event is not
  // storable: in chunks, the events ahead of it would have been stored by the time its own chunk
  // was judged.
  if (events.size() <= kStoreChunk || !std::ranges::all_of(events, is_storable)) {
    return request_later(Command::InsertEvents{bucket_id, std::move(events)},
                         [done = std::move(done)](Result<Response> answer) mutable {
                           auto r = expect<Response::EventList>(std::move(answer));
                           if (!r) return done(std::unexpected(std::move(r.error())));
                           // Gives the same result type as the chunked path, so the caller cannot
                           // tell which one was taken.
                           done(StoredEvents{std::move(r->events), std::move(r->replaced)});
                         });
  }
  auto job = std::make_shared<StoreJob>();
  job->channel = sender_->channel;
  job->bucket_id = bucket_id;
  job->events = std::move(events);
  job->done = std::move(done);
  store_next_chunk(std::move(job));
}

void Datastore::delete_events_later(const std::string& bucket_id, std::vector<std::int64_t> event_ids,
                                    std::move_only_function<void(Result<DeletedEvents>)> done) const {
  auto job = std::make_shared<DeleteJob>();
  job->channel = sender_->channel;
  job->bucket_id = bucket_id;
  // A repeat in a later chunk is found deleted there, so it counts once.
  job->ids = std::move(event_ids);
  job->done = std::move(done);
  delete_next_chunk(std::move(job));
}

void Datastore::create_bucket_later(Bucket bucket, bool existing_only,
                                    std::move_only_function<void(Result<void>)> done) const {
  request_later(Command::CreateBucket{std::move(bucket), existing_only}, empty_answer(std::move(done)));
}

void Datastore::delete_bucket_later(const std::string& bucket_id,
                                    std::move_only_function<void(Result<void>)> done) const {
  request_later(Command::DeleteBucket{bucket_id},
                [channel = sender_->channel, done = std::move(done)](Result<Response> answer) mutable {
                  auto r = expect_empty(std::move(answer));
                  // Read before `r` is moved into `done`.
                  const bool deleted = r.has_value();
                  done(std::move(r));
                  // Started after `done`, so the caller has its answer before the slower removal
                  // of the bucket's events begins. The lambda kept the channel for this and not
                  // the handle, which must not be dropped on this thread.
                  if (deleted) purge_next_chunk(std::move(channel));
                });
}

void Datastore::set_key_value_later(const std::string& key, std::string value,
                                    std::move_only_function<void(Result<void>)> done) const {
  request_later(Command::SetKeyValue{key, std::move(value)}, empty_answer(std::move(done)));
}

void Datastore::delete_key_value_later(const std::string& key,
                                       std::move_only_function<void(Result<void>)> done) const {
  request_later(Command::DeleteKeyValue{key}, empty_answer(std::move(done)));
}

// Returns at once; the chain then runs from one answer to the next.
void Datastore::purge_retired_buckets_later() const { purge_next_chunk(sender_->channel); }

// The pattern of the blocking calls that return data: build the command, wait in request(), check
// the reply kind with expect() and move the wanted field out.
Result<Bucket> Datastore::get_bucket(const std::string& bucket_id) const {
  auto r = expect<Response::Bucket>(request(Command::GetBucket{bucket_id}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->bucket);
}

Result<BucketMap> Datastore::get_buckets() const {
  auto answer = request(Command::GetBuckets{});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Does not go through expect(), so that the error for a wrong reply kind can include what was
  // received.
  if (auto* m = std::get_if<Response::BucketMap>(&answer->value)) return std::move(m->buckets);
  return std::unexpected(DatastoreError::internal("Invalid response: " + answer->diagnostic()));
}

// The staging file travels to the worker inside the command and comes back in the reply. After an
// error the caller does not get it back.
Result<ExportResult> Datastore::export_json(std::optional<std::string> bucket_id, tm_platform::StagingFile file) const {
  auto r = expect<Response::Export>(request(Command::Export{std::move(bucket_id), std::move(file)}));
  if (!r) return std::unexpected(std::move(r.error()));
  return ExportResult{std::move(r->file), std::move(r->bucket_name)};
}

Result<tm_platform::StagingFile> Datastore::export_csv(const std::string& bucket_id,
                                                       std::optional<tm_models::Instant> start,
                                                       std::optional<tm_models::Instant> end,
                                                       std::optional<std::uint64_t> limit,
                                                       tm_platform::StagingFile file) const {
  auto r = expect<Response::ExportCsv>(request(Command::ExportCsv{bucket_id, start, end, limit, std::move(file)}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->file);
}

Result<EventListResult> Datastore::list_events_json(const std::string& bucket_id,
                                                    std::optional<tm_models::Instant> start,
                                                    std::optional<tm_models::Instant> end,
                                                    std::optional<std::uint64_t> limit,
                                                    tm_platform::StagingFile file) const {
  auto r = expect<Response::EventListFile>(
      request(Command::ListEventsJson{bucket_id, start, end, limit, std::move(file)}));
  if (!r) return std::unexpected(std::move(r.error()));
  return EventListResult{std::move(r->file), r->size};
}

Result<void> Datastore::create_bucket(const Bucket& bucket) const {
  return expect_empty(request(Command::CreateBucket{bucket}));
}

Result<void> Datastore::delete_bucket(const std::string& bucket_id) const {
  auto r = expect_empty(request(Command::DeleteBucket{bucket_id}));
  // The bucket is deleted when this call returns, but its events may still be in the file: their
  // removal is only queued here, and only after a successful delete.
  if (r) purge_retired_buckets_later();
  return r;
}

// Sends a copy of all events as one command, however many there are; store_events_later is the
// call that splits. The reply's `replaced` part is dropped.
Result<std::vector<Event>> Datastore::insert_events(const std::string& bucket_id, const std::vector<Event>& events) const {
  auto r = expect<Response::EventList>(request(Command::InsertEvents{bucket_id, events}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

void Datastore::insert_events_later(const std::string& bucket_id, std::vector<Event> events,
                                    std::move_only_function<void(Result<std::vector<Event>>)> done,
                                    const std::function<void()>& queued) const {
  request_later(
      Command::InsertEvents{bucket_id, std::move(events)},
      [done = std::move(done)](Result<Response> answer) mutable {
        auto r = expect<Response::EventList>(std::move(answer));
        if (!r) return done(std::unexpected(std::move(r.error())));
        done(std::move(r->events));
      },
      queued);
}

Result<std::vector<std::optional<Event>>> Datastore::preview_privacy_filter(const std::string& bucket_id,
                                                                            const std::vector<Event>& events) const {
  auto r = expect<Response::FilteredEvents>(request(Command::FilterEvents{bucket_id, events}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<Event> Datastore::heartbeat(const std::string& bucket_id, Event heartbeat, double pulsetime) const {
  // `this->` is required because the parameter of the same name hides the method. The empty
  // function selects the overload that takes `queued`.
  return this->heartbeat(bucket_id, std::move(heartbeat), pulsetime, {});
}

Result<Event> Datastore::heartbeat(const std::string& bucket_id, Event heartbeat, double pulsetime,
                                   const std::function<void()>& queued) const {
  auto r = expect<Response::Event>(request(Command::Heartbeat{bucket_id, std::move(heartbeat), pulsetime}, queued));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->event);
}

void Datastore::heartbeat_later(const std::string& bucket_id, Event heartbeat, double pulsetime,
                                std::move_only_function<void(Result<Event>)> done,
                                const std::function<void()>& queued) const {
  request_later(
      Command::Heartbeat{bucket_id, std::move(heartbeat), pulsetime},
      [done = std::move(done)](Result<Response> answer) mutable {
        auto r = expect<Response::Event>(std::move(answer));
        if (!r) return done(std::unexpected(std::move(r.error())));
        done(std::move(r->event));
      },
      queued);
}

Result<Event> Datastore::get_event(const std::string& bucket_id, std::int64_t event_id) const {
  auto r = expect<Response::Event>(request(Command::GetEvent{bucket_id, event_id}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->event);
}

Result<std::vector<Event>> Datastore::get_events(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                                 std::optional<tm_models::Instant> end,
                                                 std::optional<std::uint64_t> limit) const {
  // The last flag is all that separates this call from get_events_unclipped, which passes true.
  auto r = expect<Response::EventList>(request(Command::GetEvents{bucket_id, start, end, limit, false}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<std::vector<Event>> Datastore::get_events_unclipped(const std::string& bucket_id,
                                                           std::optional<tm_models::Instant> start,
                                                           std::optional<tm_models::Instant> end,
                                                           std::optional<std::uint64_t> limit) const {
  auto r = expect<Response::EventList>(request(Command::GetEvents{bucket_id, start, end, limit, true}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->events);
}

Result<CompactEventBlocks> Datastore::get_events_compact(const std::string& bucket_id,
                                                                          std::optional<tm_models::Instant> start,
                                                                          std::optional<tm_models::Instant> end) const {
  // The sixth value asks for the compact form and thereby changes the reply kind. It has to agree
  // with the type given to expect(), or a good answer is reported as an invalid response. No limit
  // can be set in this form.
  auto r = expect<Response::CompactEventList>(
      request(Command::GetEvents{bucket_id, start, end, std::nullopt, false, true}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->blocks);
}

Result<std::int64_t> Datastore::get_event_count(const std::string& bucket_id, std::optional<tm_models::Instant> start,
                                                std::optional<tm_models::Instant> end) const {
  auto r = expect<Response::Count>(request(Command::GetEventCount{bucket_id, start, end}));
  if (!r) return std::unexpected(std::move(r.error()));
  return r->count;
}

// One command for all ids, with no count in return; delete_events_later is the chunked call that
// reports what it found.
Result<void> Datastore::delete_events_by_id(const std::string& bucket_id, std::vector<std::int64_t> event_ids) const {
  return expect_empty(request(Command::DeleteEventsById{bucket_id, std::move(event_ids)}));
}

Result<void> Datastore::force_commit() const { return expect_empty(request(Command::ForceCommit{})); }

Result<std::map<std::string, std::string>> Datastore::get_key_values(const std::string& pattern) const {
  auto r = expect<Response::KeyValues>(request(Command::GetKeyValues{pattern}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->values);
}

Result<std::string> Datastore::get_key_value(const std::string& key) const {
  auto r = expect<Response::KeyValue>(request(Command::GetKeyValue{key}));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->value);
}

Result<void> Datastore::set_key_value(const std::string& key, const std::string& value) const {
  return expect_empty(request(Command::SetKeyValue{key, value}));
}

Result<void> Datastore::delete_key_value(const std::string& key) const {
  return expect_empty(request(Command::DeleteKeyValue{key}));
}

Result<void> Datastore::reload_privacy_filters() const { return expect_empty(request(Command::ReloadPrivacyFilters{})); }

void Datastore::close() const {
  TM_INFO(kTarget, "Sending close request to database");
  // A worker that has served a close takes no further request, so each one
  // of a pool takes exactly one of these.
  for (unsigned i = 0; i < sender_->workers; ++i) {
    // Each close is answered before the next is sent. The first error ends the loop and is only
    // logged, since this method returns nothing.
    if (auto r = expect_empty(request(Command::Close{})); !r) {
      TM_WARN(kTarget, "Error closing database: {}", r.error().diagnostic());
      return;
    }
  }
}

unsigned reader_pool_size() {
  // May be 0 when the number of cores is not known; the clamp then gives one worker. A machine
  // with more cores than kMaxReaderWorkers gets that maximum.
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxReaderWorkers);
}

// ---- Factories: each starts a worker thread behind the new handle ----

Datastore Datastore::spawn_worker(DatastoreMethod method, std::string path, LegacyImportOptions options,
                                  std::shared_ptr<const Clock> clock) {
  // The handle is returned without waiting for the worker to open the database. If opening fails
  // on the thread, the caller learns of it from the first request, as a channel error.
  auto channel = std::make_shared<RequestChannel>();
  if (!clock) clock = steady_clock();
  // A private database has no other writer; a file only when the caller says so.
  std::shared_ptr<DurationBounds> durations;
  // In the other cases the pointer stays null and the worker runs without bounds, since another
  // writer could add an event longer than they know of. This test and the path copy below must
  // come before start_worker, which is given `options` and `path` by move.
  if (method == DatastoreMethod::Memory || (method == DatastoreMethod::File && options.sole_writer))
    durations = std::make_shared<DurationBounds>();
  std::optional<std::string> writer_path;
  // Kept for a file writer only, which is how open_readers tells that it can open readers beside
  // this handle.
  if (method == DatastoreMethod::File) writer_path = path;
  std::vector<std::thread> threads;
  threads.push_back(start_worker(method, std::move(path), std::move(options), channel, std::move(clock), durations));
  return Datastore(std::make_shared<SenderToken>(std::move(channel), std::move(threads)), std::move(durations),
                   std::move(writer_path));
}

Datastore Datastore::spawn_workers(DatastoreMethod method, std::string path, unsigned workers) {
  // With no worker, a blocking request would have nobody to answer it.
  workers = std::max(workers, 1u);
  auto channel = std::make_shared<RequestChannel>(workers);
  auto clock = steady_clock();
  std::vector<std::thread> threads;
  // All workers take requests from the one channel, so a request goes to whichever is free. They
  // get no import options and no duration bounds.
  for (unsigned i = 0; i < workers; ++i)
    threads.push_back(start_worker(method, path, LegacyImportOptions{}, channel, clock, nullptr));
  return Datastore(std::make_shared<SenderToken>(std::move(channel), std::move(threads)));
}

Datastore Datastore::open(std::string path, LegacyImportOptions options, std::shared_ptr<const Clock> clock) {
  return spawn_worker(DatastoreMethod::File, std::move(path), std::move(options), std::move(clock));
}

Datastore Datastore::open_with_import_flag(std::string path, bool legacy_import) {
  return open(std::move(path), LegacyImportOptions{std::nullopt, legacy_import, false});
}

Datastore Datastore::open_in_memory(std::shared_ptr<const Clock> clock) {
  return spawn_worker(DatastoreMethod::Memory, {}, {}, std::move(clock));
}

Result<Datastore> Datastore::open_reader(std::string path, unsigned workers) {
  // Opened from a path alone, the readers have no writer in this process to share duration bounds
  // with.
  return open_reader_with(std::move(path), workers, nullptr);
}

Result<Datastore> Datastore::open_readers(unsigned workers) const {
  if (!writer_path_) return std::unexpected(DatastoreError::internal("open_readers needs a writer on a file"));
  // The readers get the writer's own bounds object, not a copy, so they see each bound the writer
  // raises later. It is null if the writer keeps none.
  return open_reader_with(*writer_path_, workers, durations_);
}

Result<Datastore> Datastore::open_reader_with(std::string path, unsigned workers,
                                              std::shared_ptr<DurationBounds> durations) {
  // The file is checked here on a temporary connection so that the caller gets an error naming the
  // cause; a failure on a worker's thread would show only as a lost channel. The inner scope
  // closes that connection before the workers start.
  PreCheck pc;
  {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn)
      return std::unexpected(DatastoreError::internal(fmt::format("reader open failed for {}: {}", path, conn.error().text())));
    auto v = read_user_version(**conn);
    if (!v)
      return std::unexpected(DatastoreError::internal(fmt::format("user_version read failed for {}: {}", path, v.error().text())));
    auto mode = (*conn)->query_text("PRAGMA journal_mode");
    if (!mode)
      return std::unexpected(DatastoreError::internal(fmt::format("journal_mode read failed for {}: {}", path, mode.error().text())));
    pc = {*v, mode->value_or("")};
  }
  // In WAL mode readers and the writer do not block each other; in the rollback journal modes a
  // long read can hold up a commit.
  if (pc.journal_mode != "wal")
    return std::unexpected(
        DatastoreError::internal(fmt::format("Reader requires WAL mode, database is in journal_mode={}", pc.journal_mode)));
  // Exactly the current version is needed: a reader cannot migrate an older file, and a newer one
  // may be laid out differently. open_readonly_checked accepts a range instead.
  if (pc.version != kSchemaVersion)
    return std::unexpected(DatastoreError::old_db_version(fmt::format(
        "Reader expects a fully migrated database (version {}), found version {}", kSchemaVersion, pc.version)));
  workers = std::max(workers, 1u);
  auto channel = std::make_shared<RequestChannel>(workers);
  auto clock = steady_clock();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i)
    threads.push_back(start_worker(DatastoreMethod::Reader, path, LegacyImportOptions{}, channel, clock, durations));
  // Each thread already has its copy of the bounds, so the last reference can be moved into the
  // handle. No writer path is passed, so open_readers on this handle returns an error.
  return Datastore(std::make_shared<SenderToken>(std::move(channel), std::move(threads)), std::move(durations));
}

Result<Datastore> Datastore::open_readonly_checked(std::string path) {
  std::int32_t version = 0;
  {
    auto conn = readonly_uri(path);
    if (conn) {
      // Done before the first query, so that nothing in the foreign file's schema is used on a
      // connection without the restrictions. A failure takes the place of the connection, which
      // closes it and lets both kinds of failure share the message below.
      if (auto hardened = harden_foreign_connection(**conn); !hardened) conn = std::unexpected(hardened.error());
    }
    if (!conn)
      return std::unexpected(DatastoreError::internal(fmt::format("read-only open failed for {}: {}", path, conn.error().text())));
    auto v = read_user_version(**conn);
    if (!v)
      return std::unexpected(DatastoreError::internal(fmt::format("user_version read failed for {}: {}", path, v.error().text())));
    // SQLite reports 0 for a file whose user_version was never set, so only then is the version
    // worked out from the schema. A stored 3 is taken as 3.
    version = *v == 0 ? detect_schema_version(**conn) : *v;
    // Both limits are themselves accepted.
    if (version < kMinReadableVersion || version > kMaxReadableVersion)
      return std::unexpected(DatastoreError::old_db_version(fmt::format(
          "Tried to open a database with an incompatible database version! Database has version {} while the "
          "supported versions are {}..={}",
          version, kMinReadableVersion, kMaxReadableVersion)));
    // The tables the worker reads must compile on the hardened connection,
    // so a schema calling what it may not fails here with its own message
    // rather than as a worker that died on opening.
    for (const char* table : {"buckets", "events", "key_value"}) {
      // `SELECT *` makes SQLite resolve every column, while LIMIT 0 keeps it from reading rows, so
      // the check costs the same for a table of any size. A missing table fails here too.
      auto r = (*conn)->query_i64(fmt::format("SELECT count(*) FROM (SELECT * FROM {} LIMIT 0)", table));
      if (!r)
        return std::unexpected(
            DatastoreError::internal(fmt::format("schema check failed for {}: {}", path, r.error().text())));
    }
  }
  // The checking connection is closed by now; the worker opens the file again on its own thread.
  return spawn_worker(DatastoreMethod::ReadOnlyImmutable, std::move(path), {});
}

}  // namespace tm_datastore
