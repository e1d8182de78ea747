// One lock per bucket id, for work that reads a bucket and then writes what
// it found missing (the import's merge): two such runs on one bucket would
// each find the same events missing and store them twice.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace tm_server::endpoints {

// Thread-safe. An id is held by at most one Guard at a time; other takers
// wait. Entries exist only while held.
class BucketLocks {
 public:
  class Guard {
   public:
    Guard(BucketLocks& owner, std::string id) : owner_(&owner), id_(std::move(id)) {}
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->release(id_);
    }

   private:
    BucketLocks* owner_;
    std::string id_;
  };

  // Waits until no other Guard holds `id`, then holds it.
  Guard take(const std::string& id) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !held_.contains(id); });
    held_.insert(id);
    return Guard(*this, id);
  }

 private:
  void release(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      held_.erase(id);
    }
    freed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

}  // namespace tm_server::endpoints
