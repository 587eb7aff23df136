// Typing of value texts: by their spelling, or by an explicit type hint.
// The decimal reading is kivo/support/number_text.hpp, the random hints draw
// from kivo/support/random.hpp.
#pragma once

#include <cstdint>
#include <string_view>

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

// Applies an explicit type hint ("int", "float", "bool", "string", and with
// `random_hints` "random", "random:int", "random:bool", "random:float");
// other hints fall back to cast_scalar.
ScalarView cast_typed_scalar(std::string_view text, std::string_view hint, bool random_hints) noexcept;

}  // namespace kivo
