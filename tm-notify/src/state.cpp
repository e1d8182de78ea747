#include "tm_notify/state.hpp"

#include "tm_client/blocking.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace tm_notify {
namespace {

// A value set at most once, then read from any thread.
template <class T>
class OnceSlot {
 public:
  void fill(T value) {
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      filled_.store(true, std::memory_order_release);
    });
  }
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::optional<T> value_;
  std::atomic<bool> filled_{false};
};

OnceSlot<tm_client::blocking::TmClient>& client_slot() {
  // Never destroyed: the client and its lock live until the process ends,
  // and threads still running at exit may use it.
  static auto* slot = new OnceSlot<tm_client::blocking::TmClient>;
  return *slot;
}
OnceSlot<std::string>& hostname_slot() {
  static auto* slot = new OnceSlot<std::string>;
  return *slot;
}

}  // namespace

void fill_client(tm_client::blocking::TmClient c) { client_slot().fill(std::move(c)); }

std::expected<const tm_client::blocking::TmClient*, Error> client() {
  if (auto* c = client_slot().get()) return c;
  return std::unexpected(Error{"Client not initialized", {}});
}

void fill_hostname(std::string name) { hostname_slot().fill(std::move(name)); }

std::expected<std::string, Error> hostname() {
  if (auto* h = hostname_slot().get()) return *h;
  return std::unexpected(Error{"Hostname not initialized", {}});
}

}  // namespace tm_notify
