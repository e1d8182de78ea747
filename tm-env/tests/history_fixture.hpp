// Real database files for the misplaced-history and recovery tests, and a
// log capture that a forked child can hand back as text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "instance.hpp"
#include "tm_datastore/sqlite.hpp"
#include "tm_models/timestamp.hpp"
#include "tm_platform/log.hpp"

namespace tm_env::test {

// One bucket "win" holding one event per start second, each 1 s long with
// data {"n": start}.
inline void make_history_db(const std::filesystem::path& file, const std::vector<int>& starts,
                            const std::string& bucket_id = "win") {
  std::filesystem::create_directories(file.parent_path());
  auto c = tm_datastore::Connection::open(file.string(), tm_datastore::kOpenReadWrite | tm_datastore::kOpenCreate);
  if (!c) throw std::runtime_error(c.error().diagnostic());
  auto inst = tm_datastore::DatastoreInstance::migrate(**c, true);
  if (!inst) throw std::runtime_error(inst.error().diagnostic());
  tm_models::Bucket b;
  b.id = bucket_id;
  b._type = "currentwindow";
  b.client = "test";
  b.hostname = "host";
  if (!inst->get_bucket(bucket_id)) {
    if (auto r = inst->create_bucket(**c, b); !r) throw std::runtime_error(r.error().diagnostic());
  }
  std::vector<tm_models::Event> events;
  for (int s : starts) {
    tm_models::Event e;
    e.timestamp = tm_models::Instant::from_unix_seconds_unchecked(1'704'067'200 + s);
    e.duration = tm_models::Span::seconds(1);
    e.data = tm_models::Json{{"n", s}};
    events.push_back(e);
  }
  if (!events.empty()) {
    // One transaction: a fixture need not pay one flush per row.
    (void)(*c)->execute_batch("BEGIN");
    if (auto r = inst->insert_events(**c, bucket_id, events); !r) throw std::runtime_error(r.error().diagnostic());
    (void)(*c)->execute_batch("COMMIT");
  }
}

// The first column of the first row as an integer; -1 when unreadable.
inline long long query_int(const std::filesystem::path& file, const std::string& sql) {
  auto c = tm_datastore::Connection::open(file.string(), tm_datastore::kOpenReadOnly);
  if (!c) return -1;
  auto v = (*c)->query_i64(sql);
  return v ? *v : -1;
}

// The first column of the first row as text; "<none>" when absent.
inline std::string query_str(const std::filesystem::path& file, const std::string& sql) {
  auto c = tm_datastore::Connection::open(file.string(), tm_datastore::kOpenReadOnly);
  if (!c) return "<none>";
  auto v = (*c)->query_text(sql);
  return v && *v ? **v : "<none>";
}

// Captured lines as "LEVEL target: message\n".
inline std::string captured_text(tm_platform::log::CaptureSink& sink) {
  std::string out;
  for (const auto& l : sink.lines()) {
    const char* lvl = l.level == tm_platform::log::Level::Error  ? "ERROR"
                      : l.level == tm_platform::log::Level::Warn ? "WARN"
                      : l.level == tm_platform::log::Level::Info ? "INFO"
                                                                 : "DEBUG";
    out += std::string(lvl) + " " + l.target + ": " + l.message + "\n";
  }
  return out;
}

// Entries of `folder` whose names contain `needle`.
inline std::vector<std::string> names_with(const std::filesystem::path& folder, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string n = e.path().filename().string();
    if (n.find(needle) != std::string::npos) out.push_back(n);
  }
  return out;
}

}  // namespace tm_env::test
