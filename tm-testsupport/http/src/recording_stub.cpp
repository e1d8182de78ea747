/*
 * Every request enters one handler, which turns it into a record, stores that under the mutex and
 * then asks the reply function for the answer. The answer goes out as a sized body or as a stream
 * that fails after its last byte. The server runs on its own thread, while the test reads copies
 * of the records under the same mutex.
 */
#include "tm_testsupport/recording_stub.hpp"

#include <cstring>
#include <stdexcept>

namespace tm_client_test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII capitals only ('A' is 65, plus 32 gives 97, 'a'); other bytes must match
    // exactly.
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// A body that ends with an error after its bytes: the client sees a reply
// whose body breaks off.
class CutOff : public tm_http::BodyStream {
 public:
  explicit CutOff(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    // The error comes one call after the last bytes: five bytes read into a buffer of three give
    // 3, then 2, then the error. An empty body fails on the first read.
    if (sent_ == bytes_.size()) return std::unexpected(std::string("cut off on purpose"));
    const std::size_t n = std::min(buf.size(), bytes_.size() - sent_);
    std::memcpy(buf.data(), bytes_.data() + sent_, n);
    sent_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t sent_ = 0;
};

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

bool Recorded::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

RecordingStub::RecordingStub(ReplyFn reply, std::uint16_t port, unsigned workers) : reply_(std::move(reply)) {
  tm_http::ServerSettings s;
  s.address = "127.0.0.1";
  s.port = port;
  s.workers = workers;
  s.stop_on_signals = false;
  s.grace_seconds = 1;
  server_ = std::make_unique<tm_http::HttpServer>(s);
  auto handler = [this](tm_http::Request& req) {
    Recorded r;
    r.at = std::chrono::steady_clock::now();
    r.line = req.method() + " " + req.target() + (req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
    for (const auto& e : req.headers().entries()) r.headers.push_back(e);
    if (auto b = req.body("json")) r.body = std::string(*b);
    {
      std::lock_guard lk(mu_);
      // Stored before the reply is made, so a client that has its answer finds its request already
      // counted.
      requests_.push_back(r);
    }
    // Called without the lock, so the reply function may itself use requests() or count(). With
    // several workers its calls can overlap.
    StubReply out = reply_(r);
    if (out.cut_off) {
      return tm_http::Outcome::success(
          tm_http::Response::streamed(out.status, out.content_type, std::make_unique<CutOff>(out.body)));
    }
    return tm_http::Outcome::success(tm_http::Response::sized(out.status, out.content_type, std::move(out.body)));
  };
  std::vector<tm_http::Route> routes;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    routes.push_back(tm_http::Route(method, "/<path..>", handler).reading("json"));
  }
  if (auto m = server_->mount("/", std::move(routes)); !m) throw std::runtime_error(m.error());
  if (auto ig = server_->ignite(); !ig) throw std::runtime_error(ig.error());
  port_ = server_->port();
  thread_ = std::thread([this] { server_->run(); });
}

RecordingStub::~RecordingStub() {
  // The thread must end before the members are destroyed, because the handler uses the mutex, the
  // list and the reply function.
  server_->stop();
  thread_.join();
}

std::vector<Recorded> RecordingStub::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t RecordingStub::count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

}  // namespace tm_client_test
