// Checking a document: every finding of the parser and, for an active
// document, of its resolution, placed at its line and columns.
//
// The resolution's own findings and the error values it leaves in keys
// (CONSTRAINT_ERR and the other kinds, see kivo/model/resolve_error.hpp)
// are placed on the line of their key with the parse's key table. A text
// past the parser's input limits (kivo/api/input_limits.hpp) is not parsed:
// it gives the one finding "input-too-large" at line 0.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "kivo/api/documents.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/model/finding.hpp"
#include "kivo/support/file_io.hpp"

namespace kivo {

struct CheckSettings {
  // Nothing: resolve when the document is active. true: resolve it as if it
  // began with "!active". false: parse only.
  std::optional<bool> active;
  // The settings of the resolution (env, base_path, ...); its `findings` is
  // ignored: check_text collects them itself.
  Options options;
};

// The findings about `text`, sorted by line and column (findings at line 0,
// which concern no line, first). An installed Interrupt may stop the
// resolution, leaving partial findings for the caller to discard.
Findings check_text(std::string_view text, const CheckSettings& settings);

// check_text over the text of a document file (read as resolve_file reads
// it); a missing base path is the file's default_base_path.
std::expected<Findings, FileError> check_file(std::string_view path, CheckSettings settings);

}  // namespace kivo
