/*
 * Finds out what holds a TCP port by connecting to it, sending a small HTTP request and judging
 * the bytes that come back. Once the connection is made, each failure or unexpected reply counts
 * as another program; a 200 reply whose JSON object has the expected string fields counts as a
 * running server. Reading is bounded in both size and total time, so a silent or endless peer
 * can't hold up the caller.
 */
#include "tm_server/probe.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "tm_models/json.hpp"
#include "tm_platform/utf8.hpp"

namespace tm_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kMaxStored = 16384;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// IPv6 literals need brackets so that their colons aren't taken for the port separator: ::1
// becomes [::1].
std::string host_header(const tm_platform::IpAddress& a) {
  return a.v6 ? fmt::format("[{}]", a.to_string()) : a.to_string();
}

PortProbe other() { return {PortProbe::Kind::OtherProgram, {}}; }

}  // namespace

std::string browser_host(const tm_platform::IpAddress& addr) {
  if (addr.is_loopback() || addr.is_unspecified()) return "localhost";
  return host_header(addr);
}

PortProbe judge_probe_reply(std::string_view bytes, const tm_platform::IpAddress& addr, std::uint16_t port) {
  std::string text = tm_platform::utf8_lossy(bytes);
  // `status`, `words` and `body` are all views into `text`, which must stay alive and unchanged.
  std::string_view t = text;
  if (t.empty()) return other();
  std::string_view status = t.substr(0, t.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < status.size();) {
    while (i < status.size() && is_space(status[i])) ++i;
    std::size_t j = i;
    while (j < status.size() && !is_space(status[j])) ++j;
    if (j > i) words.push_back(status.substr(i, j - i));
    i = j;
  }
  // "HTTP/1.0 200 OK" gives three words; two are enough, as the reason phrase may be absent.
  if (words.size() < 2 || !words[0].starts_with("HTTP/") || words[1] != "200") return other();
  std::string_view body;
  if (auto p = t.find("\r\n\r\n"); p != std::string_view::npos) body = t.substr(p + 4);
  else if (auto q = t.find("\n\n"); q != std::string_view::npos) body = t.substr(q + 2);
  else return other();
  auto json = tm_models::parse_json(trim(body));
  if (!json || !json->is_object()) return other();
  // The returned pointer refers into `json` and is null for a missing or non-string field.
  auto str = [&](const char* k) -> const std::string* {
    auto it = json->find(k);
    if (it == json->end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* version = str("version");
  const std::string* hostname = str("hostname");
  if (!version || !hostname || !str("device_id")) return other();
  std::string msg = "Timora server " + *version + " (" + *hostname + ") is already running on port " +
                    std::to_string(port) + "; open http://" + browser_host(addr) + ":" + std::to_string(port) +
                    " in your browser or stop it first";
  return {PortProbe::Kind::RunningServer, std::move(msg)};
}

PortProbe probe_port(std::string_view address, std::uint16_t port, const ProbeTimeouts& timeouts) {
  auto addr = tm_platform::IpAddress::parse(address);
  if (!addr) return {};
  auto stream = tm_platform::TcpStream::connect(*addr, port, timeouts.connect);
  if (!stream) return {};
  if (!stream->set_read_timeout(timeouts.io) || !stream->set_write_timeout(timeouts.io)) return other();
  std::string request = "GET /api/0/info HTTP/1.0\r\nHost: " + host_header(*addr) +
                        "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (!stream->write_all(request)) return other();
  // The clock starts after the request is sent, so connecting and writing don't use up the reply
  // time.
  const auto deadline = Clock::now() + timeouts.reply;
  std::string stored, chunk;
  while (stored.size() < kMaxStored) {
    auto now = Clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast rounds down, so 0.4 ms left would become a zero timeout; the added 1 ms keeps it
    // positive.
    if (!stream->set_read_timeout(std::min<std::chrono::milliseconds>(left + 1ms, timeouts.io))) return other();
    chunk.clear();
    std::size_t n = 0;
    auto io = stream->read_some(chunk, kReadSize, n);
    if (io == tm_platform::TcpStream::Io::Eof) break;
    if (io == tm_platform::TcpStream::Io::TimedOut) continue;
    if (io == tm_platform::TcpStream::Io::Error) break;
    // With 16000 bytes stored and 4096 read, only 384 are kept.
    stored.append(chunk, 0, std::min(n, kMaxStored - stored.size()));
  }
  // Partial or empty replies are judged as well; JSON cut short fails to parse and counts as
  // another program.
  return judge_probe_reply(stored, *addr, port);
}

}  // namespace tm_server
