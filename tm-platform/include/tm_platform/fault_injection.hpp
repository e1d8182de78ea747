// A seam for tests: make the next open, write, fsync or rename that goes
// through tm-platform fail with a chosen errno, so that the error paths
// above it can be exercised. Production code never arms it; an unarmed seam
// costs one relaxed atomic load per call.
#pragma once

#include <system_error>

namespace tm_platform::faults {

enum class Op {
  Open,    // File::open_flags and its wrappers, read_file
  Write,   // File::write_all, BufferedWriter::flush (of a non-empty buffer)
  Fsync,   // File::sync, sync_dir, file copies' final flush
  Rename,  // rename_no_replace, publish_file's replacing rename
};

// Arms `op`: the call after `skip` further calls of that kind fails with
// `err` (the OS call is not made), then the seam for `op` disarms. Thread-safe.
void fail_next(Op op, int err, int skip = 0);

// Disarms every operation. Thread-safe.
void clear();

// For tm-platform's wrappers: the error to fail this call with, or an empty
// code to go ahead. Thread-safe.
std::error_code injected(Op op);

// Arms one failure for the scope and disarms everything when it ends.
class ScopedFault {
 public:
  ScopedFault(Op op, int err, int skip = 0) { fail_next(op, err, skip); }
  ~ScopedFault() { clear(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace tm_platform::faults
