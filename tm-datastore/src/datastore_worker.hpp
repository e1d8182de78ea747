// The worker behind a Datastore handle: one thread owning the connection,
// the store instance and the caches, serving requests one at a time
// (worker.cpp: the thread's life and its transactions; worker_handlers.cpp:
// one handler per command). Private to tm-datastore.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "duration_bounds.hpp"
#include "instance.hpp"
#include "privacy.hpp"
#include "worker.hpp"
#include "tm_datastore/clock.hpp"
#include "tm_datastore/command.hpp"
#include "tm_datastore/datastore.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_platform/file_identity.hpp"

namespace tm_datastore {

class DatastoreWorker {
 public:
  // `durations`, when given, are the bounds this worker raises on its
  // writes and bounds its window reads with (duration_bounds.hpp).
  DatastoreWorker(std::shared_ptr<RequestChannel> requests, LegacyImportOptions options,
                  std::shared_ptr<const Clock> clock, std::shared_ptr<DurationBounds> durations)
      : requests_(std::move(requests)),
        legacy_import_options_(std::move(options)),
        clock_(std::move(clock)),
        durations_(std::move(durations)) {}

  void run(DatastoreMethod method, const std::string& path);

 private:
  bool open_and_set_up(DatastoreMethod method, const std::string& path);
  // Replaces the rules by the stored setting; a setting that cannot be read
  // or parsed keeps the rules in force (logged at error level at start).
  void load_privacy_filters(bool at_start = false);
  // Runs the legacy import in one IMMEDIATE transaction and rebuilds the
  // store instance; false when the worker must end.
  bool legacy_import_step(bool recovery_pending);
  std::vector<std::optional<tm_models::Event>> filter(const std::string& bucket_id, std::vector<tm_models::Event> events);
  // Serves one command: visits the handler of its kind.
  Result<Response> dispatch(Command& command);
  // One handler per command, in the transaction that run() keeps open.
  Result<Response> handle(Command::Export& c);
  Result<Response> handle(Command::ExportCsv& c);
  Result<Response> handle(Command::ListEventsJson& c);
  Result<Response> handle(Command::CreateBucket& c);
  Result<Response> handle(Command::DeleteBucket& c);
  Result<Response> handle(Command::GetBucket& c);
  Result<Response> handle(Command::GetBuckets& c);
  Result<Response> handle(Command::InsertEvents& c);
  Result<Response> handle(Command::FilterEvents& c);
  Result<Response> handle(Command::Heartbeat& c);
  Result<Response> handle(Command::GetEvent& c);
  Result<Response> handle(Command::GetEvents& c);
  Result<Response> handle(Command::GetEventCount& c);
  Result<Response> handle(Command::DeleteEventsById& c);
  Result<Response> handle(Command::DeleteFoundEvents& c);
  Result<Response> handle(Command::PurgeRetiredBuckets& c);
  Result<Response> handle(Command::ForceCommit& c);
  Result<Response> handle(Command::GetKeyValues& c);
  Result<Response> handle(Command::GetKeyValue& c);
  Result<Response> handle(Command::SetKeyValue& c);
  Result<Response> handle(Command::SetKeyValueCommit& c);
  Result<Response> handle(Command::SetKeyValueMember& c);
  Result<Response> handle(Command::DeleteKeyValue& c);
  Result<Response> handle(Command::ReloadPrivacyFilters& c);
  Result<Response> handle(Command::ReloadBuckets& c);
  Result<Response> handle(Command::RenameBucket& c);
  Result<Response> handle(Command::MigrateHostname& c);
  Result<Response> handle(Command::MigrateLegacyBucketNames& c);
  Result<Response> handle(Command::Close& c);
  Result<void> stopwatch_test(const std::string& bucket_id);
  Result<void> after_settings_write(const std::string& key);
  void refresh_reader_buckets(const Command& command);
  void checkpoint_on_close();
  // Ends the open transaction: COMMIT, retried once when it failed but left
  // the transaction open, then ROLLBACK if it is still open. The error is
  // the last attempt's, or for a writer whose transaction SQLite already
  // rolled back on its own, the error of the statement that caused it.
  SqlResult<void> end_transaction();
  // False once the path no longer names the file that was opened (removed,
  // or replaced by another file); true when that cannot be told.
  bool file_still_at_path() const;
  bool writable() const { return method_ == DatastoreMethod::Memory || method_ == DatastoreMethod::File; }
  void count_written(const DatastoreInstance::InsertEffects& fx);
  // Whether the file system of a file database has room above the reserve
  // for the open batch; looked up at most every 100 ms unless `fresh`.
  // Unknown free space counts as room.
  bool room_for_batch(bool fresh);

  std::shared_ptr<RequestChannel> requests_;
  std::vector<PrivacyFilterRule> privacy_filters_;
  LegacyImportOptions legacy_import_options_;
  LastEventCache last_event_cache_;
  std::uint64_t uncommitted_events_ = 0;
  std::uint64_t uncommitted_bytes_ = 0;  // an estimate of what the open batch adds to the file
  std::optional<std::int64_t> space_checked_at_;
  bool space_low_ = false;
  bool quit_ = false;
  bool commit_ = false;
  bool is_reader_ = false;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<DurationBounds> durations_;

  DatastoreMethod method_ = DatastoreMethod::Memory;
  std::unique_ptr<Connection> conn_;
  std::optional<DatastoreInstance> instance_;
  bool reload_buckets_ = false;  // after a failed commit
  // Set by a failed commit until one succeeds with room above the reserve
  // again: each write is then committed before it is answered, so none is
  // acknowledged that the file lacks.
  bool commit_failing_ = false;
  // The file opened at `path_` (File only), and whether the path was found
  // to name another file or none: writes are then refused until restart.
  std::string path_;
  std::optional<tm_platform::FileIdentity> opened_file_;
  bool file_lost_ = false;
  // The integrity check a file database gets at open; stopped at the close.
  std::optional<QuickCheckThread> quick_check_;
};

// The thread body: runs a worker over `channel` until it quits, then closes
// the channel's receiving end. `durations` as for the worker (may be null).
void worker_main(DatastoreMethod method, std::string path, LegacyImportOptions options,
                 std::shared_ptr<RequestChannel> channel, std::shared_ptr<const Clock> clock,
                 std::shared_ptr<DurationBounds> durations);

}  // namespace tm_datastore
