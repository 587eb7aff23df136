// The facade grouping the document-level operations.
#pragma once

#include <string_view>

#include "kivo/cast.hpp"
#include "kivo/document.hpp"
#include "kivo/json.hpp"
#include "kivo/parser.hpp"
#include "kivo/value.hpp"
#include "kivo/writers.hpp"

namespace kivo {

struct Kivo {
  // Parses with directives and random hints on and keeps only the root map.
  static Object parse(std::string_view text);
};

}  // namespace kivo
