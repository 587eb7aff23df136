#include "kivo/support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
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

std::expected<std::string, FileError> read_text_file(const std::string& path, std::size_t max_bytes) {
  auto data = read_file(path, max_bytes);
  if (data && !is_valid_utf8(*data)) {
    return std::unexpected(FileError{0, std::string(INVALID_UTF8_MESSAGE)});
  }
  return data;
}

namespace {

// Writes all of `data` to `fd`.
std::expected<void, FileError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // A device that accepts nothing would otherwise keep this loop going.
    if (n == 0) return std::unexpected(os_error(EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes in place, for targets that cannot be replaced by a rename: devices,
// pipes, sockets. They hold no earlier contents a failed write could cut.
std::expected<void, FileError> write_in_place(const std::string& path, std::string_view data) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(os_error(errno));
  Fd fd(raw);
  if (auto w = write_all(fd.get(), data); !w) return w;
  if (int err = fd.close_checked(); err != 0) return std::unexpected(os_error(err));
  return {};
}

// The file a path names once symbolic links are followed, as opening it for
// writing would: the replacement must land there, not turn the link into a
// file, also when the link names a file not created yet. At most 40 links
// are followed (the kernel's own limit); past that, or when a link cannot be
// read, the path is left as given and the system reports the problem.
std::string link_target(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string dest(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), dest.data(), dest.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= dest.size()) return path;
    dest.resize(static_cast<std::size_t>(n));
    if (dest.front() != '/') {
      const std::size_t slash = at.rfind('/');
      if (slash != std::string::npos) dest.insert(0, at, 0, slash + 1);
    }
    at = std::move(dest);
  }
  return path;
}

// Random bits for temporary names; uniqueness is enforced by O_EXCL, this
// only makes a clash (another writer of the same target) unlikely.
std::uint64_t name_bits() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::uint64_t x = now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                    (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return x;
}

// A new, empty file beside `target` ("dir/.name.<hex>.tmp"), opened for
// writing; `temp` receives its path. A name that exists is never reused.
std::expected<int, FileError> create_temp(const std::string& target, std::string& temp) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  static constexpr char kHex[] = "0123456789abcdef";
  // 16 attempts: a clash needs 64 equal random bits, so more than one
  // attempt means someone is creating these names on purpose.
  int err = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t bits = name_bits();
    std::string suffix(16, '0');
    for (char& c : suffix) {
      c = kHex[bits & 0xF];
      bits >>= 4;
    }
    temp = dir + "." + name + "." + suffix + ".tmp";
    int fd;
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) break;
  }
  return std::unexpected(os_error(err));
}

// Flushes the directory holding `path`, so the rename survives a crash. Not
// reported: the new contents are in place by then, and some file systems
// refuse to sync a directory.
void sync_parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, FileError> write_file(const std::string& path, std::string_view data) {
  if (!path_ok(path)) return std::unexpected(os_error(EINVAL));
  if (path.empty()) return std::unexpected(os_error(ENOENT));
  const std::string target = link_target(path);

  // An existing file must be writable by us, as it had to be when it was
  // overwritten in place: a rename alone would replace a read-only file.
  // Its permission bits carry over to the replacement.
  std::optional<mode_t> keep_mode;
  {
    int raw;
    do {
      raw = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw >= 0) {
      Fd existing(raw);
      struct stat st;
      if (::fstat(existing.get(), &st) != 0) return std::unexpected(os_error(errno));
      if (!S_ISREG(st.st_mode)) return write_in_place(target, data);
      keep_mode = st.st_mode & 07777;
    } else if (errno == ENXIO) {
      return write_in_place(target, data);  // a FIFO without a reader
    } else if (errno != ENOENT) {
      return std::unexpected(os_error(errno));
    }
  }

  std::string temp;
  auto created = create_temp(target, temp);
  if (!created) return std::unexpected(created.error());
  Fd fd(*created);
  auto fail = [&](int err) {
    fd.close_checked();
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  };
  if (auto w = write_all(fd.get(), data); !w) return fail(w.error().code);
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.close_checked(); err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  sync_parent(target);
  return {};
}

}  // namespace kivo
