// Strict reads: the document-level entry points of documents.hpp and
// files.hpp, refusing instead of guessing. A strict read fails on a text
// past the parser's input limits, on the parser's first error-severity
// finding (a line it skipped, a hint or constraint it cannot read, ...),
// and, for an active document, when the resolution leaves any error value
// in a key or finds an error of its own (an unknown marker, an include that
// is not found); it then names every one of them with its key's path and
// line. Reads that are not strict keep to the documents.hpp entry points,
// which record nothing and cost nothing more.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kivo/api/documents.hpp"
#include "kivo/api/input_limits.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/model/finding.hpp"
#include "kivo/model/value.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/text/tree_sink.hpp"

namespace kivo {

// The parse found an error.
struct SyntaxFailure {
  // The first finding of error severity in line order.
  Finding first;
  // The text of its line, without the line ending.
  std::string line;
  // Every finding of the parse, warnings included, in line order.
  Findings findings;
};

// "<message>: line <line> column <column>" of the first error.
std::string describe(const SyntaxFailure& failure);

// The resolution left errors.
struct ResolveFailure {
  // Every error value and every error-severity finding of the resolution,
  // placed on its key's line, in line order. Never empty.
  Findings errors;
};

// "2 error values: db.port (line 4): CONSTRAINT_ERR: ...; name (line 6): ...",
// each error with its path and line (the line left out when the key has
// none); "errors" instead of "error values" when the list holds an error of
// the resolution that is no value, such as an unknown marker.
std::string describe(const ResolveFailure& failure);

// Why a strict read refused: the text is past the input limits, does not
// parse cleanly, does not resolve cleanly, or (for a file) was not read.
using StrictFailure = std::variant<InputTooLarge, SyntaxFailure, ResolveFailure, FileError>;

// parse_root_into, strict: builds the root through `sink` and then fails on
// the first error of the parse (the sink's objects are then to be dropped).
// A text past the input limits is refused before the sink is called.
std::expected<void, StrictFailure> parse_root_into_strict(std::string_view text, TreeSink& sink);

// resolve_text, strict: the whole document is resolved before any error
// value is reported, so the failure lists all of them. `options.findings`
// is ignored.
std::expected<Value, StrictFailure> resolve_text_strict(std::string_view text, const Options& options,
                                                        ResultShape shape);

// The canonical JSON of resolve_text_strict's value.
std::expected<std::string, StrictFailure> resolve_text_to_json_strict(std::string_view text,
                                                                      const Options& options,
                                                                      ResultShape shape);

// resolve_file, strict: the file's text read, then resolve_text_strict with
// the file's default base path when none is given.
std::expected<Value, StrictFailure> resolve_file_strict(std::string_view path, Options options);

}  // namespace kivo
