// Key-by-key comparison of two top-level mappings.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kivo/model/value.hpp"

namespace kivo {

struct DiffChange {
  Value from;
  Value to;
};

// Every key of either mapping lands in exactly one group.
struct DiffResult {
  Object added;    // only in the second mapping, with its value there
  Object removed;  // only in the first mapping, with its value there
  std::vector<std::pair<std::string, DiffChange>> changed;  // in both, values differ
  std::vector<std::string> unchanged;                       // in both, equal; sorted byte-wise
};

// Compares the first level only: a nested difference makes the whole key a
// change. Values are equal as Value's operator== has it: tags must match,
// floats compare as IEEE numbers (NaN is unequal to itself), objects
// regardless of entry order. Values are copied; the inputs are not modified.
DiffResult diff(const Object& first, const Object& second);

// {"added": {...}, "removed": {...}, "changed": {key: {"from", "to"}},
//  "unchanged": [keys]}.
Value diff_to_value(const DiffResult& result);

}  // namespace kivo
