// File confinement for names that documents supply. The canonical form of a
// path (links followed) decides where an existing file really is; for a file
// that does not exist yet the joined text is judged, and the part of it that
// does exist is resolved too, so a link on the way cannot lead out. The file
// is then opened as resolved, beneath a directory the caller named, with no
// link followed, so a path changed after the check cannot lead out either.
#include "kivo/engine/confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace kivo {
namespace {

namespace fs = std::filesystem;

bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

bool skippable(const fs::path& component) {
  const std::string& s = component.native();
  return s.empty() || s == ".";
}

// Whether `base`'s components are a prefix of `p`'s, ignoring empty and "."
// components (trailing separators, "./"), so /a/b holds /a/b/c and /a/b
// itself but not /a/bc.
bool within(const fs::path& p, const fs::path& base) {
  auto it = p.begin();
  const auto end = p.end();
  for (const fs::path& b : base) {
    if (skippable(b)) continue;
    while (it != end && skippable(*it)) ++it;
    if (it == end || it->native() != b.native()) return false;
    ++it;
  }
  return true;
}

std::string quoted(std::string_view prefix, std::string_view requested) {
  std::string out;
  out.reserve(prefix.size() + requested.size() + 2);
  out.append(prefix);
  out.append(requested);
  out.push_back('\'');
  return out;
}

std::string escapes(std::string_view requested) {
  return quoted("SECURITY: path escapes base directory: '", requested);
}

int open_retrying(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether a relative path has a ".." component.
bool climbs(std::string_view relative) {
  while (true) {
    std::size_t slash = relative.find('/');
    if (relative.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    relative.remove_prefix(slash + 1);
  }
}

// Cleared once the kernel answers that it has no openat2, or that a filter
// forbids it, so later opens go component by component at once.
std::atomic<bool> g_openat2_usable{true};

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileHandle, int> open_beneath_by_components(int dirfd, std::string_view relative, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    const std::size_t len = slash == std::string_view::npos ? std::string_view::npos : slash - start;
    std::string_view part = relative.substr(start, len);
    if (part == "..") return std::unexpected(EXDEV);
    if (part.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) parts.emplace_back(".");
  FileHandle held;
  int at = dirfd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = open_retrying(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // O_PATH with O_NOFOLLOW takes a link for a non-directory: say which.
      struct stat st;
      if (err == ENOTDIR && ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return std::unexpected(err);
    }
    FileHandle next(fd);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
    held = std::move(next);
    at = held.get();
  }
  int fd = open_retrying(at, parts.back().c_str(), flags);
  if (fd < 0) return std::unexpected(errno);
  return FileHandle(fd);
}

std::expected<FileHandle, int> open_beneath(int dirfd, std::string_view relative, int flags) {
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  // The kernel allows a ".." that stays beneath; the paths opened here are
  // resolved already and have none, so one is refused the same both ways.
  if (climbs(relative)) return std::unexpected(EXDEV);
  if (g_openat2_usable.load(std::memory_order_relaxed)) {
    const std::string name = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return FileHandle(static_cast<int>(fd));
    const int err = errno;
    if (err != ENOSYS && err != EPERM && err != E2BIG) return std::unexpected(err);
    if (err != EPERM) g_openat2_usable.store(false, std::memory_order_relaxed);
  }
  return open_beneath_by_components(dirfd, relative, flags);
}

void ConfinedRoots::add(const std::filesystem::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
  if (ec || has_nul(canon.native())) return;
  for (const Root& r : roots_) {
    if (r.path == canon) return;
  }
  int fd = open_retrying(AT_FDCWD, canon.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  roots_.push_back(Root{std::move(canon), FileHandle(fd)});
}

const ConfinedRoots::Root* ConfinedRoots::holder(const std::filesystem::path& path,
                                                 std::string& relative) const {
  if (has_nul(path.native())) return nullptr;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return nullptr;
  const Root* best = nullptr;
  std::size_t best_depth = 0;
  for (const Root& r : roots_) {
    if (!within(real, r.path)) continue;
    std::size_t depth = 0;
    for (const fs::path& part : r.path) depth += skippable(part) ? 0 : 1;
    if (best == nullptr || depth > best_depth) {
      best = &r;
      best_depth = depth;
    }
  }
  if (best == nullptr) return nullptr;
  // The components of `real` after the root's.
  auto it = real.begin();
  for (const fs::path& b : best->path) {
    if (skippable(b)) continue;
    while (it != real.end() && skippable(*it)) ++it;
    ++it;
  }
  relative.clear();
  for (; it != real.end(); ++it) {
    if (skippable(*it)) continue;
    if (!relative.empty()) relative.push_back('/');
    relative += it->native();
  }
  return best;
}

std::expected<FileHandle, int> ConfinedRoots::open(const std::filesystem::path& path, int flags) const {
  std::string relative;
  const Root* root = holder(path, relative);
  if (root == nullptr) {
    // Below a base that does not exist nothing can be opened: say so as the
    // read would have.
    struct stat st;
    if (!has_nul(path.native()) && ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return std::unexpected(ENOENT);
    }
    return std::unexpected(EXDEV);
  }
  return open_beneath(root->dir.get(), relative, flags);
}

std::expected<OpenedFile, std::string> open_confined(const ConfinedRoots& roots,
                                                     const std::filesystem::path& path,
                                                     std::string_view requested) {
  auto fd = roots.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error() == ELOOP || fd.error() == EXDEV) return std::unexpected(escapes(requested));
    return std::unexpected(fmt_io_err(os_file_error(fd.error()), requested));
  }
  OpenedFile out;
  out.fd = std::move(*fd);
  if (::fstat(out.fd.get(), &out.st) != 0)
    return std::unexpected(fmt_io_err(os_file_error(errno), requested));
  if (S_ISDIR(out.st.st_mode)) return std::unexpected(fmt_io_err(os_file_error(EISDIR), requested));
  // A FIFO, socket or device would block the read or never end.
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(std::string("not a regular file: ").append(requested));
  if (auto size = size_check(static_cast<std::uint64_t>(out.st.st_size)); !size) {
    return std::unexpected(std::move(size.error()));
  }
  return out;
}

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::expected<std::filesystem::path, std::string> jail_path(std::string_view base,
                                                            std::string_view requested) {
  if (!requested.empty() && (requested[0] == '/' || requested[0] == '\\')) {
    return std::unexpected(quoted("SECURITY: rooted paths are not allowed: '", requested));
  }
  // An empty base names the working directory, as "." does; taken literally
  // it would have no components and so would hold every path.
  const fs::path base_text(base.empty() ? std::string_view(".") : base);
  std::error_code ec;
  fs::path root = fs::canonical(base_text, ec);
  if (ec) root = base_text;  // a missing base is used as written
  const fs::path joined = requested.empty() ? root : root / fs::path(requested);

  // A NUL byte would cut the name short at the system call and so name some
  // other file; such a path cannot exist, so only the text rules apply.
  if (!has_nul(requested)) {
    fs::path canon = fs::canonical(joined, ec);
    if (!ec) {
      if (within(canon, root)) return canon;
      return std::unexpected(escapes(requested));
    }
  }
  if (lossy_path_text(joined).find("..") != std::string::npos) {
    return std::unexpected(quoted("SECURITY: path traversal detected: '", requested));
  }
  if (!within(joined, root)) return std::unexpected(escapes(requested));
  if (!has_nul(requested)) {
    // The file is missing, but directories on the way may be links: the
    // existing part, resolved, must stay inside the resolved base.
    fs::path real_root = fs::weakly_canonical(root, ec);
    if (ec) real_root = root;
    fs::path real = fs::weakly_canonical(joined, ec);
    if (ec || !within(real, real_root)) return std::unexpected(escapes(requested));
  }
  return joined;
}

std::expected<void, std::string> size_check(std::uint64_t size) {
  if (size > MAX_CONFINED_FILE_BYTES) {
    std::string msg = "SECURITY: file too large (";
    msg += std::to_string(size);
    msg += " bytes, max 10485760)";
    return std::unexpected(std::move(msg));
  }
  return {};
}

std::string fmt_io_err(const FileError& error, std::string_view requested) {
  std::string out;
  if (error.code == ENOENT) {
    out = "file not found: ";
  } else if (error.code == EACCES || error.code == EPERM) {
    out = "permission denied: ";
  } else {
    return error.message();
  }
  out.append(requested);
  return out;
}

std::expected<ConfinedText, std::string> read_confined_text(std::string_view base,
                                                            std::string_view requested) {
  auto path = jail_path(base, requested);
  if (!path) return std::unexpected(std::move(path.error()));
  ConfinedRoots roots;
  roots.add(std::string(base.empty() ? std::string_view(".") : base));
  auto file = open_confined(roots, *path, requested);
  if (!file) return std::unexpected(std::move(file.error()));
  // The bound also covers a file that grew after the size check.
  auto text = read_descriptor(file->fd.get(), MAX_CONFINED_FILE_BYTES);
  if (text && !is_valid_utf8(*text)) text = std::unexpected(FileError{0, std::string(INVALID_UTF8_MESSAGE)});
  if (!text) return std::unexpected(fmt_io_err(text.error(), requested));
  return ConfinedText{std::move(*path), std::move(*text)};
}

std::expected<std::filesystem::path, std::string> confine_package_path(const std::filesystem::path& root,
                                                                       std::string_view relative) {
  if (relative.empty()) return std::unexpected(std::string("SECURITY: empty package path"));
  if (relative[0] == '/' || relative[0] == '\\') {
    return std::unexpected(quoted("SECURITY: rooted package paths are not allowed: '", relative));
  }
  if (has_nul(relative)) {
    return std::unexpected(std::string("SECURITY: package path contains a NUL byte"));
  }
  const fs::path rel(relative);
  for (const fs::path& part : rel) {
    if (part.native() == "..") {
      return std::unexpected(quoted("SECURITY: package path traversal detected: '", relative));
    }
  }
  // Links are followed for whatever part of the path exists, whether or not
  // the target itself does.
  std::error_code ec;
  const fs::path root_text = root.empty() ? fs::path(".") : root;
  fs::path real_root = fs::weakly_canonical(root_text, ec);
  if (ec) real_root = root_text;
  fs::path real = fs::weakly_canonical(real_root / rel, ec);
  if (ec || !within(real, real_root)) {
    return std::unexpected(quoted("SECURITY: package path escapes packages directory: '", relative));
  }
  return root / rel;
}

}  // namespace kivo
