// Memory for one syntax tree: bump allocation from blocks, all given back
// at once when the arena goes. Standard blocks are kept in a small cache of
// the thread that frees them (at most kCachedBlocks), so one parse after
// another reuses warm memory instead of the system handing out, and taking
// back, fresh pages each time; larger requests get a block of their own.
// An arena belongs to one tree and is not thread-safe; it may be destroyed
// on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>

namespace tm_query {

class NodeArena final : public std::pmr::memory_resource {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  static constexpr std::size_t kCachedBlocks = 16;

  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena() override;

  // `bytes` of fresh memory aligned to `align` (a power of two at most
  // alignof(std::max_align_t)), valid until the arena goes. Throws
  // std::bad_alloc when the system has no memory left.
  void* take(std::size_t bytes, std::size_t align) {
    const auto p = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    if (p + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + bytes);
      return reinterpret_cast<void*>(p);
    }
    return take_slow(bytes, align);
  }

 private:
  struct Block {
    Block* next;
    std::size_t size;  // bytes including this header
  };

  void* do_allocate(std::size_t bytes, std::size_t align) override { return take(bytes, align); }
  // Memory goes back only with the whole arena.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  void* take_slow(std::size_t bytes, std::size_t align);

  Block* blocks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace tm_query
