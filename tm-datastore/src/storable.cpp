#include "tm_datastore/storable.hpp"

#include "time_encoding.hpp"

namespace tm_datastore {

// The very check that refuses events on insert, so the two cannot drift.
bool is_storable(const tm_models::Event& event) { return event_nanos_span(event).has_value(); }

}  // namespace tm_datastore
