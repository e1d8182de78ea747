// The process-wide state that run_notifier fills on the main thread before
// any other thread of the program exists; every other part only reads it.
// The client and host-name slots are one-time slots: the first value stays
// and a later fill is discarded without an error. Reads are thread-safe.
#pragma once

#include <expected>
#include <string>

#include "tm_notify/error.hpp"

namespace tm_client::blocking {
class TmClient;
}

namespace tm_notify {

// JSON lines on standard output instead of desktop notifications.
void set_output_only(bool on);
bool output_only();

// Off until run_notifier has passed the `enabled` check; while off, nothing
// is sent or shown.
void set_notifications_enabled(bool on);
bool notifications_enabled();

// The client of the local server, kept (with its lock) until the process ends.
void fill_client(tm_client::blocking::TmClient client);
// The client, or "Client not initialized" while the slot is empty.
std::expected<const tm_client::blocking::TmClient*, Error> client();

void fill_hostname(std::string name);
// The host name, or "Hostname not initialized" while the slot is empty.
std::expected<std::string, Error> hostname();

}  // namespace tm_notify
