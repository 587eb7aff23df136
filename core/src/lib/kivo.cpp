/*
 * Parses text into a root object, giving an empty Object whenever the parsed root is not an
 * object.
 */
#include "kivo/kivo.hpp"

#include <utility>

namespace kivo {

Object Kivo::parse(std::string_view text) {
  ParseResult result = parse_with(text, true, true);
  if (Object* root = result.root.if_object()) return std::move(*root);
  return Object{};
}

}  // namespace kivo
