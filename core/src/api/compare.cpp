/*
 * Compares two documents and returns their differences as a value or as canonical JSON. A side
 * that is not an object is compared as an empty object.
 */
#include "kivo/api/compare.hpp"

#include "kivo/api/documents.hpp"
#include "kivo/diff/diff.hpp"
#include "kivo/json/writer.hpp"

namespace kivo {

Value diff_mappings(const Value& first, const Value& second) {
  static const Object kEmpty;
  const Object* a = first.if_object();
  const Object* b = second.if_object();
  return diff_to_value(diff(a != nullptr ? *a : kEmpty, b != nullptr ? *b : kEmpty));
}

std::string diff_texts_to_json(std::string_view first, std::string_view second) {
  const Object a = parse_root(first);
  const Object b = parse_root(second);
  return to_canonical_json(diff_to_value(diff(a, b)));
}

}  // namespace kivo
