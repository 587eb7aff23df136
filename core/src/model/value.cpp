/*
 * Implements a tagged value type and an insertion-ordered object map. Value keeps a tag that
 * selects the live member of its union: strings, secrets and arrays live inline, while an object
 * is a heap node owned through a pointer. Copy, move, destroy and equality all switch on that tag.
 * Object stores entries in insertion order and, once it holds more than kLinearLimit of them, adds
 * an open-addressed index of 1-based entry positions hashed with a per-process seeded hash_key.
 * Text forms for values come last.
 */
#include "kivo/model/value.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "kivo/support/number_text.hpp"

namespace kivo {

// ---------------------------------------------------------------- Value

void Value::destroy() noexcept {
  // Resetting the tag to Null means a later destroy or move_from finds no live payload.
  switch (tag_) {
    case Tag::String:
    case Tag::Secret:
      u_.s.~basic_string();
      break;
    case Tag::Array:
      u_.a.~vector();
      break;
    case Tag::Object:
      delete u_.o;
      break;
    default:
      break;
  }
  tag_ = Tag::Null;
}

// Requires this value to hold no live payload; objects are copied deeply through a new heap node.
void Value::copy_from(const Value& other) {
  switch (other.tag_) {
    case Tag::String:
    case Tag::Secret:
      new (&u_.s) std::string(other.u_.s);
      break;
    case Tag::Array:
      new (&u_.a) Array(other.u_.a);
      break;
    case Tag::Object:
      u_.o = new Object(*other.u_.o);
      break;
    default:
      u_.i = other.u_.i;  // copies every trivially copyable payload
      break;
  }
  tag_ = other.tag_;
}

// Leaves `other` as Null with its moved-from string or array destroyed, so only one value ever
// owns the payload.
void Value::move_from(Value&& other) noexcept {
  switch (other.tag_) {
    case Tag::String:
    case Tag::Secret:
      new (&u_.s) std::string(std::move(other.u_.s));
      other.u_.s.~basic_string();
      break;
    case Tag::Array:
      new (&u_.a) Array(std::move(other.u_.a));
      other.u_.a.~vector();
      break;
    default:
      u_.i = other.u_.i;  // Object pointer moves as a plain word
      break;
  }
  tag_ = other.tag_;
  other.tag_ = Tag::Null;
}

Value::Value(const Value& other) : tag_(Tag::Null) { copy_from(other); }
Value::Value(Value&& other) noexcept : tag_(Tag::Null) { move_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // strong guarantee; also safe when other is our child
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value tmp(std::move(other));  // other may live inside this value's subtree
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

// Tags must match, so Int 2 differs from Float 2.0; floats use ==, so a NaN never equals itself.
bool operator==(const Value& a, const Value& b) {
  if (a.tag_ != b.tag_) return false;
  switch (a.tag_) {
    case Tag::String:
    case Tag::Secret:
      return a.u_.s == b.u_.s;
    case Tag::Int:
      return a.u_.i == b.u_.i;
    case Tag::Float:
      return a.u_.f == b.u_.f;
    case Tag::Bool:
      return a.u_.b == b.u_.b;
    case Tag::Null:
      return true;
    case Tag::Array:
      return a.u_.a == b.u_.a;
    case Tag::Object:
      return *a.u_.o == *b.u_.o;
  }
  return false;
}

// ---------------------------------------------------------------- hashing

namespace {

// The seed is computed once per process; a random_device failure is swallowed, clock ticks are
// mixed in, and `| 1` keeps the seed nonzero. Hashes therefore differ between runs.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    try {
      std::random_device rd;
      s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
    }
    s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s | 1;
  }();
  return seed;
}

// Multiplies into 128 bits and folds the high half into the low half.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

// Reads 8-byte words with memcpy, so no alignment is needed. The remaining n < 8 bytes go into a
// zeroed word tagged with n in the top byte: for "abc", the loop is skipped, three bytes are
// copied and 3<<56 is mixed in.
std::uint64_t hash_key(std::string_view key) noexcept {
  static const std::uint64_t seed = process_seed();
  constexpr std::uint64_t k1 = 0xa0761d6478bd642fULL, k2 = 0xe7037ed1a0b428dbULL;
  const char* p = key.data();
  std::size_t n = key.size();
  std::uint64_t h = seed ^ (n * k1);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w, k2);
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = mix(h ^ w ^ (static_cast<std::uint64_t>(n) << 56), k1);
  return mix(h, k2 ^ seed);
}

// ---------------------------------------------------------------- Object

Object::Object(std::initializer_list<Entry> init) {
  for (const auto& e : init) insert(e.first, e.second);
}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Linear probing returns the key's slot or the first empty one. It ends because the index is kept
// at most half full and its size is a power of two, which makes the mask valid.
std::size_t Object::probe(std::string_view key, std::uint64_t h) const noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = h & mask;
  while (true) {
    std::uint32_t e = index_[slot];
    if (e == 0) return slot;
    if (entries_[e - 1].first == key) return slot;
    slot = (slot + 1) & mask;
  }
}

// At or below kLinearLimit there is no index and the lookup scans linearly.
std::size_t Object::find_index(std::string_view key) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return npos;
  }
  std::uint32_t e = index_[probe(key, hash_key(key))];
  return e == 0 ? npos : e - 1;
}

void Object::rebuild_index() {
  if (entries_.size() <= kLinearLimit) {
    index_.clear();
    return;
  }
  // Takes the smallest power of two from 16 upward that is at least twice the entry count: 20
  // entries give 16, then 32 (< 40), then 64.
  std::size_t cap = 16;
  while (cap < entries_.size() * 2) cap <<= 1;
  index_.assign(cap, 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Stores positions plus one because 0 marks an empty slot.
    index_[probe(entries_[i].first, hash_key(entries_[i].first))] = static_cast<std::uint32_t>(i + 1);
  }
}

// Called after appending; builds the index once the count passes kLinearLimit, rebuilds it when it
// would become over half full, and otherwise fills one slot.
void Object::index_add(std::size_t pos) {
  if (index_.empty()) {
    if (entries_.size() > kLinearLimit) rebuild_index();
    return;
  }
  if ((entries_.size()) * 2 > index_.size()) {
    rebuild_index();
    return;
  }
  const std::string& key = entries_[pos].first;
  index_[probe(key, hash_key(key))] = static_cast<std::uint32_t>(pos + 1);
}

// An existing key keeps its position and only its value is replaced; a new key goes at the end.
Value& Object::insert(std::string_view key, Value value) {
  std::size_t i = find_index(key);
  if (i != npos) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  entries_.emplace_back(std::string(key), std::move(value));
  index_add(entries_.size() - 1);
  return entries_.back().second;
}

Value& Object::insert(std::string&& key, Value value) {
  std::size_t i = find_index(key);
  if (i != npos) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  index_add(entries_.size() - 1);
  return entries_.back().second;
}

// An existing value is left untouched and the fallback is dropped.
Value& Object::get_or_insert(std::string_view key, Value fallback) {
  std::size_t i = find_index(key);
  if (i != npos) return entries_[i].second;
  entries_.emplace_back(std::string(key), std::move(fallback));
  index_add(entries_.size() - 1);
  return entries_.back().second;
}

// Erasing shifts later entries, so every stored position changes and the whole index is rebuilt,
// or dropped once back at the limit.
bool Object::erase(std::string_view key) {
  std::size_t i = find_index(key);
  if (i == npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  rebuild_index();
  return true;
}

// Sorted by key bytes; the pointers are valid only until the object changes.
std::vector<const Object::Entry*> Object::sorted_entries() const {
  std::vector<const Entry*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  return out;
}

// Looks up keys, so insertion order does not affect equality.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.entries_) {
    const Value* other = b.find(k);
    if (!other || !(v == *other)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- text forms

std::string value_to_string(const Value& v) {
  switch (v.tag()) {
    case Tag::String:
      return v.as_string();
    case Tag::Int: {
      std::string s;
      append_int(s, v.as_int());
      return s;
    }
    case Tag::Float: {
      double f = v.as_float();
      // Whole floats below 2^63 in magnitude print as integers, so 3.0 gives "3" while 2.5 uses
      // the positional form; the bound keeps the cast in range.
      if (std::isfinite(f) && std::fabs(f) < 9223372036854775808.0 && f == std::trunc(f)) {
        std::string s;
        append_int(s, static_cast<std::int64_t>(f));
        return s;
      }
      return float_to_positional(f);
    }
    case Tag::Bool:
      return v.as_bool() ? "true" : "false";
    case Tag::Null:
      return "null";
    case Tag::Secret:
      return "[SECRET]";
    case Tag::Array:
    case Tag::Object:
      return {};
  }
  return {};
}

}  // namespace kivo
