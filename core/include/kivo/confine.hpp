// The only way engine code reaches a file that a document names: the name is
// confined to a base directory, the file's size is checked, and a failed read
// becomes a short message. Every function here returns its problem as text;
// none throws.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo/file_io.hpp"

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

// Refuses a file above MAX_CONFINED_FILE_BYTES (links followed). A file whose
// metadata cannot be read passes: the read that follows reports it.
std::expected<void, std::string> check_file_size(const std::filesystem::path& path);

// "file not found: <requested>", "permission denied: <requested>", or the
// system's own description of any other failure.
std::string fmt_io_err(const FileError& error, std::string_view requested);

// A confined file read as text: where it is and what it holds.
struct ConfinedText {
  std::filesystem::path path;  // as jail_path gave it
  std::string text;            // valid UTF-8
};

// jail_path, check_file_size, then a UTF-8 read of the whole file, in that
// order; the error is the message of the step that refused (without any
// marker prefix).
std::expected<ConfinedText, std::string> read_confined_text(std::string_view base,
                                                           std::string_view requested);

// Confines a package name, or a path from a package manifest, to `root` (the
// packages directory, or a package's own directory). Stricter than jail_path:
// the path must be relative, must have no ".." component and no NUL byte, and
// whether the target exists or not, following its links must keep it inside
// the root. The result is the root joined with `relative` (not canonical).
std::expected<std::filesystem::path, std::string> confine_package_path(
    const std::filesystem::path& root, std::string_view relative);

// Path text for the options of a nested resolution: the path's bytes with
// every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace kivo
