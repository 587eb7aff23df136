/*
 * Compares two objects key by key. Keys only in the first are removed, keys only in the second are
 * added, keys with equal values are unchanged, and keys whose values differ are changed, with both
 * values kept. diff_to_value then packs these four groups into one object.
 */
#include "kivo/diff/diff.hpp"

#include <algorithm>

namespace kivo {

DiffResult diff(const Object& first, const Object& second) {
  DiffResult out;
  for (const auto& [key, value] : first) {
    const Value* other = second.find(key);
    if (other == nullptr) {
      out.removed.insert(std::string_view(key), value);
    } else if (value == *other) {
      out.unchanged.push_back(key);
    } else {
      out.changed.push_back({key, DiffChange{value, *other}});
    }
  }
  for (const auto& [key, value] : second) {
    if (!first.contains(key)) out.added.insert(std::string_view(key), value);
  }
  // std::string compares as unsigned bytes, a proper prefix first.
  std::sort(out.unchanged.begin(), out.unchanged.end());
  return out;
}

Value diff_to_value(const DiffResult& result) {
  Object changed;
  changed.reserve(result.changed.size());
  for (const auto& [key, change] : result.changed) {
    // Each changed key maps to an object holding "from" (the first object's value) and "to" (the
    // second's).
    changed.insert(std::string_view(key), Value(Object{{"from", change.from}, {"to", change.to}}));
  }
  Array unchanged;
  unchanged.reserve(result.unchanged.size());
  for (const std::string& key : result.unchanged) unchanged.emplace_back(key);
  Object out;
  out.insert("added", Value(result.added));
  out.insert("removed", Value(result.removed));
  out.insert("changed", Value(std::move(changed)));
  out.insert("unchanged", Value(std::move(unchanged)));
  return Value(std::move(out));
}

}  // namespace kivo
