#include "kivo/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kivo {
namespace {

// glibc offers the GNU strerror_r (returns the text) unless strict POSIX is
// requested (returns a status); accept either.
[[maybe_unused]] const char* pick_strerror(char* result, const char*) { return result; }
[[maybe_unused]] const char* pick_strerror(int status, const char* buf) {
  return status == 0 ? buf : nullptr;
}

FileError os_error(int code) {
  char buf[256];
  buf[0] = '\0';
  const char* text = pick_strerror(strerror_r(code, buf, sizeof buf), buf);
  FileError e;
  e.code = code;
  if (text != nullptr && *text != '\0') {
    e.description = text;
  } else {
    e.description = "Unknown error " + std::to_string(code);
  }
  return e;
}

// A path with a NUL byte would be cut short by the system call; refuse it.
bool path_ok(const std::string& path) { return path.find('\0') == std::string::npos; }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports the close error (a delayed write error shows here).
  int close_checked() noexcept {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

FileError os_file_error(int code) { return os_error(code); }

std::string FileError::message() const {
  if (code == 0) return description;
  std::string out = description;
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

std::expected<std::string, FileError> read_file(const std::string& path, std::size_t max_bytes) {
  if (!path_ok(path)) return std::unexpected(os_error(EINVAL));
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  return read_descriptor(fd.get(), max_bytes);
}

std::expected<std::string, FileError> read_descriptor(int fd, std::size_t max_bytes) {
  std::string data;
  std::size_t chunk = 64 * 1024;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One read of the announced size, plus one byte to see growth or EOF.
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(os_error(EFBIG));
    chunk = static_cast<std::size_t>(size) + 1;
  }
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      std::size_t want = used + chunk;
      if (want > max_bytes && max_bytes != std::numeric_limits<std::size_t>::max()) {
        want = max_bytes + 1;
      }
      data.resize(want);
      chunk = used < 64 * 1024 ? 64 * 1024 : used;  // grow geometrically
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return std::unexpected(os_error(EFBIG));
  }
  data.resize(used);
  return data;
}

std::expected<std::string, FileError> read_text_file(const std::string& path,
                                                     std::size_t max_bytes) {
  auto data = read_file(path, max_bytes);
  if (data && !is_valid_utf8(*data)) {
    return std::unexpected(FileError{0, std::string(INVALID_UTF8_MESSAGE)});
  }
  return data;
}

std::expected<void, FileError> write_file(const std::string& path, std::string_view data) {
  if (!path_ok(path)) return std::unexpected(os_error(EINVAL));
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // A device that accepts nothing would otherwise keep this loop going.
    if (n == 0) return std::unexpected(os_error(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (int err = fd.close_checked(); err != 0) return std::unexpected(os_error(err));
  return {};
}

namespace {

// Bytes of the well-formed UTF-8 character at p (at least one byte before
// end); otherwise minus the length of its longest well-formed prefix (at
// least 1), which a lossy reading replaces by one U+FFFD.
int utf8_char_len(const unsigned char* p, const unsigned char* end) noexcept {
  unsigned char c = *p;
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (end - p <= i) return -i;
    const unsigned char d = p[i];
    const bool ok = i == 1 ? (d >= lo && d <= hi) : (d & 0xC0) == 0x80;
    if (!ok) return -i;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    const int len = utf8_char_len(p, end);
    if (len < 0) return false;
    p += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    const int len = utf8_char_len(p, end);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
      p += len;
    } else {
      out += "\xEF\xBF\xBD";
      p += -len;
    }
  }
  return out;
}

}  // namespace kivo
