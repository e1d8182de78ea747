/*
 * Holds one request and answers questions about it. Path, query and segments are derived from the
 * target, so the constructor and rewrite() both go through split(). The body comes in later
 * through the set_body functions, which record a state; body() turns that state and the limit of
 * the asked kind into text or an error.
 */
#include "tm_http/request.hpp"

#include "tm_platform/ascii.hpp"
#include "tm_platform/log.hpp"
#include "tm_platform/utf8.hpp"
#include "tm_http/uri.hpp"
#include "tm_http/log_targets.hpp"

namespace tm_http {

Request::Request(std::string method, std::string target, unsigned version, Headers headers)
    : method_(std::move(method)), target_(std::move(target)), version_(version), headers_(std::move(headers)) {
  split();
}

void Request::split() {
  auto [path, query] = split_target(target_);
  path_ = path;
  query_ = query;
  segments_ = split_path_segments(path_);
}

void Request::log_unmanaged(const std::type_info& type) {
  TM_ERROR(log_targets::kFramework, "Attempted to retrieve unmanaged state `{}`", type.name());
}

// Headers, body and path parameters stay as they were; what was derived from the old target is
// replaced.
void Request::rewrite(std::string method, std::string target) {
  method_ = std::move(method);
  target_ = std::move(target);
  split();
}

std::vector<std::pair<std::string, std::string>> Request::query_fields() const {
  if (!query_) return {};
  return decode_form(*query_);
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (auto& [k, v] : query_fields()) {
    if (k != name) continue;
    // The first field of that name decides: if its value is not UTF-8 the result is nullopt, even
    // when a later field of the same name would be valid.
    if (!tm_platform::is_valid_utf8(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::media_type_text() const {
  auto ct = headers_.get("Content-Type");
  if (!ct) return std::nullopt;
  std::string_view v = *ct;
  // Without a ';' find() gives npos and the whole value stays; "text/html ; charset=utf-8" becomes
  // "text/html" once the blanks are trimmed.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::optional<std::string> Request::media_type() const {
  auto v = media_type_text();
  if (!v) return std::nullopt;
  return tm_platform::ascii_lowered(std::string(*v));
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (auto& [k, v] : params_.single)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

const std::vector<std::string>* Request::param_segments(std::string_view name) const {
  for (auto& [k, v] : params_.rest)
    if (k == name) return &v;
  return nullptr;
}

std::expected<std::string_view, BodyError> Request::body(std::string_view kind) const {
  static constexpr std::string_view kTooLarge = "data limit exceeded";
  // A request that was given no limits falls back to the defaults.
  std::uint64_t limit = limits_ ? limits_->get(kind) : Limits().get(kind);
  switch (body_state_) {
    case BodyState::None:
      return std::string_view();
    case BodyState::Read:
      // Needed although the body was read: body_need() takes the largest limit among the candidate
      // routes, so a kind with a smaller one can still be exceeded. A body of exactly the limit
      // passes.
      if (body_.size() > limit) return std::unexpected(BodyError{true, std::string(kTooLarge)});
      return std::string_view(body_);
    case BodyState::TooLarge:
      return std::unexpected(BodyError{true, std::string(kTooLarge)});
    case BodyState::Failed:
      return std::unexpected(BodyError{false, body_failure_});
    case BodyState::Unread:
      break;
  }
  return std::unexpected(BodyError{false, "the request body was not read"});
}

void Request::set_body(std::string body) {
  body_ = std::move(body);
  body_state_ = BodyState::Read;
}
void Request::set_body_too_large() { body_state_ = BodyState::TooLarge; }
void Request::set_body_failed(std::string description) {
  body_failure_ = std::move(description);
  body_state_ = BodyState::Failed;
}
void Request::set_body_unread() { body_state_ = BodyState::Unread; }

}  // namespace tm_http
