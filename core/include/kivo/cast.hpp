// Typing of value texts, type hints, constraint syntax and the per-thread
// random generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo/document.hpp"
#include "kivo/value.hpp"

namespace kivo {

// Types a value text by its spelling: quoted strings, true/false/null,
// decimal integers and decimals, anything else a string. Total.
Value cast(std::string_view text);

// Applies an explicit type hint ("int", "float", "bool", "string", the random
// hints); unknown hints fall back to `cast`.
Value cast_typed_with(std::string_view text, std::string_view hint, bool random_hints);

// The decimal floating-point reading: optional sign, then inf/infinity/nan in
// any case, or digits with an optional fraction and exponent. Surrounding
// white space is trimmed first. Nearest binary64, ties to even.
std::optional<double> parse_decimal(std::string_view text);

// The text between the brackets of a constraint declaration. Lenient.
Constraints parse_constraints(std::string_view text);

// One draw of the calling thread's xorshift64 generator.
std::uint64_t next_random() noexcept;

}  // namespace kivo
