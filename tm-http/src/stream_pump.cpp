// How a connection sends a streamed body: read on the stream pool (or on a
// thread of its own when its reads wait for a producer), written from the
// lane, so that a slow reader holds no thread.
#include "connection.hpp"

#include <future>
#include <span>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "tm_platform/log.hpp"
#include "chunk_framing.hpp"

namespace tm_http::detail {
namespace {

constexpr std::size_t kPiecesPerRead = 16;

}  // namespace

bool Connection::write_wait(std::string data) {
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  auto holder = std::make_shared<std::string>(std::move(data));
  // The connection waits for the pump, so nothing else touches the socket.
  net::post(lane.ioc, [self = shared_from_this(), done, holder] {
    self->arm(self->send_timeout());
    net::async_write(self->sock, net::buffer(*holder), [self, done, holder](beast::error_code ec, std::size_t) {
      self->disarm();
      done->set_value(!ec);
    });
  });
  while (fut.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
    if (t.halted.load()) return false;
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return false;
  }
}

void Connection::start_pump() {
  if (pending_stream->reads_wait()) return pump_on_thread();
  source = std::move(pending_stream);
  stream_chunked = version == 11 && !stream_length;
  streamed = 0;
  read_next();
}

void Connection::read_next() {
  net::post(t.streams.get_executor(), [self = shared_from_this()] { self->read_piece(); });
}

void Connection::read_piece() {
  const std::size_t want = piece_size * kPiecesPerRead;
  std::expected<std::size_t, std::string> got;
  if (stream_chunked) {
    piece_in.resize(want);
    got = source->read(std::span<char>(piece_in.data(), piece_in.size()));
  } else {
    piece_out.resize(want);  // no framing: read straight into what is written
    got = source->read(std::span<char>(piece_out.data(), piece_out.size()));
  }
  const char* failure = nullptr;
  if (!got) {
    TM_ERROR(t.target(), "Streamed body failed: {}", got.error());
    failure = "";
  } else if (stream_length && (*got == 0 ? streamed != *stream_length : *got > *stream_length - streamed)) {
    // A sized body must be exactly as long as its Content-Length said.
    failure = *got == 0 ? "it ended before its length" : "it ran past its length";
    TM_ERROR(t.target(), "Streamed body failed: {}", failure);
  }
  if (failure || *got == 0) {
    source.reset();  // the source is closed once its body has been sent or abandoned
    const bool ok = !failure;
    net::post(lane.ioc, [self = shared_from_this(), ok] { self->end_stream(ok); });
    return;
  }
  streamed += *got;
  if (stream_chunked) {
    piece_out.clear();
    detail::append_pieces(piece_out, std::string_view(piece_in.data(), *got), piece_size, true);
  } else {
    piece_out.resize(*got);
  }
  net::post(lane.ioc, [self = shared_from_this()] { self->write_piece(false); });
}

void Connection::write_piece(bool last) {
  arm(send_timeout());
  net::async_write(sock, net::buffer(piece_out), [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
    self->disarm();
    if (ec) {
      self->source.reset();
      self->drop_stream_buffers();
      return self->abort_now();
    }
    if (!last) return self->read_next();
    self->drop_stream_buffers();
    self->after_reply();
  });
}

void Connection::end_stream(bool ok) {
  if (!ok) {
    drop_stream_buffers();
    return abort_now();
  }
  if (!stream_chunked) {
    drop_stream_buffers();
    return after_reply();
  }
  piece_out = detail::kLastChunk;
  write_piece(true);
}

void Connection::drop_stream_buffers() {
  piece_in = std::vector<char>();
  piece_out = std::string();
}

void Connection::pump_on_thread() {
  auto self = shared_from_this();
  auto source = std::shared_ptr<BodyStream>(std::move(pending_stream));
  const std::optional<std::uint64_t> length = stream_length;
  const bool chunked = version == 11 && !length;
  const std::size_t piece = piece_size;
  t.start_pump([self, source, chunked, piece, length]() mutable {
    auto work = net::make_work_guard(self->lane.ioc);
    // A read may take several pieces that are ready at once; each still
    // goes out as a chunk of its own, in one write, which saves a round
    // trip through the lane per piece.
    std::vector<char> block(piece * kPiecesPerRead);
    bool ok = true;
    std::uint64_t sent = 0;
    for (;;) {
      auto got = source->read(std::span<char>(block.data(), block.size()));
      if (!got) {
        TM_ERROR(self->t.target(), "Streamed body failed: {}", got.error());
        ok = false;
        break;
      }
      // A sized body must be exactly as long as its Content-Length said.
      if (length && (*got == 0 ? sent != *length : *got > *length - sent)) {
        TM_ERROR(self->t.target(), "Streamed body failed: {}", *got == 0 ? "it ended before its length" : "it ran past its length");
        ok = false;
        break;
      }
      if (*got == 0) break;
      sent += *got;
      std::string data;
      detail::append_pieces(data, std::string_view(block.data(), *got), piece, chunked);
      if (!self->write_wait(std::move(data))) {
        ok = false;
        break;
      }
    }
    if (ok && chunked) ok = self->write_wait(std::string(detail::kLastChunk));
    source.reset();  // the source is closed once its body has been sent or abandoned
    net::post(self->lane.ioc, [self, ok] {
      if (!ok) return self->abort_now();
      self->after_reply();
    });
  });
}

}  // namespace tm_http::detail
