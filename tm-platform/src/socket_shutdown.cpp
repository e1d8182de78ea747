/*
 * Shuts down a socket's read side or both sides, leaving the descriptor open.
 */
#include "tm_platform/socket_shutdown.hpp"

#include <sys/socket.h>

namespace tm_platform {

void shutdown_socket(int fd, ShutdownHow how) {
  if (fd < 0) return;
  ::shutdown(fd, how == ShutdownHow::Read ? SHUT_RD : SHUT_RDWR);
}

}  // namespace tm_platform
