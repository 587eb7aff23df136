// Value equality for tests of writers that may reorder keys: NaN equals NaN
// and the order of an object's keys does not count.
#pragma once

#include <cmath>

#include "kivo/model/value.hpp"

namespace kivo::test {

inline bool same_value(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  if (a.is_float())
    return a.as_float() == b.as_float() || (std::isnan(a.as_float()) && std::isnan(b.as_float()));
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i) {
      if (!same_value(a.as_array()[i], b.as_array()[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.as_object().size() != b.as_object().size()) return false;
    for (const auto& [k, v] : a.as_object()) {
      const Value* w = b.as_object().find(k);
      if (!w || !same_value(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kivo::test
