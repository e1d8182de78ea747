// The logging facade: every line has a level and a target (the module path
// that wrote it). Levels are checked before a message is formatted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tm_platform::log {

// From least to most detailed. Off is only a filter value.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);

// One log record as the sinks see it.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// Receives records that passed the filters. write() is called from any
// thread; a sink serialises its own output.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// A target filter entry matches a target equal to `name` or starting with
// `name` followed by "::"; it replaces the general level for those targets.
struct TargetFilter {
  std::string name;
  Level level;
};

struct Config {
  Level level = Level::Info;
  std::vector<TargetFilter> filters;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Installs the process-wide logger. Returns false (and changes nothing) when
// one is installed already. Thread-safe.
bool install(Config config);

// Replaces the process-wide logger whatever is installed; returns the previous
// one (empty when none). For tests and for the capture guard below.
std::shared_ptr<const Config> replace(std::shared_ptr<const Config> config);

// True when a record of this level and target would reach a sink. Cheap.
bool enabled(Level level, std::string_view target);

// Hands a formatted record to the sinks (no level check). Thread-safe.
void write(Level level, std::string_view target, std::string_view message);

// Formats "[%Y-%m-%d %H:%M:%S][LEVEL][target]: message" with the current
// local time; with `colour` the level text is wrapped in its ANSI colour.
std::string format_line(const Record& record, bool colour);

// Writes formatted lines, each followed by LF, to a file descriptor.
class FdSink : public Sink {
 public:
  FdSink(int fd, bool colour, bool owns_fd);
  ~FdSink() override;
  void write(const Record& record) override;
  // True when it writes to standard output or standard error.
  bool is_console() const { return fd_ == 1 || fd_ == 2; }

 private:
  std::mutex mu_;
  int fd_;
  bool colour_;
  bool owns_;
};

// Keeps records in memory, for tests.
class CaptureSink : public Sink {
 public:
  struct Line {
    Level level;
    std::string target;
    std::string message;
  };
  void write(const Record& record) override;
  std::vector<Line> lines() const;
  // Lines whose message contains `needle` (optionally of one target).
  std::size_t count(std::string_view needle, std::string_view target = {}) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Test guard: routes every record at `level` and below to a capture sink for
// its lifetime, then restores the previous logger. With `target`, only that
// target and the targets below it are captured (other threads' lines, such
// as a datastore worker's, stay out).
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace, std::string_view target = {});
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<const Config> previous_;
};

}  // namespace tm_platform::log

#define TM_LOG(lvl, target, ...)                                                        \
  do {                                                                                  \
    if (::tm_platform::log::enabled((lvl), (target)))                                   \
      ::tm_platform::log::write((lvl), (target), ::fmt::format(__VA_ARGS__));           \
  } while (0)
#define TM_ERROR(target, ...) TM_LOG(::tm_platform::log::Level::Error, target, __VA_ARGS__)
#define TM_WARN(target, ...) TM_LOG(::tm_platform::log::Level::Warn, target, __VA_ARGS__)
#define TM_INFO(target, ...) TM_LOG(::tm_platform::log::Level::Info, target, __VA_ARGS__)
#define TM_DEBUG(target, ...) TM_LOG(::tm_platform::log::Level::Debug, target, __VA_ARGS__)
#define TM_TRACE(target, ...) TM_LOG(::tm_platform::log::Level::Trace, target, __VA_ARGS__)
