// Typing of value texts, type hints, constraint syntax and the per-thread
// random generator.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivo/model/document.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

// A typed scalar that refers to its text instead of owning a copy, so a
// consumer can build its own string object straight from the input. `tag` is
// String, Int, Float, Bool or Null; `text` is the String payload and points
// into the text that was cast.
struct ScalarView {
  Tag tag = Tag::Null;
  union {
    std::int64_t i = 0;
    double f;
    bool b;
  };
  std::string_view text;

  static ScalarView string(std::string_view s) noexcept {
    ScalarView v;
    v.tag = Tag::String;
    v.text = s;
    return v;
  }
  static ScalarView integer(std::int64_t x) noexcept {
    ScalarView v;
    v.tag = Tag::Int;
    v.i = x;
    return v;
  }
  static ScalarView floating(double x) noexcept {
    ScalarView v;
    v.tag = Tag::Float;
    v.f = x;
    return v;
  }
  static ScalarView boolean(bool x) noexcept {
    ScalarView v;
    v.tag = Tag::Bool;
    v.b = x;
    return v;
  }
  static ScalarView null() noexcept { return ScalarView{}; }
};

// The owning Value of a scalar view.
Value scalar_value(const ScalarView& v);

// Types a value text by its spelling: quoted strings, true/false/null,
// decimal integers and decimals, anything else a string. Total.
ScalarView cast_scalar(std::string_view text) noexcept;
Value cast(std::string_view text);

// Applies an explicit type hint ("int", "float", "bool", "string", the random
// hints); unknown hints fall back to `cast`.
ScalarView cast_typed_scalar(std::string_view text, std::string_view hint, bool random_hints) noexcept;
Value cast_typed_with(std::string_view text, std::string_view hint, bool random_hints);

// The decimal floating-point reading: optional sign, then inf/infinity/nan in
// any case, or digits with an optional fraction and exponent. White space
// anywhere, also around the number, makes it unreadable. Nearest binary64,
// ties to even.
std::optional<double> parse_decimal(std::string_view text);

// The text between the brackets of a constraint declaration. Lenient.
Constraints parse_constraints(std::string_view text);

// One draw of the calling thread's xorshift64 generator. It is seeded from
// the system's entropy source mixed with the clock, and seeded again in a
// child process after fork. Not a cryptographic generator: its values are
// guessable from earlier ones and are no secrets.
std::uint64_t next_random() noexcept;

}  // namespace kivo
