// The document-level entry points the language bindings call: each takes a
// text or a value with its settings and returns the finished result, so a
// binding converts arguments, makes one of these calls and converts back.
#pragma once

#include <string>
#include <string_view>

#include "kivo/model/document.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

// The root mapping of `text` parsed with directives and random hints on,
// without resolution (an active document's markers stay unresolved).
Object parse_root(std::string_view text);

// The image of `text` (directives and random hints on). With `resolved`, an
// active document is resolved with default settings first and the image
// carries no metadata.
std::string compile(std::string_view text, bool resolved);

}  // namespace kivo
