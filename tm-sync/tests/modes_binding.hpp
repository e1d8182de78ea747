// Runs a check with file modes binding even when the tests run as root (as
// CI does): the calling thread's permission overrides are dropped for the
// call and given back afterwards. Unlike switching to another user, this
// needs no access to the folders above the temporary one, so it works
// wherever TMPDIR is. Capabilities are per thread; the check must not hand
// its work to another thread.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tm_sync::test {

template <class Fn>
auto with_modes_binding(Fn fn) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
  if (::syscall(SYS_capget, &header, saved) != 0) throw std::runtime_error("capget failed");
  __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
  lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (::syscall(SYS_capset, &header, lowered) != 0) throw std::runtime_error("capset failed");
  struct Restore {
    __user_cap_header_struct* h;
    __user_cap_data_struct* d;
    ~Restore() {
      if (::syscall(SYS_capset, h, d) != 0) std::abort();
    }
  } restore{&header, saved};
  return fn();
}

}  // namespace tm_sync::test
