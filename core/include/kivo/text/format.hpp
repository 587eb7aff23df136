// The canonical formatter of KIVO text.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Rewrites KIVO text into canonical layout without changing what it means.
std::string format_document(std::string_view text);

}  // namespace kivo
