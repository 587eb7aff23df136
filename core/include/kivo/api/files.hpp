// Documents read from and written to files: the size limit of a read, the
// base directory a loaded file resolves against, and the atomic save.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivo/api/input_limits.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/model/value.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/text/serialize.hpp"

namespace kivo {

// Files larger than this are refused: the parser reads far less, and the cap
// keeps an endless device from exhausting memory.
inline constexpr std::size_t MAX_DOCUMENT_FILE_BYTES = std::size_t{1} << 30;

// The text of a document file (UTF-8, at most MAX_DOCUMENT_FILE_BYTES).
std::expected<std::string, FileError> read_document_file(std::string_view path);

// The base directory a file's includes resolve against when none is given:
// the path without its last component, trailing slashes dropped ("a/b.kivo"
// gives "a", "/b.kivo" gives "/", a bare name gives ""), or nothing when the
// path has no parent ("/", "").
std::optional<std::string> default_base_path(std::string_view file_path);

// Why a document file gave no root: it was not read, or its text is past the
// parser's input limits.
using DocumentFileError = std::variant<FileError, InputTooLarge>;

// The file's root, parsed and, when active, resolved with `options`; a
// missing base path is the file's default_base_path.
std::expected<Value, DocumentFileError> resolve_file(std::string_view path, Options options);

// Why a value was not saved: it has no KIVO text, or the file was not written.
using SaveError = std::variant<WriteError, FileError>;

// Writes the KIVO text of `value` to the file, replacing it atomically.
std::expected<void, SaveError> save_document(std::string_view path, const Value& value);

}  // namespace kivo
