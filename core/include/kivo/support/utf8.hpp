// UTF-8 checks shared by every layer: the strict validator (no overlong
// forms, no surrogates, nothing above U+10FFFF) that file reading, the
// engine and the WebAssembly decoder apply, and the lossy reading that
// replaces what is ill-formed.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Strict UTF-8 validation.
bool is_valid_utf8(std::string_view s) noexcept;

// The text with each ill-formed sequence (the longest prefix of a character
// that cannot be completed, or a stray byte) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kivo
