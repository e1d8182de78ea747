// What a failed request to the local server says: the client's text, and
// for a server that does not answer, which host and port were asked and
// what to do. Pure; any thread.
#pragma once

#include <string>

#include "tm_client/blocking.hpp"

namespace tm_sync {

// The error's text; a connection that could not be made gains " (no
// Timora server answers on {host} port {port}: start tm-server, or give its
// host and port with --host and --port)", a time-out " (the Timora server
// on {host} port {port} did not answer in time)".
std::string server_error_text(const tm_client::blocking::TmClient& client, const tm_client::HttpError& error);

// The same for the client's other errors; the wait for a server that never
// answered gains the same advice.
std::string server_error_text(const tm_client::blocking::TmClient& client, const tm_client::Error& error);

}  // namespace tm_sync
