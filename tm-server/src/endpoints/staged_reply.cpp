/*
 * Wraps a written staging file as a streamed reply of known length. staged_reply rewinds the file
 * and moves it into a StagedBody, which the transport then reads piece by piece until the body is
 * destroyed.
 */
#include "staged_reply.hpp"

#include <memory>
#include <utility>

#include "tm_platform/os_error.hpp"

namespace tm_server::endpoints::detail {

namespace {

// Large pieces: the transport reads up to 16 of them at once, and a listing
// runs to hundreds of megabytes.
constexpr std::size_t kPieceSize = 64 * 1024;

// Owns the file and `held` for the life of the body. `held` is never read; keeping the pointer is
// what keeps its resource taken.
class StagedBody final : public BodyStream {
 public:
  StagedBody(tm_platform::StagingFile file, std::shared_ptr<void> held)
      : file_(std::move(file)), held_(std::move(held)) {}
  std::expected<std::size_t, std::string> read(std::span<char> buf) override {
    auto n = file_.read(buf);
    if (!n) return std::unexpected("staging file read failed: " + tm_platform::os_error_text(n.error()));
    return *n;
  }

 private:
  tm_platform::StagingFile file_;
  std::shared_ptr<void> held_;
};

}  // namespace

std::expected<Response, std::error_code> staged_reply(int status, std::string content_type,
                                                      tm_platform::StagingFile file, std::uint64_t size,
                                                      std::shared_ptr<void> held) {
  // A file just written stands at its end, and reading from there would yield nothing. This runs
  // before the Response exists, so a failure can still be answered as an error.
  if (auto ec = file.rewind()) return std::unexpected(ec);
  // `size` is announced before any byte is read, so the file must hold at least that many bytes.
  Response r = Response::streamed_sized(status, std::move(content_type), size,
                                        std::make_unique<StagedBody>(std::move(file), std::move(held)));
  r.piece_size = kPieceSize;
  return r;
}

}  // namespace tm_server::endpoints::detail
