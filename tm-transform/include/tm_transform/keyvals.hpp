// Keep or drop events by the value under one data key. Each takes the list
// over and returns the kept events unchanged, in input order. Keys match by
// exact bytes; a key holding null is present. Values compare structurally
// with number kinds apart (1 differs from 1.0). Callable from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "tm_models/event.hpp"
#include "tm_models/json.hpp"
#include "tm_transform/regex.hpp"

namespace tm_transform {

// The tests of the three filters for one event's data (an object):
// filter_keyvals keeps the events has_keyval accepts, exclude_keyvals those
// lacks_keyval accepts, filter_keyvals_regex those matches_keyval_regex
// accepts (with its warning on a failed search).
bool has_keyval(const tm_models::Json& data, std::string_view key, const std::vector<tm_models::Json>& values);
bool lacks_keyval(const tm_models::Json& data, std::string_view key, const std::vector<tm_models::Json>& values);
bool matches_keyval_regex(const tm_models::Json& data, std::string_view key, const Regex& regex);
// matches_keyval_regex's test of the string value itself, warning included.
bool matches_regex_value(std::string_view value, const Regex& regex);

// Events whose value under `key` equals one of `values`; events without the
// key are dropped, and so is everything when `values` is empty.
std::vector<tm_models::Event> filter_keyvals(std::vector<tm_models::Event> events, std::string_view key,
                                             const std::vector<tm_models::Json>& values);

// Events whose value under `key` equals none of `values`, events without the
// key included.
std::vector<tm_models::Event> exclude_keyvals(std::vector<tm_models::Event> events, std::string_view key,
                                              const std::vector<tm_models::Json>& values);

// Events whose value under `key` is a string in which `regex` finds a match
// (unanchored). A failed search (step limit) drops that event and logs
// "Failed to run regex: {}" at warn, target tm_transform::filter_keyvals.
std::vector<tm_models::Event> filter_keyvals_regex(std::vector<tm_models::Event> events, std::string_view key,
                                                   const Regex& regex);

}  // namespace tm_transform
