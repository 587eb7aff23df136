// The pieces of canonical JSON output shared by the writers over the Value
// tree and over the parser's compact tree: the byte order of object members
// and the layout of objects and arrays (the output cursor, string and float
// text are in kivo/support/text_out.hpp). Both writers must give identical
// bytes for the same document, so neither keeps its own copy.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/support/text_out.hpp"

namespace kivo::json {

using support::load_low;
using support::Out;
using support::put;
using support::write_float;
using support::write_string;

// The first eight key bytes as a big-endian number (zero-padded): comparing
// these numbers orders keys as their bytes do, except that equal prefixes
// still need the full comparison.
inline std::uint64_t key_prefix(std::string_view k) noexcept {
  std::uint64_t w;
  if (k.size() >= 8) {
    std::memcpy(&w, k.data(), 8);
  } else {
    w = load_low(k.data(), k.size());
  }
  return __builtin_bswap64(w);
}

// Visits the members of objects in byte order of their keys. `KeyOf` gives
// the key of an entry. The sort space is shared by all objects of one write:
// each object sorts its entries in its own slice above its parent's, so a
// whole document costs at most a few allocations however many objects it
// holds.
template <class Entry, class KeyOf>
class MemberOrder {
 public:
  // Calls member(o, entry, first) for each of the n entries in key order and
  // returns the final position. Members may write nested objects through the
  // same MemberOrder.
  template <class Member>
  char* each(char* o, const Entry* entries, std::size_t n, Member&& member) {
    if (n <= kSmall) {
      // Small objects sort by insertion on the stack; entries already in
      // order cost one comparison each.
      Slot local[kSmall];
      for (std::size_t i = 0; i < n; ++i) {
        const Slot s{key_prefix(KeyOf{}(entries[i])), &entries[i]};
        std::size_t j = i;
        for (; j > 0 && less(s, local[j - 1]); --j) local[j] = local[j - 1];
        local[j] = s;
      }
      for (std::size_t i = 0; i < n; ++i) o = member(o, *local[i].entry, i == 0);
      return o;
    }
    const std::size_t base = slots_.size();
    bool sorted = true;
    slots_.reserve(base + n);
    for (std::size_t i = 0; i < n; ++i) {
      slots_.push_back({key_prefix(KeyOf{}(entries[i])), &entries[i]});
      if (i && sorted && !less(slots_[base + i - 1], slots_[base + i])) sorted = false;
    }
    if (sorted) {
      slots_.resize(base);
      for (std::size_t i = 0; i < n; ++i) o = member(o, entries[i], i == 0);
    } else {
      std::sort(slots_.begin() + static_cast<std::ptrdiff_t>(base), slots_.end(), less);
      // Read each slot before recursing: children may grow (and move) the space.
      for (std::size_t i = 0; i < n; ++i) o = member(o, *slots_[base + i].entry, i == 0);
      slots_.resize(base);
    }
    return o;
  }

 private:
  static constexpr std::size_t kSmall = 16;

  struct Slot {
    std::uint64_t prefix;
    const Entry* entry;
  };

  static bool less(const Slot& a, const Slot& b) noexcept {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return KeyOf{}(*a.entry) < KeyOf{}(*b.entry);
  }

  std::vector<Slot> slots_;
};

// Writes an object: its members in key order, each value by `write_value(o,
// entry)`, which returns the position after it.
template <class Entry, class KeyOf, class WriteValue>
char* write_object(Out& out, MemberOrder<Entry, KeyOf>& order, char* o, const Entry* entries, std::size_t n,
                   WriteValue&& write_value) {
  o = out.need(o, 2);
  *o++ = '{';
  o = order.each(o, entries, n, [&](char* at, const Entry& e, bool first) {
    if (!first) {
      at = out.need(at, 1);
      *at++ = ',';
    }
    at = write_string(out, at, KeyOf{}(e));
    at = out.need(at, 1);
    *at++ = ':';
    return write_value(at, e);
  });
  o = out.need(o, 1);
  *o++ = '}';
  return o;
}

// Writes an array, each element by `write_value(o, element)`.
template <class Element, class WriteValue>
char* write_array(Out& out, char* o, const Element* elements, std::size_t n, WriteValue&& write_value) {
  o = out.need(o, 1);
  *o++ = '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) {
      o = out.need(o, 1);
      *o++ = ',';
    }
    o = write_value(o, elements[i]);
  }
  o = out.need(o, 1);
  *o++ = ']';
  return o;
}

}  // namespace kivo::json
