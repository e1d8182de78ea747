/*
 * Names threads and ends the process with a panic message. set_thread_name keeps the full name per
 * thread and passes a shortened one to the system; panic_line uses the full name, and fatal sends
 * its line to stderr and the log.
 */
#include "tm_platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "tm_platform/log.hpp"

namespace tm_platform {
namespace {

// On Linux the main thread's id equals the process id, so thread_name can recognise it.
const pid_t g_main_tid = ::getpid();

thread_local std::string t_name;
thread_local bool t_named = false;

// Source paths are shown relative to the source tree, as the build defines it.
std::string_view relative(std::string_view file) {
#ifdef TM_SOURCE_ROOT
  std::string_view root = TM_SOURCE_ROOT;
  if (file.starts_with(root)) {
    // With root "/src/tm", the path "/src/tm/a/b.cpp" becomes "a/b.cpp".
    file.remove_prefix(root.size());
    while (file.starts_with('/')) file.remove_prefix(1);
  }
#endif
  return file;
}

}  // namespace

void set_thread_name(std::string_view name) {
  t_name = std::string(name);
  t_named = true;
  set_os_thread_name(name);
}

void set_os_thread_name(std::string_view name) {
  // Linux allows 15 bytes plus the terminator and refuses a longer name outright.
  std::string os(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os.c_str());
}

std::vector<std::string> os_thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended since the listing has no file left: skipped.
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

std::string_view thread_name() {
  if (t_named) return t_name;
  if (::gettid() == g_main_tid) return "main";
  return "<unnamed>";
}

std::string panic_line(std::string_view message, std::string_view file, unsigned line) {
  return fmt::format("thread '{}' panicked at '{}': {}:{}", thread_name(), message, relative(file), line);
}

void fatal(std::string_view message, std::source_location where) {
  std::string text = panic_line(message, where.file_name(), where.line());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // The log comes after stderr, so the message is out even when no log is installed.
  if (log::enabled(log::Level::Error, "panic")) log::write(log::Level::Error, "panic", text);
  // _Exit runs no destructors or exit handlers, so buffered output has to be flushed by hand.
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace tm_platform
