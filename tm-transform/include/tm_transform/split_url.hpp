// Breaking an event's "url" into protocol, domain, path and parameters.
#pragma once

#include "tm_models/event.hpp"

namespace tm_transform {

// Reads the string under "url" and writes "$protocol" (the scheme, or "" for
// an address written without one, such as "example.com/page"), "$domain"
// (the host without any leading "www." repetitions; the scheme when the URL
// has no host), "$path" and "$params" (the query without '?'), replacing
// earlier values. A missing or non-string "url", or one that does not parse,
// leaves the event unchanged. Never fails; callable from any thread.
void split_url_event(tm_models::Event& event);

}  // namespace tm_transform
