// The decimal text of numbers that is not JSON: the positional float text
// that markers, messages and the KIVO and KIVOL writers print, integer text,
// and the decimal reading behind the "float" hint, constraint bounds and
// markers. Canonical JSON floats are in kivo/support/text_out.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Shortest decimal text that reads back to `f`, written positionally with no
// exponent; NaN as "NaN", infinities as "inf" and "-inf".
std::string float_to_positional(double f);

// Appends float_to_positional(f), then ".0" when that has no '.', so the
// text reads back as a float rather than an integer.
void append_float_with_point(std::string& out, double f);

// Appends the decimal text of an integer.
void append_int(std::string& out, std::int64_t i);

// The decimal floating-point reading: optional sign, then inf/infinity/nan in
// any case, or digits with an optional fraction and exponent. White space
// anywhere, also around the number, makes it unreadable. Nearest binary64,
// ties to even; a magnitude out of range reads as infinity or zero.
std::optional<double> parse_decimal(std::string_view text);

// The value of unsigned decimal text whose spelling the caller has already
// checked (digits with an optional fraction and exponent, as parse_decimal
// reads them), negated when `negative`; out of range as parse_decimal. For
// the caster, which checks the spelling while it types a text and would
// otherwise check it twice.
double read_checked_decimal(std::string_view body, bool negative) noexcept;

}  // namespace kivo
