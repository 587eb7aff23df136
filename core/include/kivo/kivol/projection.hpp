// KIVOL text to JSON: the canonical JSON array and NDJSON projections of a
// document's records, written through the canonical JSON writer. The output
// equals parse_lines_with(text, validate)->to_json() and ->to_ndjson(); it is
// made without building the records where possible, so it needs no more
// memory than its output.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kivo/kivol/model.hpp"
#include "kivo/kivol/ranges.hpp"

namespace kivo {

// Whole-document parse followed by the projection: "[" records joined by ","
// "]", or each record followed by a line feed. The parse's hard error (the
// same limits included) instead of any output. An installed Interrupt is
// polled as in parse_lines_with.
std::expected<std::string, KivolError> kivol_text_to_json(std::string_view text, bool validate);
std::expected<std::string, KivolError> kivol_text_to_ndjson(std::string_view text, bool validate);

// The same on the ranges of the text, read on `read.threads` threads: the
// same bytes or the same first hard error.
std::expected<std::string, KivolError> kivol_text_to_json(std::string_view text, bool validate,
                                                          const KivolReadOptions& read);
std::expected<std::string, KivolError> kivol_text_to_ndjson(std::string_view text, bool validate,
                                                            const KivolReadOptions& read);

}  // namespace kivo
