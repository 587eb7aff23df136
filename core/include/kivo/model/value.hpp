// The document value: a tagged union of eight variants, and the ordered map
// that objects are made of; with them the seeded key hash that every table
// keyed by document text uses, and the plain text form of a value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// The tag order is part of the binary image and of the diff: never reorder.
enum class Tag : std::uint8_t {
  String = 0,
  Int = 1,
  Float = 2,
  Bool = 3,
  Null = 4,
  Array = 5,
  Object = 6,
  Secret = 7,
};

class Value;
class Object;
using Array = std::vector<Value>;

// Marker type used to construct a Secret value from its payload.
struct SecretText {
  std::string text;
};

class Value {
 public:
  Value() noexcept : tag_(Tag::Null) {}
  Value(std::nullptr_t) noexcept : tag_(Tag::Null) {}
  Value(bool b) noexcept : tag_(Tag::Bool) { u_.b = b; }
  Value(std::int64_t i) noexcept : tag_(Tag::Int) { u_.i = i; }
  Value(int i) noexcept : tag_(Tag::Int) { u_.i = i; }
  Value(double f) noexcept : tag_(Tag::Float) { u_.f = f; }
  Value(std::string s) : tag_(Tag::String) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : tag_(Tag::String) { new (&u_.s) std::string(s); }
  Value(const char* s) : tag_(Tag::String) { new (&u_.s) std::string(s); }
  Value(SecretText s) : tag_(Tag::Secret) { new (&u_.s) std::string(std::move(s.text)); }
  Value(Array a) : tag_(Tag::Array) { new (&u_.a) Array(std::move(a)); }
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  static Value secret(std::string payload) { return Value(SecretText{std::move(payload)}); }
  static Value empty_object();
  static Value empty_array() { return Value(Array{}); }

  Tag tag() const noexcept { return tag_; }
  bool is_string() const noexcept { return tag_ == Tag::String; }
  bool is_int() const noexcept { return tag_ == Tag::Int; }
  bool is_float() const noexcept { return tag_ == Tag::Float; }
  bool is_bool() const noexcept { return tag_ == Tag::Bool; }
  bool is_null() const noexcept { return tag_ == Tag::Null; }
  bool is_array() const noexcept { return tag_ == Tag::Array; }
  bool is_object() const noexcept { return tag_ == Tag::Object; }
  bool is_secret() const noexcept { return tag_ == Tag::Secret; }

  // Accessors: the caller checks the tag first. String text serves both
  // String and Secret (the payload); writers decide what to reveal.
  const std::string& as_string() const noexcept { return u_.s; }
  std::string& as_string() noexcept { return u_.s; }
  std::int64_t as_int() const noexcept { return u_.i; }
  double as_float() const noexcept { return u_.f; }
  bool as_bool() const noexcept { return u_.b; }
  const Array& as_array() const noexcept { return u_.a; }
  Array& as_array() noexcept { return u_.a; }
  const Object& as_object() const noexcept { return *u_.o; }
  Object& as_object() noexcept { return *u_.o; }

  // Pointer accessors for code that would otherwise check and cast.
  const Object* if_object() const noexcept { return tag_ == Tag::Object ? u_.o : nullptr; }
  Object* if_object() noexcept { return tag_ == Tag::Object ? u_.o : nullptr; }
  const Array* if_array() const noexcept { return tag_ == Tag::Array ? &u_.a : nullptr; }
  Array* if_array() noexcept { return tag_ == Tag::Array ? &u_.a : nullptr; }

  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Tag tag_;
  union U {
    U() noexcept : i(0) {}
    ~U() {}
    std::int64_t i;
    double f;
    bool b;
    std::string s;
    Array a;
    Object* o;  // owned
  } u_;
};

// A map with unique keys that keeps insertion order; replacing a key keeps its
// place. Small maps are searched linearly; larger ones get a hash index with a
// per-process random seed, so crafted keys cannot force quadratic inserts.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Entry> init);
  Object(const Object& other) : entries_(other.entries_), index_(other.index_) {}
  Object(Object&&) noexcept = default;
  Object& operator=(const Object& other);
  Object& operator=(Object&&) noexcept = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() noexcept {
    entries_.clear();
    index_.clear();
  }

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Position of the key, or npos.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t find_index(std::string_view key) const noexcept;

  const Value* find(std::string_view key) const noexcept {
    std::size_t i = find_index(key);
    return i == npos ? nullptr : &entries_[i].second;
  }
  Value* find(std::string_view key) noexcept {
    std::size_t i = find_index(key);
    return i == npos ? nullptr : &entries_[i].second;
  }
  bool contains(std::string_view key) const noexcept { return find_index(key) != npos; }

  // Inserts or replaces; returns the stored value.
  Value& insert(std::string_view key, Value value);
  Value& insert(std::string&& key, Value value);
  Value& insert(const char* key, Value value) { return insert(std::string_view(key), std::move(value)); }
  // Returns the value under key, inserting `fallback` when absent.
  Value& get_or_insert(std::string_view key, Value fallback);
  // Removes the key; true when it was present. Keeps the order of the rest.
  bool erase(std::string_view key);

  // Entries sorted by key bytes, for writers that need a canonical order.
  std::vector<const Entry*> sorted_entries() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  static constexpr std::size_t kLinearLimit = 8;
  void rebuild_index();
  void index_add(std::size_t pos);
  std::size_t probe(std::string_view key, std::uint64_t h) const noexcept;

  std::vector<Entry> entries_;
  // Open addressing table of entry positions + 1 (0 = empty slot); empty while
  // the map is small.
  std::vector<std::uint32_t> index_;
};

inline Value::Value(Object o) : tag_(Tag::Object) { u_.o = new Object(std::move(o)); }
inline Value Value::empty_object() { return Value(Object{}); }

// Seeded hash of a key, shared by every hash table keyed by document text.
std::uint64_t hash_key(std::string_view key) noexcept;

// The text form of a value used by markers and writers: scalars as text
// (a float with an integral value as that integer, other floats as
// float_to_positional writes them), containers as the empty string, secrets
// as "[SECRET]".
std::string value_to_string(const Value& v);

// The deepest nesting the writers write (JSON, the binary image text path,
// module JSON): a deeper value is written as null or refused.
inline constexpr int MAX_WRITE_DEPTH = 128;

}  // namespace kivo
