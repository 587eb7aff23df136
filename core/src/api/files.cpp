/*
 * Reads, resolves and saves document files. Reading is capped at MAX_DOCUMENT_FILE_BYTES.
 * Resolution fills a missing base path with the file's directory. Saving writes serialize()'s text
 * or returns its error.
 */
#include "kivo/api/files.hpp"

#include <utility>

#include "kivo/api/documents.hpp"

namespace kivo {

std::expected<std::string, FileError> read_document_file(std::string_view path) {
  return read_text_file(std::string(path), MAX_DOCUMENT_FILE_BYTES);
}

// Trailing slashes are dropped first. "a/b/" and "a//b" give "a", "doc" gives the empty string,
// "/doc" gives "/", and "/" or "" gives no path.
std::optional<std::string> default_base_path(std::string_view file_path) {
  std::string_view path = file_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

std::expected<Value, DocumentFileError> resolve_file(std::string_view path, Options options) {
  auto text = read_document_file(path);
  if (!text) return std::unexpected(DocumentFileError(std::move(text.error())));
  // Text too large is refused before parsing, as check_text does.
  if (auto fits = check_input_limits(*text); !fits) {
    return std::unexpected(DocumentFileError(std::move(fits.error())));
  }
  if (!options.base_path) options.base_path = default_base_path(path);
  return resolve_text(*text, options, ResultShape::Root);
}

std::expected<void, SaveError> save_document(std::string_view path, const Value& value) {
  auto text = serialize(value, 0);
  if (!text) return std::unexpected(SaveError(std::move(text.error())));
  auto written = write_file(std::string(path), *text);
  if (!written) return std::unexpected(SaveError(std::move(written.error())));
  return {};
}

}  // namespace kivo
