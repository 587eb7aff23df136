// The canonical formatter of KIVO text: sorted keys, two spaces per level,
// and never a change of what the text means (the formatted text parses to
// the same document).
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Rewrites KIVO text into canonical layout without changing what it means.
// Total: any text formats. Parts whose reading depends on their exact layout
// keep their original order and relative indentation. The parser's input
// limits (kivo/text/parser.hpp) apply: text past them is not kept.
std::string format_document(std::string_view text);

}  // namespace kivo
