/*
 * Copies a file to a new name, compares two files and reads the start of one. All three open their
 * inputs through the closing holder Fd and read through read_full, which turns short reads into
 * full pieces. Copying and comparing work piece by piece, so memory use does not grow with the
 * file size.
 */
#include "tm_platform/file_copy.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tm_platform/fault_injection.hpp"
#include "tm_platform/os_error.hpp"

namespace tm_platform {
namespace {

constexpr std::size_t kPiece = 65536;

// Closes its descriptor when it goes out of scope. Keep it a local: a copy would close the same
// number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to `n` bytes, fewer only at the end of the file.
std::expected<std::size_t, std::error_code> read_full(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A signal arrived before any data did; the bytes read so far are kept.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace

std::expected<std::uint64_t, std::error_code> copy_file_new(const std::filesystem::path& from,
                                                        const std::filesystem::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(last_os_error());
  // O_EXCL makes the call fail when the target exists, even as a symlink. The new file is readable
  // by its owner only, whatever the mode of the source.
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(last_os_error());
  std::vector<char> buf(kPiece);
  std::uint64_t total = 0;
  while (true) {
    auto n = read_full(in.fd, buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // read_full gives 0 only at the end. A file of 100000 bytes arrives as 65536, then 34464, then
    // 0.
    if (*n == 0) break;
    std::size_t done = 0;
    // write may take less than it was offered, so the piece is sent in as many calls as it needs.
    while (done < *n) {
      ssize_t w = ::write(out.fd, buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      done += static_cast<std::size_t>(w);
    }
    total += *n;
  }
  if (auto ec = faults::injected(faults::Op::Fsync)) return std::unexpected(ec);
  if (::fsync(out.fd) != 0) return std::unexpected(last_os_error());
  int fd = out.fd;
  // Ownership is taken from the holder first, or its destructor would close the descriptor a
  // second time.
  out.fd = -1;
  // The result matters because some file systems report a failed write only at close.
  if (::close(fd) != 0) return std::unexpected(last_os_error());
  return total;
}

std::expected<bool, std::error_code> same_file_content(const std::filesystem::path& a,
                                                       const std::filesystem::path& b) {
  Fd fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fa.fd < 0) return std::unexpected(last_os_error());
  Fd fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fb.fd < 0) return std::unexpected(last_os_error());
  struct stat sa{}, sb{};
  if (::fstat(fa.fd, &sa) != 0 || ::fstat(fb.fd, &sb) != 0) return std::unexpected(last_os_error());
  // Files of different size cannot be equal, which saves reading them.
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> ba(kPiece), bb(kPiece);
  while (true) {
    auto na = read_full(fa.fd, ba.data(), ba.size());
    if (!na) return std::unexpected(na.error());
    if (*na == 0) return true;
    // Asks for just as many bytes as the first file gave, so the two pieces line up; fewer means
    // the second file ended early.
    auto nb = read_full(fb.fd, bb.data(), *na);
    if (!nb) return std::unexpected(nb.error());
    if (*nb != *na || std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
  }
}

std::expected<std::string, std::error_code> read_file_prefix(const std::filesystem::path& path, std::size_t n) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(last_os_error());
  // All n bytes are allocated before reading, even for a small file, so n should be modest.
  std::string out(n, '\0');
  auto got = read_full(in.fd, out.data(), n);
  if (!got) return std::unexpected(got.error());
  // Cuts the unused zero bytes when the file is shorter than n.
  out.resize(*got);
  return out;
}

}  // namespace tm_platform
