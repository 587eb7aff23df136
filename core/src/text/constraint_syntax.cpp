#include "kivo/text/constraint_syntax.hpp"

#include <string>
#include <utility>
#include <vector>

#include "kivo/support/number_text.hpp"
#include "kivo/support/space.hpp"

namespace kivo {

Constraints parse_constraints(std::string_view text) {
  Constraints c;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece == "required") {
      c.required = true;
      continue;
    }
    if (piece == "readonly") {
      c.readonly = true;
      continue;
    }
    std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(piece.substr(0, colon));
    std::string_view arg = trim(piece.substr(colon + 1));
    if (name == "min") {
      c.min = parse_decimal(arg);
    } else if (name == "max") {
      c.max = parse_decimal(arg);
    } else if (name == "type") {
      c.type_name = std::string(arg);
    } else if (name == "pattern") {
      c.pattern = std::string(arg);
    } else if (name == "enum") {
      std::vector<std::string> values;
      std::size_t p = 0;
      while (values.size() < 4096) {
        std::size_t bar = arg.find('|', p);
        if (bar == std::string_view::npos) {
          values.emplace_back(arg.substr(p));
          break;
        }
        values.emplace_back(arg.substr(p, bar - p));
        p = bar + 1;
      }
      c.enum_values = std::move(values);
    }
  }
  return c;
}

}  // namespace kivo
