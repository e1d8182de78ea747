/*
 * Runs a pool on threads it starts itself: each takes its name, then serves jobs inside attach();
 * the destructor stops the pool before joining.
 */
#include "named_pool.hpp"

#include "tm_platform/fatal.hpp"

namespace tm_http::detail {

NamedPool::NamedPool(unsigned threads, std::string_view name) : pool_(0) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this, name] {
      tm_platform::set_os_thread_name(name);
      pool_.attach();
    });
}

NamedPool::~NamedPool() {
  stop();
  join();
}

void NamedPool::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace tm_http::detail
