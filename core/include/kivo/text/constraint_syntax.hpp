// The bracket syntax of constraint declarations, "[min:1, max:65535,
// required]", shared by the KIVO line parser and the KIVOL field reader.
#pragma once

#include <string_view>

#include "kivo/model/document.hpp"

namespace kivo {

// The text between the brackets: comma-separated items, each "required",
// "readonly" or "name:argument" with the names min, max (read by
// parse_decimal; unreadable leaves the bound unset), type, pattern and enum
// (values separated by '|', at most 4096). Lenient: white space around items,
// names and arguments is ignored, and unknown or malformed items are skipped.
// A later item replaces an earlier one of the same name.
Constraints parse_constraints(std::string_view text);

}  // namespace kivo
