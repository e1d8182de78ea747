// The datastore's error value, shared by every store operation and the handle.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tm_datastore {

struct DatastoreError {
  enum class Kind {
    NoSuchBucket,         // text: bucket id
    BucketAlreadyExists,  // text: bucket id
    NoSuchKey,            // text: key
    NoSuchEvent,          // text: bucket id, event_id
    InvalidEvent,         // text: reason
    MpscError,            // no payload; kept for the HTTP error mapping
    InternalError,        // text: message
    CorruptEvent,         // text: message
    Uninitialized,        // text: message
    OldDbVersion,         // text: message
  };

  Kind kind = Kind::InternalError;
  std::string text;
  std::int64_t event_id = 0;  // NoSuchEvent only

  static DatastoreError no_such_bucket(std::string id) { return {Kind::NoSuchBucket, std::move(id)}; }
  static DatastoreError bucket_already_exists(std::string id) { return {Kind::BucketAlreadyExists, std::move(id)}; }
  static DatastoreError no_such_key(std::string key) { return {Kind::NoSuchKey, std::move(key)}; }
  static DatastoreError no_such_event(std::string bucket, std::int64_t id) {
    return {Kind::NoSuchEvent, std::move(bucket), id};
  }
  static DatastoreError invalid_event(std::string m) { return {Kind::InvalidEvent, std::move(m)}; }
  static DatastoreError internal(std::string m) { return {Kind::InternalError, std::move(m)}; }
  static DatastoreError corrupt_event(std::string m) { return {Kind::CorruptEvent, std::move(m)}; }
  static DatastoreError uninitialized(std::string m) { return {Kind::Uninitialized, std::move(m)}; }
  static DatastoreError old_db_version(std::string m) { return {Kind::OldDbVersion, std::move(m)}; }

  // The diagnostic form: NoSuchKey("k"), NoSuchEvent("b", 42), MpscError.
  std::string diagnostic() const;
  friend bool operator==(const DatastoreError&, const DatastoreError&) = default;
};

// "NoSuchBucket", "InternalError", ...
std::string_view kind_name(DatastoreError::Kind kind);

template <class T>
using Result = std::expected<T, DatastoreError>;

}  // namespace tm_datastore
