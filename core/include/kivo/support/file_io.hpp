// Whole-file reading and writing with the operating system's error report,
// shared by the bindings, the engine and the KIVOL reader. Reading is bounded
// by a caller's byte limit; writing replaces a file atomically.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "kivo/support/utf8.hpp"

namespace kivo {

// Message of a text file that is not UTF-8. Carries no error number.
inline constexpr std::string_view INVALID_UTF8_MESSAGE = "stream did not contain valid UTF-8";

struct FileError {
  int code = 0;             // errno; 0 for failures that are not the system's
  std::string description;  // strerror text, or the message of a non-system failure

  // "description (os error N)", or the description alone when code is 0.
  std::string message() const;
};

// The error of a failed system call: its errno and the system's text for it.
FileError os_file_error(int code);

// Reads the whole file. Content beyond `max_bytes` fails with EFBIG, so an
// endless device cannot exhaust memory.
std::expected<std::string, FileError> read_file(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Reads an open descriptor to its end, as read_file does.
std::expected<std::string, FileError> read_descriptor(
    int fd, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// As read_file, and the content must be valid UTF-8 (no surrogates, no
// overlong forms); otherwise a code-0 error with INVALID_UTF8_MESSAGE.
std::expected<std::string, FileError> read_text_file(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Creates the file or replaces its contents, atomically: the data goes to a
// new file beside it (same directory, so the rename cannot cross file
// systems), which is synced and renamed over the target, and the directory is
// synced. On any failure the temporary file is removed and the target keeps
// its old contents byte for byte. A replaced file keeps its permission bits
// and must be writable, as for writing in place; a new one gets 0666 less the
// umask. A symbolic link is followed and the file it names is replaced. The
// directory must be writable. Devices and pipes are written in place.
std::expected<void, FileError> write_file(const std::string& path, std::string_view data);

}  // namespace kivo
