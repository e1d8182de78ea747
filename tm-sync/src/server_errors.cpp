/*
 * Both overloads keep the client's own text and append advice that depends on the kind of failure,
 * with the general one handing HTTP errors to the HTTP one.
 */
#include "server_errors.hpp"

#include <fmt/format.h>

namespace tm_sync {
namespace {

// A URL without an explicit port is shown with 80, the HTTP default.
std::string where(const tm_client::blocking::TmClient& client) {
  const auto& url = client.baseurl();
  return fmt::format("{} port {}", url.host(), url.port().value_or(80));
}

std::string no_answer(const tm_client::blocking::TmClient& client) {
  return fmt::format("no Timora server answers on {}: start tm-server, or give its host and port with --host and --port",
                     where(client));
}

}  // namespace

std::string server_error_text(const tm_client::blocking::TmClient& client, const tm_client::HttpError& error) {
  std::string text = error.to_string();
  if (error.is_connect()) text += " (" + no_answer(client) + ")";
  else if (error.is_timeout()) text += fmt::format(" (the Timora server on {} did not answer in time)", where(client));
  return text;
}

std::string server_error_text(const tm_client::blocking::TmClient& client, const tm_client::Error& error) {
  if (const auto* http = error.http()) return server_error_text(client, *http);
  // The wait for a server is recognised by its wording alone, so this phrase must match the
  // client's message. Lock errors are excluded first and keep their plain text.
  if (!error.lock() && error.to_string().find(" not responding after ") != std::string::npos)
    return error.to_string() + " (" + no_answer(client) + ")";
  return error.to_string();
}

}  // namespace tm_sync
