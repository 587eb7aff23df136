// Arithmetic of the "calc" marker: numbers, + - * / %, parentheses, and the
// substitution of other keys' numbers into the expression text. Nothing is
// executed; the evaluator knows no names of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/model/value.hpp"

namespace kivo {

// An expression longer than this is refused before any substitution.
inline constexpr std::size_t MAX_CALC_EXPRESSION_BYTES = 4096;
// The expression text may not grow beyond this during substitution.
inline constexpr std::size_t MAX_CALC_RESOLVED_BYTES = 65536;
// Output cap of one replace_word call.
inline constexpr std::size_t MAX_WORD_REPLACEMENT_BYTES = 4194304;

// Evaluates an expression: white space around it is ignored, an empty text is
// 0, tokens left over after a complete expression are an error. Division or
// remainder by zero is an error; overflow gives an infinity. The error is
// the evaluator's message, e.g. "KIVO :calc — division by zero".
std::expected<double, std::string> safe_calc(std::string_view text);

// Replaces every whole-word occurrence of `word` in `text` (the neighbours
// are not ASCII letters, digits or "_"). The output stops at
// MAX_WORD_REPLACEMENT_BYTES, cut at a character boundary. An empty word
// changes nothing.
std::string replace_word(std::string_view text, std::string_view word, std::string_view replacement);

// safe_calc of `expression` as a stored value: a number by the numeric result
// rule (Int when integral and below 2^63 in magnitude, else Float), or the
// Calc error text of the evaluator's message. Used by the arithmetic tail of
// "ref".
Value calc_value(std::string_view expression);

// Outcome of the calc marker for one key.
struct CalcStep {
  Value value;                   // to store under the key
  bool ends_processing = false;  // the two length errors end the key's markers
};

// The calc marker: `object` holds `key`, `root` is the document root (it may
// be the same object). Numeric top-level entries, then numeric siblings, are
// substituted as whole words, then dotted paths naming numbers in the root;
// the result is evaluated. nullopt when the key is missing or its value is
// not a String (the marker then does nothing). Reads only.
std::optional<CalcStep> apply_calc(const Object& object, std::string_view key, const Value& root);

}  // namespace kivo
