// One HTTP request as handlers and hooks see it: the method, the raw target,
// its decoded path segments and query, the raw headers, and a body that was
// read within the limit of the kind the route declared.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tm_http/headers.hpp"
#include "tm_http/limits.hpp"
#include "tm_http/managed_state.hpp"

namespace tm_http {

// Why a body cannot be had.
struct BodyError {
  // True when the body is longer than the limit ("data limit exceeded").
  bool too_large = false;
  std::string description;
};

// One request belongs to one connection at a time: not thread-safe.
class Request {
 public:
  // `version` is 10 for HTTP/1.0 and 11 for HTTP/1.1.
  Request(std::string method, std::string target, unsigned version, Headers headers);

  const std::string& method() const { return method_; }
  // The target exactly as sent (path and query, still encoded).
  const std::string& target() const { return target_; }
  std::string_view path() const { return path_; }
  // The raw query (after "?"), nullopt when the target has none.
  std::optional<std::string_view> raw_query() const { return query_; }
  // The path split at "/", empty segments skipped, each percent-decoded.
  const std::vector<std::string>& segments() const { return segments_; }
  unsigned version() const { return version_; }
  // Who sent it: "address:port" of the connection's far end ("[address]:port"
  // for IPv6); empty when the transport did not say.
  const std::string& peer() const { return peer_; }
  void set_peer(std::string peer) { peer_ = std::move(peer); }
  // Why the server refused this request before routing it, when a catcher
  // answers such a refusal (a head that could not be read, framing it cannot
  // trust, a second Host): the offending header's raw text included; empty
  // for every request that was routed.
  const std::string& refusal() const { return refusal_; }
  void set_refusal(std::string why) { refusal_ = std::move(why); }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }

  // Re-routes the request, as a request hook does to refuse it: later hooks
  // and the router see the new method and target. The last rewrite wins.
  void rewrite(std::string method, std::string target);

  // The decoded query fields in order ("+" as space).
  std::vector<std::pair<std::string, std::string>> query_fields() const;
  // The decoded value of the first query field named exactly `name`; nullopt
  // also when that value is not valid UTF-8.
  std::optional<std::string> query(std::string_view name) const;

  // The media type of Content-Type without parameters, lower-cased
  // ("application/json"); nullopt without the header.
  std::optional<std::string> media_type() const;
  // The same text before lower-casing (a view into the header value).
  std::optional<std::string_view> media_type_text() const;

  // A path parameter of the route being tried: "<name>" gives its decoded
  // segment (always valid UTF-8: a route whose segment is not gives way with
  // 422), nullopt when the route has no such parameter.
  std::optional<std::string_view> param(std::string_view name) const;
  // A rest parameter ("<name..>"): its decoded segments (possibly none);
  // nullptr when the route has no such parameter.
  const std::vector<std::string>* param_segments(std::string_view name) const;

  // The body, within the limit of `kind`. Fails with too_large when it is
  // longer (or was cut off at the limit while reading), and with the read's
  // description when reading failed or no route declared a body kind.
  std::expected<std::string_view, BodyError> body(std::string_view kind) const;

  // Managed state by type; nullptr (and an error line) when the server
  // manages no such value; the handler then fails the request with 500.
  template <class T>
  T* state() const {
    T* value = managed_ ? managed_->get<T>() : nullptr;
    if (!value) log_unmanaged(typeid(T));
    return value;
  }

  // Request-local state by type, created empty (value-initialised) on first
  // use; lives as long as the request. Not thread-safe.
  template <class T>
  T& local() {
    auto& slot = locals_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // ---- set by the server (and by tests that build requests by hand) ----
  enum class BodyState { None, Read, TooLarge, Failed, Unread };
  // A body that was read whole.
  void set_body(std::string body);
  // The body is longer than the largest limit the routes asked for.
  void set_body_too_large();
  void set_body_failed(std::string description);
  // The request has a body that was not read (no route declared a kind).
  void set_body_unread();
  BodyState body_state() const { return body_state_; }
  void set_limits(const Limits* limits) { limits_ = limits; }
  void set_managed(const ManagedState* managed) { managed_ = managed; }
  struct Params {
    std::vector<std::pair<std::string, std::string>> single;
    std::vector<std::pair<std::string, std::vector<std::string>>> rest;
  };
  void set_params(Params params) { params_ = std::move(params); }

 private:
  void split();
  static void log_unmanaged(const std::type_info& type);

  std::string method_;
  std::string target_;
  std::string_view path_;
  std::optional<std::string_view> query_;
  std::vector<std::string> segments_;
  unsigned version_;
  std::string peer_;
  std::string refusal_;
  Headers headers_;
  Params params_;
  BodyState body_state_ = BodyState::None;
  std::string body_;
  std::string body_failure_;
  const Limits* limits_ = nullptr;
  const ManagedState* managed_ = nullptr;
  std::unordered_map<std::type_index, std::shared_ptr<void>> locals_;
};

}  // namespace tm_http
