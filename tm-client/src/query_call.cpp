// POST /api/0/query: the program's lines and the periods, the reply's array.
#include "tm_client/lib.hpp"
#include "tm_models/json.hpp"

namespace tm_client {

// Each line of the query text becomes one string of the "query" array, so n line feeds give n + 1
// strings: "a\nb" without periods gives {"query":["a","b"],"timeperiods":[]}, and an empty text
// still gives one empty string.
std::string query_body(std::string_view query, const std::vector<tm_models::TimeInterval>& periods) {
  std::string body;
  // Room for the text with some escapes, so that it is written without a move.
  body.reserve(query.size() + query.size() / 4 + 32 + 64 * periods.size());
  body += "{\"query\":[";
  std::size_t from = 0;
  // The exit sits after the write, so that the piece behind the last line feed, empty or not, is
  // sent too.
  for (bool first = true;; first = false) {
    std::size_t lf = query.find('\n', from);
    if (!first) body += ',';
    tm_models::write_json_string(body, query.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from));
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  body += "],\"timeperiods\":[";
  for (std::size_t i = 0; i < periods.size(); ++i) {
    if (i) body += ',';
    tm_models::write_json_string(body, periods[i].to_string());
  }
  body += "]}";
  return body;
}

HttpResult<std::string> TmClient::query_reply(std::string_view query,
                                              const std::vector<tm_models::TimeInterval>& periods) const {
  return query_reply(query_body(query, periods));
}

// A reply can arrive and still carry a body_error. That has to be looked at before the body is
// handed out, or a partly read text would pass for the whole answer.
HttpResult<std::string> TmClient::query_reply(std::string body) const {
  std::string url = api_url({"query"});
  auto reply = send_checked(Request{Method::Post, url, std::move(body), std::nullopt});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->body_error) return std::unexpected(HttpError(HttpErrorKind::Decode, std::move(url), reply->body_error->source()));
  return std::move(reply->body);
}

// Text that is no JSON and JSON that is no array, such as {}, both end as a Decode error that
// names the url. The elements are moved out of the parsed value, which dies here.
HttpResult<std::vector<tm_models::Json>> read_query_reply(std::string_view url, std::string_view body) {
  auto decode_failure = [&](std::string text) {
    return HttpError(HttpErrorKind::Decode, std::string(url),
                     ErrorSource{text, "JsonError(" + tm_models::debug_quoted(text) + ")"});
  };
  auto value = tm_models::parse_json(body);
  if (!value) return std::unexpected(decode_failure(value.error().to_string()));
  if (!value->is_array()) {
    return std::unexpected(decode_failure(
        tm_models::invalid_type(tm_models::unexpected_text(*value), "a sequence").to_string()));
  }
  std::vector<tm_models::Json> out;
  out.reserve(value->size());
  for (auto& v : *value) out.push_back(std::move(v));
  return out;
}

HttpResult<std::vector<tm_models::Json>> TmClient::query(std::string_view query,
                                                         const std::vector<tm_models::TimeInterval>& periods) const {
  auto body = query_reply(query, periods);
  if (!body) return std::unexpected(std::move(body.error()));
  // The url is built again only to label a decode failure.
  return read_query_reply(api_url({"query"}), *body);
}

}  // namespace tm_client
