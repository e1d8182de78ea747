// Ending a socket's traffic from another thread than the one that owns it.
#pragma once

namespace tm_platform {

enum class ShutdownHow { Read, Both };

// Shuts a connected socket down: Read makes pending and later reads see the
// end of the stream, Both also fails writes. The descriptor stays open; the
// caller keeps it from being closed meanwhile. Errors are ignored (the peer
// may be gone). Thread-safe.
void shutdown_socket(int fd, ShutdownHow how);

}  // namespace tm_platform
