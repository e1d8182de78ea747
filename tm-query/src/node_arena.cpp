#include "tm_query/node_arena.hpp"

#include <new>

namespace tm_query {
namespace {

struct FreeBlock {
  FreeBlock* next;
};

// The thread's spare standard blocks. Plain data, so an arena freed while
// the thread is ending still finds it; `closed` is set once the thread's
// cleanup has run, after which blocks go straight back to the system.
struct BlockCache {
  FreeBlock* head = nullptr;
  std::size_t count = 0;
  bool closed = false;
};
thread_local BlockCache cache;

// Empties the cache when the thread ends.
struct CacheCleanup {
  ~CacheCleanup() {
    while (cache.head) {
      FreeBlock* b = cache.head;
      cache.head = b->next;
      ::operator delete(b);
    }
    cache.count = 0;
    cache.closed = true;
  }
};

void* standard_block() {
  if (cache.head) {
    FreeBlock* b = cache.head;
    cache.head = b->next;
    --cache.count;
    return b;
  }
  return ::operator new(NodeArena::kBlockSize);
}

void give_back(void* p, std::size_t size) {
  if (size == NodeArena::kBlockSize && !cache.closed && cache.count < NodeArena::kCachedBlocks) {
    thread_local CacheCleanup cleanup;  // set up with the thread's first cached block
    (void)cleanup;
    auto* b = static_cast<FreeBlock*>(p);
    b->next = cache.head;
    cache.head = b;
    ++cache.count;
    return;
  }
  ::operator delete(p);
}

}  // namespace

NodeArena::~NodeArena() {
  while (blocks_) {
    Block* b = blocks_;
    blocks_ = b->next;
    give_back(b, b->size);
  }
}

void* NodeArena::take_slow(std::size_t bytes, std::size_t align) {
  // A request that would waste much of a standard block gets its own.
  const std::size_t need = sizeof(Block) + bytes + align;
  const bool own = need > kBlockSize / 4;
  const std::size_t size = own ? need : kBlockSize;
  void* raw = own ? ::operator new(size) : standard_block();
  auto* b = static_cast<Block*>(raw);
  b->next = blocks_;
  b->size = size;
  blocks_ = b;
  char* const start = reinterpret_cast<char*>(b + 1);
  char* const stop = reinterpret_cast<char*>(b) + size;
  if (own) {
    // Keep bumping in the current block; this one holds just the request.
    const auto p = (reinterpret_cast<std::uintptr_t>(start) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    return reinterpret_cast<void*>(p);
  }
  cur_ = start;
  end_ = stop;
  return take(bytes, align);
}

}  // namespace tm_query
