// The only way engine code reaches a file that a document names: the name is
// confined to a base directory, the file is opened beneath that directory
// with no link followed (so the file read is the file checked), only a
// regular file within the size limit is read, and a failed read becomes a
// short message. Every function here returns its problem as a value; none
// throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/support/file_io.hpp"

namespace kivo {

// Largest file the engine reads on a document's behalf (10 MiB, inclusive).
inline constexpr std::uint64_t MAX_CONFINED_FILE_BYTES = 10485760;

// Confines a document-supplied relative path to `base`.
//  - A path starting with "/" or "\" is refused as rooted.
//  - An existing file (symbolic links followed everywhere on the way) yields
//    its canonical path, which must lie inside the canonical base.
//  - A missing file yields the base joined with the path; any ".." in that
//    text is refused as traversal, and the part of it that exists must still
//    lie inside the base once its links are followed.
//  - A base that does not exist is used as written.
// "Inside" is decided on whole components: base /a/b does not hold /a/bc.
// Messages quote `requested` as written.
std::expected<std::filesystem::path, std::string> jail_path(std::string_view base,
                                                            std::string_view requested);

// Refuses a file size above MAX_CONFINED_FILE_BYTES: "SECURITY: file too
// large (N bytes, max 10485760)".
std::expected<void, std::string> size_check(std::uint64_t size);

// "file not found: <requested>", "permission denied: <requested>", or the
// system's own description of any other failure.
std::string fmt_io_err(const FileError& error, std::string_view requested);

// An owned file descriptor, closed on destruction; -1 when empty.
class FileHandle {
 public:
  FileHandle() noexcept = default;
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `relative` below the directory `dirfd` without following any
// symbolic link on the way and without leaving that directory: openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel offers it,
// otherwise component by component (open_beneath_by_components). A link
// anywhere on the way fails with ELOOP, a ".." component with EXDEV.
// `flags` are open(2) flags; O_NOFOLLOW and O_CLOEXEC are always added.
// The result is the descriptor or the errno.
std::expected<FileHandle, int> open_beneath(int dirfd, std::string_view relative, int flags);
// The portable way: each directory on the way opened with O_NOFOLLOW from the
// one before and checked to be a directory, the last component opened with
// O_NOFOLLOW. Used when openat2 is missing or refused (ENOSYS under old
// kernels, EPERM under some seccomp filters).
std::expected<FileHandle, int> open_beneath_by_components(int dirfd, std::string_view relative, int flags);

// The directories files may be opened beneath. A path is opened by resolving
// its links first (so a link that stays inside still works), then opening
// the resolved path below the root that holds it with no link followed: a
// directory swapped for a link after the check makes the open fail instead
// of leading out. Roots are the directories the caller named (the base of a
// top-level resolution, an absolute packages directory); documents never add
// any.
class ConfinedRoots {
 public:
  struct Root {
    std::filesystem::path path;  // canonical
    FileHandle dir;
  };
  // Opens `dir` (links followed: the caller chose it) as a root; a directory
  // that is missing or already held adds nothing.
  void add(const std::filesystem::path& dir);
  bool empty() const noexcept { return roots_.empty(); }
  // The root holding `path` once its existing part is resolved, and the
  // rest of it below that root; nullptr when no root holds it.
  const Root* holder(const std::filesystem::path& path, std::string& relative) const;
  // Opens `path` (as jail_path or confine_package_path gave it) for reading
  // without blocking: a FIFO or device cannot stall the resolution. EXDEV
  // when no root holds it (ENOENT when it does not exist either), ELOOP when
  // a link appeared on the way.
  std::expected<FileHandle, int> open(const std::filesystem::path& path, int flags) const;

 private:
  std::vector<Root> roots_;
};

// What a confined open reads: the descriptor's metadata decides, never the name.
struct OpenedFile {
  FileHandle fd;
  struct stat st{};
};

// Opens a file for a document through `roots` and checks the descriptor: a
// regular file of at most MAX_CONFINED_FILE_BYTES (the message of size_check
// when larger, "Is a directory (os error 21)" for a directory, "not a regular
// file: <requested>" for a FIFO, socket or device). A link that appeared on
// the way, or a path no root holds, is refused as escaping the base.
std::expected<OpenedFile, std::string> open_confined(const ConfinedRoots& roots,
                                                     const std::filesystem::path& path,
                                                     std::string_view requested);

// A confined file read as text: where it is and what it holds.
struct ConfinedText {
  std::filesystem::path path;  // as jail_path gave it
  std::string text;            // valid UTF-8
};

// jail_path, then the open beneath `base` (open_confined), the size check on
// the opened file and a UTF-8 read of it; the error is the message of the step
// that refused (without any marker prefix).
std::expected<ConfinedText, std::string> read_confined_text(std::string_view base,
                                                            std::string_view requested);

// Confines a package name, or a path from a package manifest, to `root` (the
// packages directory, or a package's own directory). Stricter than jail_path:
// the path must be relative, must have no ".." component and no NUL byte, and
// whether the target exists or not, following its links must keep it inside
// the root. The result is the root joined with `relative` (not canonical).
std::expected<std::filesystem::path, std::string> confine_package_path(const std::filesystem::path& root,
                                                                       std::string_view relative);

// Path text for the options of a nested resolution: the path's bytes with
// every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace kivo
