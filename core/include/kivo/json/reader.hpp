// A strict RFC 8259 JSON reader producing document values.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "kivo/model/value.hpp"

namespace kivo {

inline constexpr int MAX_JSON_DEPTH = 128;

struct JsonError {
  std::string description;
  std::size_t line = 0;    // 1-based; 0 when there is no position
  std::size_t column = 0;  // 1-based, in characters of the line

  // "description at line N column M", or the description alone.
  std::string message() const;
};

// Reads one JSON text: integers that fit i64 become Int, other numbers Float,
// a repeated member keeps its last value, nesting is capped at 128 levels.
std::expected<Value, JsonError> read_json(std::string_view text);

}  // namespace kivo
