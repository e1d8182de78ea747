// Multi-producer, single-consumer channels between threads: unbounded (with
// the current length) or bounded (a capacity-1 channel as a stop signal),
// plus a wait on two receivers at once.
//
// A receiver sees the channel disconnected once every sender is gone; a
// sender sees it disconnected once the receiver is gone. All operations are
// thread-safe; a Receiver is used by one thread at a time.
//
// The datastore's request channel (tm-datastore/src/channel.hpp) is the one
// other channel: it links requests that live in their callers' frames and
// waits briefly before it sleeps, so that a request allocates nothing and
// costs no wake-up on a busy connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace tm_platform {

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

// "sending on a full channel", "sending on a closed channel". Pure.
const char* send_error_text(SendError e);

namespace channel_detail {

// Wakes a thread that waits on several channels.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::vector<std::shared_ptr<Waker>> wakers;

  void wake_locked() {
    cv.notify_all();
    for (auto& w : wakers) w->fire();
  }
  bool ready_locked() const { return !items.empty() || senders == 0; }
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0);

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender& operator=(const Sender& o) {
    Sender copy(o);
    std::swap(s_, copy.s_);
    return *this;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->wake_locked();
  }

  // Never blocks: Full when a bounded channel holds `capacity` items,
  // Disconnected when the receiver is gone (the item is dropped).
  std::expected<void, SendError> try_send(T item) const {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return std::unexpected(SendError::Disconnected);
    if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return std::unexpected(SendError::Full);
    s_->items.push_back(std::move(item));
    s_->wake_locked();
    return {};
  }
  // Items waiting now.
  std::size_t len() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<channel_detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->items.clear();
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked();
  }
  // Waits at most `timeout` for an item.
  std::expected<T, RecvError> recv_timeout(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->ready_locked(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take_locked();
  }
  std::size_t len() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <class A, class B>
  friend int wait_either(Receiver<A>& a, Receiver<B>& b);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
  std::expected<T, RecvError> take_locked() {
    if (!s_->items.empty()) {
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      return item;
    }
    return std::unexpected(s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }
  std::shared_ptr<channel_detail::State<T>> s_;
};

// A channel holding at most `capacity` items, or any number for 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// Waits until `a` or `b` has an item or is disconnected and says which (0 or
// 1); when both are ready, either may be chosen, with equal chance. The
// caller then takes from that receiver.
template <class A, class B>
int wait_either(Receiver<A>& a, Receiver<B>& b) {
  auto waker = std::make_shared<channel_detail::Waker>();
  auto attach = [&](auto& state) {
    std::lock_guard lock(state->mu);
    state->wakers.push_back(waker);
  };
  auto detach = [&](auto& state) {
    std::lock_guard lock(state->mu);
    std::erase(state->wakers, waker);
  };
  auto ready = [](auto& state) {
    std::lock_guard lock(state->mu);
    return state->ready_locked();
  };
  attach(a.s_);
  attach(b.s_);
  thread_local std::minstd_rand coin(std::random_device{}());
  int chosen = -1;
  while (chosen < 0) {
    bool ra = ready(a.s_), rb = ready(b.s_);
    if (ra && rb) {
      chosen = static_cast<int>(coin() & 1);
    } else if (ra || rb) {
      chosen = ra ? 0 : 1;
    } else {
      std::unique_lock lock(waker->mu);
      waker->cv.wait(lock, [&] { return waker->fired; });
      waker->fired = false;
    }
  }
  detach(a.s_);
  detach(b.s_);
  return chosen;
}

}  // namespace tm_platform
