// The datastore worker's life: opening and setting up the connection, the
// legacy import, the privacy rules, and the loop of transactions that serves
// requests (the handlers are in worker_handlers.cpp).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "channel.hpp"
#include "datastore_worker.hpp"
#include "tm_datastore/datastore.hpp"
#include "instance.hpp"
#include "key_value.hpp"
#include "privacy.hpp"
#include "schema.hpp"
#include "tm_datastore/recovery.hpp"
#include "worker.hpp"
#include "tm_platform/fatal.hpp"
#include "tm_platform/file_identity.hpp"
#include "tm_platform/free_space.hpp"
#include "tm_platform/log.hpp"

namespace tm_datastore {

using tm_models::Event;

namespace {

constexpr const char* kTarget = "tm_datastore::worker";
constexpr const char* kPrivacyKey = "settings.privacy_filters";
constexpr const char* kRecoveryKey = "windows_python_recovery";
constexpr std::int64_t kCommitAfterNanos = 15'000'000'000;
constexpr std::uint64_t kCommitAfterEvents = 100;
// Below this much free room on the database's file system (or several times
// what the open batch adds, when that is more) every write is committed
// before it is answered: a batch that cannot be committed would lose writes
// already acknowledged.
constexpr std::uint64_t kFreeSpaceFloor = 64ull << 20;
constexpr std::uint64_t kReserveBatchFactor = 8;
// What a row costs beside its data text: the columns, the index entries and
// the pages they touch.
constexpr std::uint64_t kRowOverheadBytes = 256;
constexpr std::int64_t kSpaceCheckEveryNanos = 100'000'000;

// Requests that change what is stored. Reads, exports, reloads, a forced
// commit and the close are not among them.
bool is_write(const Command& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        return std::is_same_v<T, Command::CreateBucket> || std::is_same_v<T, Command::DeleteBucket> ||
               std::is_same_v<T, Command::InsertEvents> || std::is_same_v<T, Command::Heartbeat> ||
               std::is_same_v<T, Command::DeleteEventsById> || std::is_same_v<T, Command::DeleteFoundEvents> ||
               std::is_same_v<T, Command::PurgeRetiredBuckets> || std::is_same_v<T, Command::SetKeyValue> ||
               std::is_same_v<T, Command::SetKeyValueCommit> || std::is_same_v<T, Command::SetKeyValueMember> ||
               std::is_same_v<T, Command::DeleteKeyValue> || std::is_same_v<T, Command::RenameBucket> ||
               std::is_same_v<T, Command::MigrateHostname> || std::is_same_v<T, Command::MigrateLegacyBucketNames>;
      },
      command.value);
}

// A failure that ends the worker before it serves anything: logged in the
// form of a thread's fatal error, without stopping the process.
void report_fatal(const std::string& message) {
  TM_ERROR("panic", "{}", tm_platform::panic_line(message, __FILE__, __LINE__));
}

}  // namespace

// Two views: SQLite's, from the file it holds open, and the device and
// inode the path named when it was opened.
bool DatastoreWorker::file_still_at_path() const {
  if (!opened_file_) return true;
  if (conn_->file_has_moved()) return false;
  auto now = tm_platform::file_identity(path_, true);
  return now && *now == *opened_file_;
}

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
    // Each reader worker owns its connection, as the writer does.
    case DatastoreMethod::Reader: conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX); break;
  }
  if (!conn) {
    report_fatal(fmt::format("{}: {}", kOpenFailure[static_cast<int>(method)], conn.error().diagnostic()));
    return false;
  }
  conn_ = std::move(*conn);
  // Another device's file: its schema may call nothing with side effects.
  if (method == DatastoreMethod::ReadOnlyImmutable) {
    if (auto r = harden_foreign_connection(*conn_); !r) {
      report_fatal(fmt::format("{}: {}", kOpenFailure[static_cast<int>(method)], r.error().diagnostic()));
      return false;
    }
  }
  if (method == DatastoreMethod::File) {
    path_ = path;
    if (auto id = tm_platform::file_identity(path, true)) opened_file_ = *id;
  }
  if (auto r = conn_->busy_timeout(static_cast<int>(legacy_import_options_.busy_timeout.count())); !r) {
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
      quick_check_.emplace(path);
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
  instance_->use_duration_bounds(durations_);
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
  std::string failure;
  auto outcome = instance_->ensure_legacy_import(*conn_, legacy_import_options_.legacy_dbpath,
                                                 legacy_import_options_.force || recovery_pending, failure);
  if (outcome == DatastoreInstance::LegacyImportOutcome::Failed) {
    TM_ERROR(kTarget, "Failed to do legacy import (rolling back): {}", failure);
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
  instance_->use_duration_bounds(durations_);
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

void DatastoreWorker::count_written(const DatastoreInstance::InsertEffects& fx) {
  uncommitted_events_ += fx.written;
  uncommitted_bytes_ += fx.data_bytes + fx.written * kRowOverheadBytes;
}

bool DatastoreWorker::room_for_batch(bool fresh) {
  if (method_ != DatastoreMethod::File) return true;
  const std::int64_t now = clock_->now_nanos();
  if (!fresh && space_checked_at_ && now - *space_checked_at_ < kSpaceCheckEveryNanos) return !space_low_;
  space_checked_at_ = now;
  auto free = tm_platform::free_bytes(path_);
  if (!free) {
    space_low_ = false;
    return true;
  }
  const std::uint64_t reserve = std::max(kFreeSpaceFloor, kReserveBatchFactor * uncommitted_bytes_);
  bool low = *free < reserve;
  if (low && !space_low_)
    TM_WARN(kTarget, "Only {} bytes free for the database; every write is committed before it is answered",
            *free);
  space_low_ = low;
  return !low;
}

Result<void> DatastoreWorker::after_settings_write(const std::string& key) {
  if (key == kPrivacyKey) load_privacy_filters();
  return {};
}

void DatastoreWorker::refresh_reader_buckets(const Command& command) {
  const auto& v = command.value;
  bool reads = std::holds_alternative<Command::GetBucket>(v) || std::holds_alternative<Command::GetBuckets>(v) ||
               std::holds_alternative<Command::GetEvent>(v) || std::holds_alternative<Command::GetEvents>(v) ||
               std::holds_alternative<Command::GetEventCount>(v) || std::holds_alternative<Command::Export>(v) ||
               std::holds_alternative<Command::ExportCsv>(v) || std::holds_alternative<Command::ListEventsJson>(v);
  if (!reads) return;
  auto sig = query_bucket_signature(*conn_);
  if (sig && *sig == instance_->stored_signature()) return;
  if (auto r = instance_->get_stored_buckets(*conn_); !r)
    TM_WARN(kTarget, "Reader failed to reload bucket list: {}", r.error().diagnostic());
}

Result<Response> DatastoreWorker::dispatch(Command& command) {
  return std::visit([&](auto& c) { return handle(c); }, command.value);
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

SqlResult<void> DatastoreWorker::end_transaction() {
  if (!conn_->in_transaction()) {
    // Rolled back by SQLite itself: a reader loses nothing, a writer its batch.
    if (!writable()) return {};
    return std::unexpected(conn_->take_rollback_cause().value_or(
        SqliteError{SQLITE_ABORT, SQLITE_ABORT_ROLLBACK, "the transaction was rolled back"}));
  }
  auto committed = conn_->execute_batch("COMMIT");
  // A COMMIT that finds another connection's lock (or a deferred constraint
  // broken) leaves the transaction open: one more try, whose result counts.
  if (!committed && conn_->in_transaction()) {
    committed = conn_->execute_batch("COMMIT");
    if (!committed && conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
  }
  return committed;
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
    (void)conn_->take_rollback_cause();  // a cause left from an earlier transaction is not this one's
    if (reload_buckets_) {
      // The failed commit lost this worker's bucket changes; the file is the truth.
      reload_buckets_ = false;
      if (auto r = instance_->get_stored_buckets(*conn_); !r)
        TM_WARN(kTarget, "Failed to reload buckets after a failed commit: {}", r.error().diagnostic());
    }
    std::vector<PrivacyFilterRule> snapshot = privacy_filters_;
    uncommitted_events_ = 0;
    uncommitted_bytes_ = 0;
    commit_ = false;
    std::optional<std::pair<ReplySender, Result<Response>>> held;
    bool held_write = false;
    bool served = false;

    for (;;) {
      Request* request = nullptr;
      if (served && !is_reader_) {
        // Once the transaction holds something, the worker wakes itself at
        // the first instant past its 15 s, so idle writes get committed too.
        std::int64_t left = started + kCommitAfterNanos + 1 - clock_->now_nanos();
        if (left <= 0) break;
        bool timed_out = false;
        request = requests_->receive(std::chrono::nanoseconds(clock_->real_wait_nanos(left)), &timed_out);
        if (timed_out) continue;
      } else {
        request = requests_->receive();
      }
      if (!request) {
        // Every handle is gone: the usual end when the owner dropped them
        // without close(), so not an error.
        TM_DEBUG(kTarget, "DB worker quitting: every handle was dropped");
        quit_ = true;
        break;
      }
      served = true;
      ReplySender reply(request);
      if (is_reader_) refresh_reader_buckets(request->command);
      const bool write = is_write(request->command);
      Result<Response> answer = write && file_lost_ ? std::unexpected(DatastoreError::internal(
                                                          "The database file was removed or replaced while the "
                                                          "server was running; restart tm-server to write again"))
                                                    : dispatch(request->command);
      // A write is answered only once its batch is on disk when the disk may
      // not take the batch.
      if (write && !is_reader_ && (commit_failing_ || !room_for_batch(false))) commit_ = true;
      // SQLite rolled the batch back on its own (a statement failed for a
      // full disk, say): nothing more runs outside a transaction, and the
      // batch's end reports what it lost.
      if (writable() && !conn_->in_transaction()) commit_ = true;
      if (commit_ || quit_) {
        held.emplace(std::move(reply), std::move(answer));
        held_write = write;
        break;
      }
      // Decided before the reply goes out, for the same reason.
      bool due = is_reader_ || clock_->now_nanos() - started > kCommitAfterNanos ||
                 uncommitted_events_ >= kCommitAfterEvents;
      reply.send(std::move(answer));
      if (due) break;
    }

    TM_DEBUG(kTarget, "Committing DB! Force commit {}, {} uncommitted events", commit_, uncommitted_events_);
    auto committed = end_transaction();
    if (committed && !file_lost_ && !file_still_at_path()) {
      file_lost_ = true;
      TM_ERROR(kTarget,
               "The database file {} was removed or replaced while the server was running; writes are refused "
               "until tm-server is restarted",
               tm_models::debug_quoted(path_));
      if (held && held_write)
        held->second = std::unexpected(DatastoreError::internal(
            "The database file was removed or replaced while the server was running; restart tm-server to write "
            "again"));
    }
    if (committed) {
      // Out of that mode only with room again, not after one small commit
      // that fit into what a failed batch left.
      if (commit_failing_ && room_for_batch(true)) commit_failing_ = false;
      if (quit_ && writable()) checkpoint_on_close();
      next_start = clock_->now_nanos();
      if (held) held->first.send(std::move(held->second));
    } else if (!writable()) {
      // A read-only file has nothing to commit: the read itself failed, as
      // when the file's owner wrote it meanwhile.
      TM_WARN(kTarget,
              "Reading a read-only database failed: {}; it was probably being written by another program while it "
              "was read, and nothing was lost (read it again later)",
              committed.error().text());
      last_event_cache_.clear();
      reload_buckets_ = true;
      if (held)
        held->first.send(std::unexpected(
            DatastoreError::internal("Reading the database failed: " + committed.error().text())));
    } else {
      TM_ERROR(kTarget, "Failed to commit datastore transaction ({} events lost): {}", uncommitted_events_,
               committed.error().text());
      commit_failing_ = true;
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
      // The check's connection holds the file open too.
      if (quick_check_) quick_check_->stop();
      instance_.reset();
      conn_.reset();
      // Logged once the file is closed, so whoever waits for this line may open it at once.
      TM_INFO(kTarget, "DB Worker thread finished");
      return;
    }
  }
}


void worker_main(DatastoreMethod method, std::string path, LegacyImportOptions options,
                 std::shared_ptr<RequestChannel> channel, std::shared_ptr<const Clock> clock,
                 std::shared_ptr<DurationBounds> durations) {
  {
    DatastoreWorker worker(channel, std::move(options), std::move(clock), std::move(durations));
    worker.run(method, path);
  }
  channel->close_receiver();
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

}  // namespace tm_datastore
