/*
 * Turns a datastore error into one line of diagnostic text: the kind's name, then the quoted
 * message in parentheses. NoSuchEvent adds the event id, as in NoSuchEvent("b", 7).
 */
#include "tm_datastore/error.hpp"

#include "tm_models/json_fwd.hpp"

namespace tm_datastore {

std::string_view kind_name(DatastoreError::Kind kind) {
  using K = DatastoreError::Kind;
  switch (kind) {
    case K::NoSuchBucket: return "NoSuchBucket";
    case K::BucketAlreadyExists: return "BucketAlreadyExists";
    case K::NoSuchKey: return "NoSuchKey";
    case K::NoSuchEvent: return "NoSuchEvent";
    case K::InvalidEvent: return "InvalidEvent";
    case K::MpscError: return "MpscError";
    case K::InternalError: return "InternalError";
    case K::CorruptEvent: return "CorruptEvent";
    case K::Uninitialized: return "Uninitialized";
    case K::OldDbVersion: return "OldDbVersion";
  }
  // Reached only when the value matches no case above.
  return "InternalError";
}

std::string DatastoreError::diagnostic() const {
  std::string out(kind_name(kind));
  // This kind is shown as its bare name, without parentheses or text.
  if (kind == Kind::MpscError) return out;
  out += '(';
  out += tm_models::debug_quoted(text);
  if (kind == Kind::NoSuchEvent) {
    out += ", ";
    out += std::to_string(event_id);
  }
  out += ')';
  return out;
}

}  // namespace tm_datastore
