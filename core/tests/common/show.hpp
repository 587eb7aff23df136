// A readable form of a value for failure messages in the tests of layers
// below the JSON writer: its KIVO text, or the writer's refusal.
#pragma once

#include <string>

#include "kivo/text/serialize.hpp"

namespace kivo::test {

inline std::string show_value(const Value& v) {
  const Value wrapped = v.is_object() ? v : Value(Object{{"value", v}});
  auto text = serialize(wrapped, 0);
  return text ? *text : "<" + text.error().message + ">";
}

}  // namespace kivo::test
