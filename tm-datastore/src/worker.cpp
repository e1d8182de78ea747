// The datastore worker: one thread per handle owning the connection, the
// store instance and the caches, serving requests one at a time.
#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "channel.hpp"
#include "tm_datastore/datastore.hpp"
#include "export.hpp"
#include "instance.hpp"
#include "key_value.hpp"
#include "privacy.hpp"
#include "schema.hpp"
#include "worker.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Event;

namespace {

constexpr const char* kTarget = "tm_datastore::worker";
constexpr const char* kPrivacyKey = "settings.privacy_filters";
constexpr const char* kRecoveryKey = "windows_python_recovery";
constexpr std::int64_t kCommitAfterNanos = 15'000'000'000;
constexpr std::uint64_t kCommitAfterEvents = 100;

class SteadyClock final : public Clock {
 public:
  std::int64_t now_nanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// A failure that ends the worker before it serves anything: logged in the
// form of a thread's fatal error, without stopping the process.
void report_fatal(const std::string& message) {
  TM_ERROR("panic", "{}", tm_platform::panic_line(message, __FILE__, __LINE__));
}

class DatastoreWorker {
 public:
  DatastoreWorker(std::shared_ptr<RequestChannel> requests, LegacyImportOptions options,
                  std::shared_ptr<const Clock> clock)
      : requests_(std::move(requests)), legacy_import_options_(std::move(options)), clock_(std::move(clock)) {}

  void run(DatastoreMethod method, const std::string& path);

 private:
  bool open_and_set_up(DatastoreMethod method, const std::string& path);
  // Replaces the rules by the stored setting; a setting that cannot be read
  // or parsed keeps the rules in force (logged at error level at start).
  void load_privacy_filters(bool at_start = false);
  // Runs the legacy import in one IMMEDIATE transaction and rebuilds the
  // store instance; false when the worker must end.
  bool legacy_import_step(bool recovery_pending);
  std::vector<std::optional<Event>> filter(const std::string& bucket_id, std::vector<Event> events);
  Result<Response> dispatch(Command& command);
  Result<void> stopwatch_test(const std::string& bucket_id);
  Result<void> after_settings_write(const std::string& key);
  void refresh_reader_buckets(const Command& command);
  void checkpoint_on_close();
  bool writable() const { return method_ == DatastoreMethod::Memory || method_ == DatastoreMethod::File; }

  std::shared_ptr<RequestChannel> requests_;
  std::vector<PrivacyFilterRule> privacy_filters_;
  LegacyImportOptions legacy_import_options_;
  LastEventCache last_event_cache_;
  std::uint64_t uncommitted_events_ = 0;
  bool quit_ = false;
  bool commit_ = false;
  bool is_reader_ = false;
  std::shared_ptr<const Clock> clock_;

  DatastoreMethod method_ = DatastoreMethod::Memory;
  std::unique_ptr<Connection> conn_;
  std::optional<DatastoreInstance> instance_;
  bool reload_buckets_ = false;  // after a failed commit
};

bool DatastoreWorker::open_and_set_up(DatastoreMethod method, const std::string& path) {
  static const char* const kOpenFailure[] = {"Failed to create in-memory datastore", "Failed to create datastore",
                                             "Failed to open datastore read-only", "Failed to open datastore reader"};
  SqlResult<std::unique_ptr<Connection>> conn = std::unexpected(SqliteError{});
  switch (method) {
    case DatastoreMethod::Memory:
      conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                              SQLITE_OPEN_NOMUTEX);
      break;
    case DatastoreMethod::File:
      conn = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                    SQLITE_OPEN_NOMUTEX);
      break;
    case DatastoreMethod::ReadOnlyImmutable: conn = readonly_uri(path); break;
    case DatastoreMethod::Reader: conn = Connection::open(path, SQLITE_OPEN_READONLY); break;
  }
  if (!conn) {
    report_fatal(fmt::format("{}: {}", kOpenFailure[static_cast<int>(method)], conn.error().diagnostic()));
    return false;
  }
  conn_ = std::move(*conn);
  if (auto r = conn_->busy_timeout(5000); !r) {
    report_fatal("Failed to set busy timeout: " + r.error().diagnostic());
    return false;
  }
  if (writable()) {
    auto mode = conn_->query_text("PRAGMA journal_mode=WAL");
    if (!mode) {
      report_fatal("Failed to query journal_mode: " + mode.error().diagnostic());
      return false;
    }
    if (method == DatastoreMethod::File && mode->value_or("") != "wal")
      TM_WARN(kTarget, "Failed to enable WAL (journal_mode={}), continuing without it", mode->value_or(""));
    if (auto r = conn_->execute_batch("PRAGMA synchronous=FULL"); !r) {
      report_fatal("Failed to set synchronous=FULL: " + r.error().diagnostic());
      return false;
    }
  }
  if (method == DatastoreMethod::File) {
    try {
      std::thread(quick_check_thread, path).detach();
    } catch (const std::system_error& e) {
      TM_WARN(kTarget, "Could not start database integrity check thread: {}", e.what());
    }
  }
  auto inst = DatastoreInstance::migrate(*conn_, writable());
  if (!inst) {
    report_fatal(inst.error().diagnostic());
    return false;
  }
  instance_.emplace(std::move(*inst));
  load_privacy_filters(true);
  bool recovery_pending = false;
  if (writable()) {
    auto mark = get_value(*conn_, kRecoveryKey);
    recovery_pending = mark && *mark == "pending";
  }
  if (legacy_import_options_.import) return legacy_import_step(recovery_pending);
  return true;
}

bool DatastoreWorker::legacy_import_step(bool recovery_pending) {
  if (auto r = conn_->execute_batch("BEGIN IMMEDIATE"); !r) {
    report_fatal("Unable to start immediate transaction on SQLite database! " + r.error().text());
    return false;
  }
  auto rollback = [&] {
    if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  };
  auto outcome = instance_->ensure_legacy_import(*conn_, legacy_import_options_.legacy_dbpath,
                                                 legacy_import_options_.force || recovery_pending);
  if (outcome == DatastoreInstance::LegacyImportOutcome::Failed) {
    TM_ERROR(kTarget, "Failed to do legacy import (rolling back): {}", "()");
    rollback();
  } else if (auto marked = recovery_pending ? insert_value(*conn_, kRecoveryKey, "done") : Result<void>{}; !marked) {
    TM_ERROR(kTarget, "Failed to mark windows_python_recovery done (rolling back legacy import): {}",
             marked.error().diagnostic());
    rollback();
  } else {
    auto committed = conn_->execute_batch("COMMIT");
    rollback();
    if (!committed) TM_ERROR(kTarget, "Failed to commit legacy import transaction: {}", committed.error().text());
  }
  // The bucket map must show what the import added, or lost by a rollback.
  auto inst = DatastoreInstance::migrate(*conn_, false);
  if (!inst) {
    report_fatal(inst.error().diagnostic());
    return false;
  }
  instance_.emplace(std::move(*inst));
  return true;
}

void DatastoreWorker::load_privacy_filters(bool at_start) {
  auto stored = get_value(*conn_, kPrivacyKey);
  if (!stored) {
    if (stored.error().kind == DatastoreError::Kind::NoSuchKey) {
      privacy_filters_.clear();
      return;
    }
    // At start the list in force is empty, so a setting that cannot be
    // used means events are stored unfiltered: say so loudly.
    if (at_start)
      TM_ERROR(kTarget, "Failed to load privacy_filters setting: {}; privacy filtering is off", stored.error().diagnostic());
    else
      TM_WARN(kTarget, "Failed to load privacy_filters setting: {}", stored.error().diagnostic());
    return;
  }
  auto rules = parse_privacy_filter_rules(*stored);
  if (!rules) {
    if (at_start)
      TM_ERROR(kTarget, "Failed to parse privacy_filters setting: {}; privacy filtering is off", rules.error());
    else
      TM_WARN(kTarget, "Failed to parse privacy_filters setting: {}", rules.error());
    return;
  }
  privacy_filters_ = std::move(*rules);
}

std::vector<std::optional<Event>> DatastoreWorker::filter(const std::string& bucket_id, std::vector<Event> events) {
  std::vector<std::optional<Event>> out;
  out.reserve(events.size());
  for (auto& e : events) {
    if (privacy_filters_.empty())
      out.emplace_back(std::move(e));
    else
      out.push_back(apply_privacy_filters(privacy_filters_, bucket_id, std::move(e)));
  }
  return out;
}

Result<void> DatastoreWorker::stopwatch_test(const std::string& bucket_id) {
  const auto& buckets = instance_->buckets();
  auto it = buckets.find(bucket_id);
  if (it == buckets.end()) return std::unexpected(DatastoreError::no_such_bucket(bucket_id));
  if (it->second._type == "general.stopwatch") commit_ = true;
  return {};
}

Result<void> DatastoreWorker::after_settings_write(const std::string& key) {
  if (key == kPrivacyKey) load_privacy_filters();
  return {};
}

void DatastoreWorker::refresh_reader_buckets(const Command& command) {
  const auto& v = command.value;
  bool reads = std::holds_alternative<Command::GetBucket>(v) || std::holds_alternative<Command::GetBuckets>(v) ||
               std::holds_alternative<Command::GetEvent>(v) || std::holds_alternative<Command::GetEvents>(v) ||
               std::holds_alternative<Command::GetEventCount>(v);
  if (!reads) return;
  auto sig = query_bucket_signature(*conn_);
  if (sig && *sig == instance_->stored_signature()) return;
  if (auto r = instance_->get_stored_buckets(*conn_); !r)
    TM_WARN(kTarget, "Reader failed to reload bucket list: {}", r.error().diagnostic());
}

Result<Response> DatastoreWorker::dispatch(Command& command) {
  Connection& conn = *conn_;
  DatastoreInstance& inst = *instance_;
  return std::visit(
      [&](auto& c) -> Result<Response> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Export>) {
          tm_platform::BufferedWriter w(c.file.fd());
          if (auto r = write_export_json(inst, conn, c.bucket_id, w); !r) return std::unexpected(r.error());
          if (auto ec = w.flush()) return std::unexpected(DatastoreError::internal("Failed to flush export: " + ec.message()));
          std::optional<std::string> name = c.bucket_id;
          if (!name && inst.buckets().size() == 1) name = inst.buckets().begin()->first;
          return Response::Export{std::move(c.file), std::move(name)};
        } else if constexpr (std::is_same_v<T, Command::ExportCsv>) {
          tm_platform::BufferedWriter w(c.file.fd());
          if (auto r = write_export_csv(inst, conn, c.bucket_id, c.start, c.end, c.limit, w); !r)
            return std::unexpected(r.error());
          if (auto ec = w.flush())
            return std::unexpected(DatastoreError::internal("Failed to flush CSV export: " + ec.message()));
          return Response::ExportCsv{std::move(c.file)};
        } else if constexpr (std::is_same_v<T, Command::CreateBucket>) {
          tm_models::Bucket bucket = std::move(c.bucket);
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
          commit_ = true;
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::DeleteBucket>) {
          last_event_cache_.erase(c.bucket_id);
          if (auto r = inst.delete_bucket(conn, c.bucket_id); !r) return std::unexpected(r.error());
          commit_ = true;
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::GetBucket>) {
          auto b = inst.get_bucket(c.bucket_id);
          if (!b) return std::unexpected(b.error());
          return Response::Bucket{std::move(*b)};
        } else if constexpr (std::is_same_v<T, Command::GetBuckets>) {
          return Response::BucketMap{inst.buckets()};
        } else if constexpr (std::is_same_v<T, Command::InsertEvents>) {
          auto kept = filter(c.bucket_id, std::move(c.events));
          std::vector<Event> events;
          for (auto& e : kept)
            if (e) events.push_back(std::move(*e));
          if (events.empty()) return Response::EventList{};
          // Unknown before writing: a failure part-way must not leave a stale
          // cached last event behind the rows that did get written.
          bool known_bucket = inst.buckets().contains(c.bucket_id);
          if (known_bucket) last_event_cache_.insert_or_assign(c.bucket_id, std::nullopt);
          DatastoreInstance::InsertEffects fx;
          auto stored = inst.insert_events(conn, c.bucket_id, std::move(events), &fx);
          uncommitted_events_ += fx.written;
          for (const auto& other : fx.moved_from) last_event_cache_.erase(other);
          if (!stored) return std::unexpected(stored.error());
          if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
          return Response::EventList{std::move(*stored)};
        } else if constexpr (std::is_same_v<T, Command::FilterEvents>) {
          return Response::FilteredEvents{filter(c.bucket_id, std::move(c.events))};
        } else if constexpr (std::is_same_v<T, Command::Heartbeat>) {
          Event heartbeat = std::move(c.heartbeat);
          if (!privacy_filters_.empty()) {
            // A dropped heartbeat is answered as received, so keep a copy.
            Event received = heartbeat;
            std::vector<Event> one;
            one.push_back(std::move(heartbeat));
            auto kept = filter(c.bucket_id, std::move(one));
            if (!kept.front()) {
              auto it = last_event_cache_.find(c.bucket_id);
              if (it != last_event_cache_.end() && it->second) return Response::Event{*it->second};
              return Response::Event{std::move(received)};
            }
            heartbeat = std::move(*kept.front());
          }
          DatastoreInstance::InsertEffects fx;
          auto result = inst.heartbeat(conn, c.bucket_id, std::move(heartbeat), c.pulsetime, last_event_cache_, &fx);
          for (const auto& other : fx.moved_from) last_event_cache_.erase(other);
          if (!result) {
            uncommitted_events_ += fx.written;
            return std::unexpected(result.error());
          }
          uncommitted_events_ += 1;
          if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
          return Response::Event{std::move(*result)};
        } else if constexpr (std::is_same_v<T, Command::GetEvent>) {
          auto e = inst.get_event(conn, c.bucket_id, c.event_id);
          if (!e) return std::unexpected(e.error());
          return Response::Event{std::move(*e)};
        } else if constexpr (std::is_same_v<T, Command::GetEvents>) {
          auto l = inst.get_events(conn, c.bucket_id, c.start, c.end, c.limit,
                                   c.raw ? EventReadMode::Raw : EventReadMode::Clipped);
          if (!l) return std::unexpected(l.error());
          return Response::EventList{std::move(*l)};
        } else if constexpr (std::is_same_v<T, Command::GetEventCount>) {
          auto n = inst.get_event_count(conn, c.bucket_id, c.start, c.end);
          if (!n) return std::unexpected(n.error());
          return Response::Count{*n};
        } else if constexpr (std::is_same_v<T, Command::DeleteEventsById>) {
          last_event_cache_.erase(c.bucket_id);
          if (auto r = inst.delete_events_by_id(conn, c.bucket_id, c.event_ids); !r) return std::unexpected(r.error());
          if (auto r = stopwatch_test(c.bucket_id); !r) return std::unexpected(r.error());
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::ForceCommit>) {
          commit_ = true;
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::GetKeyValues>) {
          auto m = get_key_values(conn, c.pattern);
          if (!m) return std::unexpected(m.error());
          return Response::KeyValues{std::move(*m)};
        } else if constexpr (std::is_same_v<T, Command::GetKeyValue>) {
          auto v = get_value(conn, c.key);
          if (!v) return std::unexpected(v.error());
          return Response::KeyValue{std::move(*v)};
        } else if constexpr (std::is_same_v<T, Command::SetKeyValue> ||
                             std::is_same_v<T, Command::SetKeyValueCommit>) {
          if (auto r = insert_value(conn, c.key, c.value); !r) return std::unexpected(r.error());
          (void)after_settings_write(c.key);
          if constexpr (std::is_same_v<T, Command::SetKeyValueCommit>) commit_ = true;
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::SetKeyValueMember>) {
          tm_models::Json object = tm_models::Json::object();
          auto current = get_value(conn, c.key);
          if (current) {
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
        } else if constexpr (std::is_same_v<T, Command::DeleteKeyValue>) {
          if (auto r = delete_key_value(conn, c.key); !r) return std::unexpected(r.error());
          (void)after_settings_write(c.key);
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::ReloadPrivacyFilters>) {
          load_privacy_filters();
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::ReloadBuckets>) {
          if (auto r = inst.get_stored_buckets(conn); !r) return std::unexpected(r.error());
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::RenameBucket>) {
          last_event_cache_.erase(c.old_id);
          last_event_cache_.erase(c.new_id);
          if (auto r = inst.rename_bucket(conn, c.old_id, c.new_id); !r) return std::unexpected(r.error());
          commit_ = true;
          return Response::Empty{};
        } else if constexpr (std::is_same_v<T, Command::MigrateHostname>) {
          auto n = inst.migrate_hostname(conn, c.hostname);
          if (!n) return std::unexpected(n.error());
          if (*n != 0) commit_ = true;
          return Response::Count{*n};
        } else if constexpr (std::is_same_v<T, Command::MigrateLegacyBucketNames>) {
          last_event_cache_.clear();
          auto n = inst.migrate_legacy_bucket_names(conn);
          if (!n) return std::unexpected(n.error());
          if (*n != 0) commit_ = true;
          return Response::Count{*n};
        } else {
          static_assert(std::is_same_v<T, Command::Close>);
          quit_ = true;
          return Response::Empty{};
        }
      },
      command.value);
}

void DatastoreWorker::checkpoint_on_close() {
  auto s = conn_->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  SqlResult<bool> row = s ? s->step() : SqlResult<bool>(std::unexpected(s.error()));
  if (!row) {
    TM_WARN(kTarget, "WAL checkpoint on close failed: {}", row.error().text());
    return;
  }
  auto busy = s->column_i64(0), log = s->column_i64(1), done = s->column_i64(2);
  if (!*row || !busy || !log || !done) {
    TM_WARN(kTarget, "WAL checkpoint on close failed: {}", "unexpected result row");
    return;
  }
  if (*busy != 0)
    TM_WARN(kTarget, "WAL checkpoint on close incomplete (busy={}, log={}, checkpointed={})", *busy, *log, *done);
  else
    TM_DEBUG(kTarget, "Checkpointed WAL on close");
}

void DatastoreWorker::run(DatastoreMethod method, const std::string& path) {
  method_ = method;
  is_reader_ = method == DatastoreMethod::Reader;
  if (!open_and_set_up(method, path)) return;
  const char* begin = writable() ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";

  // The start of the next transaction is read before the reply that ends
  // the previous one, so a caller acting on that reply cannot race it.
  std::optional<std::int64_t> next_start;
  for (;;) {
    std::int64_t started = next_start.value_or(clock_->now_nanos());
    next_start.reset();
    if (auto r = conn_->execute_batch(begin); !r) {
      TM_ERROR(kTarget, "Unable to start transaction! {}", r.error().diagnostic());
      clock_->sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (reload_buckets_) {
      // The failed commit lost this worker's bucket changes; the file is the truth.
      reload_buckets_ = false;
      if (auto r = instance_->get_stored_buckets(*conn_); !r)
        TM_WARN(kTarget, "Failed to reload buckets after a failed commit: {}", r.error().diagnostic());
    }
    std::vector<PrivacyFilterRule> snapshot = privacy_filters_;
    uncommitted_events_ = 0;
    commit_ = false;
    std::optional<std::pair<ReplySender, Result<Response>>> held;

    for (;;) {
      Request* request = requests_->receive();
      if (!request) {
        TM_ERROR(kTarget, "DB worker quitting, error: {}", "RecvError");
        quit_ = true;
        break;
      }
      ReplySender reply(request);
      if (is_reader_) refresh_reader_buckets(request->command);
      Result<Response> answer = dispatch(request->command);
      if (commit_ || quit_) {
        held.emplace(std::move(reply), std::move(answer));
        break;
      }
      // Decided before the reply goes out, for the same reason.
      bool due = is_reader_ || clock_->now_nanos() - started > kCommitAfterNanos ||
                 uncommitted_events_ > kCommitAfterEvents;
      reply.send(std::move(answer));
      if (due) break;
    }

    TM_DEBUG(kTarget, "Committing DB! Force commit {}, {} uncommitted events", commit_, uncommitted_events_);
    auto committed = conn_->execute_batch("COMMIT");
    if (conn_->in_transaction()) {
      if (!conn_->execute_batch("COMMIT")) (void)conn_->execute_batch("ROLLBACK");
    }
    if (committed) {
      if (quit_ && writable()) checkpoint_on_close();
      next_start = clock_->now_nanos();
      if (held) held->first.send(std::move(held->second));
    } else {
      TM_ERROR(kTarget, "Failed to commit datastore transaction ({} events lost): {}", uncommitted_events_,
               committed.error().text());
      privacy_filters_ = std::move(snapshot);
      // Rows of the lost transaction may be what the caches describe.
      last_event_cache_.clear();
      reload_buckets_ = true;
      if (held)
        held->first.send(std::unexpected(
            DatastoreError::internal("Failed to commit datastore transaction: " + committed.error().text())));
    }
    held.reset();
    if (quit_) {
      instance_.reset();
      conn_.reset();
      // Logged once the file is closed, so whoever waits for this line may open it at once.
      TM_INFO(kTarget, "DB Worker thread finished");
      return;
    }
  }
}

void worker_main(DatastoreMethod method, std::string path, LegacyImportOptions options,
                 std::shared_ptr<RequestChannel> channel, std::shared_ptr<const Clock> clock) {
  {
    DatastoreWorker worker(channel, std::move(options), std::move(clock));
    worker.run(method, path);
  }
  channel->close_receiver();
}

// Reads (user_version, journal_mode) on a temporary connection.
struct PreCheck {
  std::int32_t version = 0;
  std::string journal_mode;
};

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

std::string readonly_uri_text(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '%')
      escaped += "%25";
    else
      escaped += c;
  }
  std::string step;
  for (char c : escaped) step += c == '?' ? std::string("%3F") : std::string(1, c);
  escaped.clear();
  for (char c : step) escaped += c == '#' ? std::string("%23") : std::string(1, c);
  std::string slashed = escaped;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  if (slashed.size() > 1 && slashed[1] == ':') return "file:///" + slashed + "?mode=ro&immutable=1";
  if (slashed.starts_with("//")) return "file://" + slashed + "?mode=ro&immutable=1";
  return "file:" + escaped + "?mode=ro&immutable=1";
}

SqlResult<std::unique_ptr<Connection>> readonly_uri(std::string_view path) {
  return Connection::open_uri(readonly_uri_text(path), SQLITE_OPEN_READONLY);
}

Datastore Datastore::spawn_worker(DatastoreMethod method, std::string path, LegacyImportOptions options,
                                  std::shared_ptr<const Clock> clock) {
  auto channel = std::make_shared<RequestChannel>();
  if (!clock) clock = steady_clock();
  try {
    std::thread(worker_main, method, std::move(path), std::move(options), channel, std::move(clock)).detach();
  } catch (const std::system_error&) {
    tm_platform::fatal("failed to spawn thread");
  }
  return Datastore(std::make_shared<SenderToken>(std::move(channel)));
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

Result<Datastore> Datastore::open_reader(std::string path) {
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
  if (pc.journal_mode != "wal")
    return std::unexpected(
        DatastoreError::internal(fmt::format("Reader requires WAL mode, database is in journal_mode={}", pc.journal_mode)));
  if (pc.version != kSchemaVersion)
    return std::unexpected(DatastoreError::old_db_version(fmt::format(
        "Reader expects a fully migrated database (version {}), found version {}", kSchemaVersion, pc.version)));
  return spawn_worker(DatastoreMethod::Reader, std::move(path), {});
}

Result<Datastore> Datastore::open_readonly_checked(std::string path) {
  std::int32_t version = 0;
  {
    auto conn = readonly_uri(path);
    if (!conn)
      return std::unexpected(DatastoreError::internal(fmt::format("read-only open failed for {}: {}", path, conn.error().text())));
    auto v = read_user_version(**conn);
    if (!v)
      return std::unexpected(DatastoreError::internal(fmt::format("user_version read failed for {}: {}", path, v.error().text())));
    version = *v == 0 ? detect_schema_version(**conn) : *v;
  }
  if (version < kMinReadableVersion || version > kMaxReadableVersion)
    return std::unexpected(DatastoreError::old_db_version(fmt::format(
        "Tried to open a database with an incompatible database version! Database has version {} while the "
        "supported versions are {}..={}",
        version, kMinReadableVersion, kMaxReadableVersion)));
  return spawn_worker(DatastoreMethod::ReadOnlyImmutable, std::move(path), {});
}

}  // namespace tm_datastore
