// Structural diffs of two documents, given as values or as texts.
#pragma once

#include <string>
#include <string_view>

#include "kivo/model/value.hpp"

namespace kivo {

// The diff of two mappings as a value: { added, removed, changed, unchanged }
// (see diff_to_value). A value that is not a mapping counts as an empty one.
Value diff_mappings(const Value& first, const Value& second);

// The canonical JSON of the diff of two texts' roots, parsed as parse_root
// parses them (unresolved).
std::string diff_texts_to_json(std::string_view first, std::string_view second);

}  // namespace kivo
