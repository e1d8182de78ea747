// The tm-server program: from the command line to the exit code.
#pragma once

namespace tm_server {

// Runs the whole start-up, serves until SIGINT/SIGTERM, closes the writer.
// Returns 0 after a normal shutdown, 1 when the port is already served or the
// server cannot launch; usage errors exit 2 and stops with a message exit 101
// from inside.
int run_server(int argc, const char* const* argv);

}  // namespace tm_server
