// Text to canonical JSON without the Value tree. The parser feeds a sink that
// keeps the document as a compact tree in one arena: scalars hold views into
// the input text, containers are arrays of fixed-size entries, and nothing is
// freed piece by piece. A writer over that tree then gives the same bytes as
// write_json_depth over the Value tree: the two share every piece of output
// code and the member order.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo/json/emit.hpp"
#include "kivo/support/arena.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/json/writer.hpp"

namespace kivo {

namespace {

using json::Out;
using json::put;
using json::write_float;
using json::write_string;

struct Obj;
struct Arr;

// One value of the tree. Strings are (pointer, length) pairs; containers
// point at their headers, which stay where they were made.
struct Val {
  union {
    std::int64_t i;
    double f;
    bool b;
    const char* s;
    Obj* o;
    Arr* a;
  };
  std::uint32_t len;  // bytes of a String; inputs are far below 4 GiB
  Tag tag;

  static Val object(Obj* p) noexcept {
    Val v;
    v.o = p;
    v.len = 0;
    v.tag = Tag::Object;
    return v;
  }
  static Val array(Arr* p) noexcept {
    Val v;
    v.a = p;
    v.len = 0;
    v.tag = Tag::Array;
    return v;
  }
  std::string_view text() const noexcept { return {s, len}; }
};

struct Entry {
  std::string_view key;
  Val v;
};

// Entries in insertion order; a key that is set again keeps its place.
struct Obj {
  Entry* e;
  std::uint32_t size;
  std::uint32_t cap;
  // Up to kLinearLimit entries: one byte per entry, a digest of its key, so a
  // lookup tests every entry with a few word operations and compares only
  // the keys of candidates.
  std::uint64_t digests;
  // Past kLinearLimit entries, an open-addressing index keyed by the seeded
  // key hash, at most half full, so an object of many keys is not searched
  // linearly on every line. A slot holds the low half of the key's hash
  // above the entry position + 1; 0 is an empty slot. Null while small.
  std::uint64_t* slots;
  std::uint32_t mask;
};

struct Arr {
  Val* v;
  std::uint32_t size;
  std::uint32_t cap;
};

// Key equality without a library call for the short keys of most
// documents: both ends of each key as (overlapping) words.
inline bool same_key(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n > 8) {
    std::uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a.data(), 8);
    std::memcpy(&y0, b.data(), 8);
    std::memcpy(&x1, a.data() + n - 8, 8);
    std::memcpy(&y1, b.data() + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  return json::load_low(a.data(), n) == json::load_low(b.data(), n);
}

constexpr std::uint32_t kLinearLimit = 8;  // one digest byte each in a word
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The digest byte of a key: its end bytes and length, mixed.
inline std::uint64_t key_digest(std::string_view k) noexcept {
  const std::size_t n = k.size();
  std::uint64_t w;
  if (n > 8) {
    std::uint64_t tail;
    std::memcpy(&w, k.data(), 8);
    std::memcpy(&tail, k.data() + n - 8, 8);
    w ^= std::rotl(tail, 29);
  } else {
    w = json::load_low(k.data(), n);
  }
  return ((w ^ n) * 0x9E3779B97F4A7C15ULL) >> 56;
}

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
// Room made at once for a new object, whatever the parser's hint says.
constexpr std::size_t kMaxReserve = 1024;

using Handle = TreeSink::Handle;

// Builds the tree parse_with would build, with the same replace-in-place
// puts, in the arena. Handles of objects and arrays are their headers, which
// never move.
class ArenaSink final : public TreeSink {
 public:
  // Views into `text` are kept as they are: the text outlives the tree.
  explicit ArenaSink(std::string_view text)
      : text_begin_(reinterpret_cast<std::uintptr_t>(text.data())),
        text_end_(text_begin_ + text.size()),
        arena_(text.size() * 2 + 4096) {
    root_ = new_object(0);
  }

  const Obj& tree() const noexcept { return *root_; }

  Handle root() override { return root_; }

  void put_scalar(Handle obj, std::string_view key, const ScalarView& v) override {
    const Val val = scalar(v);
    slot(object(obj), key) = val;
  }

  Handle put_object(Handle obj, std::string_view key, std::size_t size_hint) override {
    Obj* o = new_object(size_hint);
    slot(object(obj), key) = Val::object(o);
    return o;
  }

  void put_array(Handle obj, std::string_view key) override {
    const Val val = Val::array(new_array());
    slot(object(obj), key) = val;
  }

  void put_block(Handle obj, std::string_view key, std::string text) override {
    const Val val = string_value(copy(text));
    slot(object(obj), key) = val;
  }

  // Remembers where the last list was found: entries are never removed, so an
  // entry keeps its position, and checking the key there guards against a
  // different object or a replaced entry.
  Handle list_array(Handle obj, std::string_view key) override {
    Obj& o = object(obj);
    if (&o == list_obj_ && list_pos_ < o.size && same_key(o.e[list_pos_].key, key)) {
      return array_of(o.e[list_pos_].v);
    }
    std::uint32_t pos = find(o, key);
    if (pos == kNone) {
      const Val val = Val::array(new_array());
      slot(o, key) = val;
      pos = o.size - 1;
    }
    list_obj_ = &o;
    list_pos_ = pos;
    return array_of(o.e[pos].v);
  }

  std::size_t array_size(Handle arr) override { return array(arr).size; }

  void append_scalar(Handle arr, const ScalarView& v) override {
    const Val val = scalar(v);
    push(array(arr)) = val;
  }

  Handle append_object(Handle arr, std::size_t size_hint) override {
    Obj* o = new_object(size_hint);
    push(array(arr)) = Val::object(o);
    return o;
  }

  Handle item_object(Handle obj, std::string_view key, std::size_t index) override {
    Obj& o = object(obj);
    const std::uint32_t pos = find(o, key);
    if (pos == kNone) return nullptr;
    const Arr* a = array_of(o.e[pos].v);
    if (!a || a->size <= index) return nullptr;
    const Val& item = a->v[index];
    return item.tag == Tag::Object ? item.o : nullptr;
  }

  std::size_t object_size(Handle obj) override { return object(obj).size; }

 private:
  static Obj& object(Handle h) noexcept { return *static_cast<Obj*>(h); }
  static Arr& array(Handle h) noexcept { return *static_cast<Arr*>(h); }
  static Arr* array_of(const Val& v) noexcept { return v.tag == Tag::Array ? v.a : nullptr; }

  bool in_text(std::string_view s) const noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(s.data());
    return p >= text_begin_ && p <= text_end_ && s.size() <= text_end_ - p;
  }

  // A view that lives as long as the tree: views into the input as they are,
  // anything else copied into the arena.
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    if (in_text(s)) return s;
    return copy(s);
  }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = arena_.alloc<char>(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  static Val string_value(std::string_view s) noexcept {
    Val v;
    v.s = s.data();
    v.len = static_cast<std::uint32_t>(s.size());
    v.tag = Tag::String;
    return v;
  }

  Val scalar(const ScalarView& sv) {
    Val v;
    v.len = 0;
    v.tag = sv.tag;
    switch (sv.tag) {
      case Tag::String:
        return string_value(keep(sv.text));
      case Tag::Int:
        v.i = sv.i;
        break;
      case Tag::Float:
        v.f = sv.f;
        break;
      case Tag::Bool:
        v.b = sv.b;
        break;
      default:
        v.i = 0;
        v.tag = Tag::Null;
        break;
    }
    return v;
  }

  Obj* new_object(std::size_t size_hint) {
    Obj* o = arena_.alloc<Obj>(1);
    const auto cap = static_cast<std::uint32_t>(std::min(size_hint, kMaxReserve));
    *o = Obj{cap ? arena_.alloc<Entry>(cap) : nullptr, 0, cap, 0, nullptr, 0};
    return o;
  }

  Arr* new_array() {
    Arr* a = arena_.alloc<Arr>(1);
    *a = Arr{nullptr, 0, 0};
    return a;
  }

  Val& push(Arr& a) {
    if (a.size == a.cap) [[unlikely]] {
      const std::uint32_t cap = a.cap ? a.cap * 2 : 4;
      Val* v = arena_.alloc<Val>(cap);
      if (a.size) std::memcpy(v, a.v, a.size * sizeof(Val));
      a.v = v;
      a.cap = cap;
    }
    return a.v[a.size++];
  }

  // Where `key` is in `o`, or kNone with what an insert of it needs.
  struct Lookup {
    std::uint32_t pos;
    std::uint32_t hash;     // low half of the key hash, when indexed
    std::uint64_t digest;   // the key digest, when small
    std::size_t free_slot;  // the index slot for it, when indexed
  };

  static Lookup locate(const Obj& o, std::string_view key) noexcept {
    if (!o.slots) {
      const std::uint64_t d = key_digest(key);
      const std::uint64_t x = o.digests ^ (d * kOnes);
      const std::uint64_t used = o.size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * o.size)) - 1;
      // Lanes whose digest matches, plus at most a few false ones that the
      // key comparison turns down.
      std::uint64_t hits = (x - kOnes) & ~x & kHighs & used;
      for (; hits; hits &= hits - 1) {
        const auto lane = static_cast<std::uint32_t>(std::countr_zero(hits) >> 3);
        if (same_key(o.e[lane].key, key)) return {lane, 0, 0, 0};
      }
      return {kNone, 0, d, 0};
    }
    const auto h = static_cast<std::uint32_t>(hash_key(key));
    for (std::size_t i = h & o.mask;; i = (i + 1) & o.mask) {
      const std::uint64_t s = o.slots[i];
      if (s == 0) return {kNone, h, 0, i};
      const auto pos = static_cast<std::uint32_t>(s) - 1;
      if (static_cast<std::uint32_t>(s >> 32) == h && same_key(o.e[pos].key, key)) {
        return {pos, 0, 0, 0};
      }
    }
  }

  static std::uint32_t find(const Obj& o, std::string_view key) noexcept { return locate(o, key).pos; }

  // The value under `key`, after appending an entry when the key is new.
  Val& slot(Obj& o, std::string_view key) {
    const Lookup at = locate(o, key);
    if (at.pos != kNone) return o.e[at.pos].v;
    if (o.size == o.cap) [[unlikely]] {
      const std::uint32_t cap = o.cap ? o.cap * 2 : 4;
      Entry* e = arena_.alloc<Entry>(cap);
      if (o.size) std::memcpy(e, o.e, o.size * sizeof(Entry));
      o.e = e;
      o.cap = cap;
    }
    const std::uint32_t pos = o.size++;
    Entry& entry = o.e[pos];
    entry.key = keep(key);
    if (!o.slots) {
      if (o.size <= kLinearLimit) {
        o.digests |= at.digest << (8 * pos);
      } else {
        build_index(o);
      }
    } else {
      std::size_t to = at.free_slot;
      if (std::size_t{o.size} * 2 > std::size_t{o.mask} + 1) to = grow_index(o, at.hash);
      o.slots[to] = (std::uint64_t{at.hash} << 32) | o.size;
    }
    return entry.v;
  }

  std::uint64_t* new_index(Obj& o, std::size_t cap) {
    std::uint64_t* old = o.slots;
    o.slots = arena_.alloc<std::uint64_t>(cap);
    std::memset(o.slots, 0, cap * sizeof(std::uint64_t));
    o.mask = static_cast<std::uint32_t>(cap - 1);
    return old;
  }

  static std::size_t empty_slot(const Obj& o, std::uint32_t h) noexcept {
    std::size_t i = h & o.mask;
    while (o.slots[i] != 0) i = (i + 1) & o.mask;
    return i;
  }

  // The index of an object that has just outgrown its digests.
  void build_index(Obj& o) {
    new_index(o, 32);
    for (std::uint32_t n = 0; n < o.size; ++n) {
      const auto h = static_cast<std::uint32_t>(hash_key(o.e[n].key));
      o.slots[empty_slot(o, h)] = (std::uint64_t{h} << 32) | (n + 1);
    }
  }

  // Doubles the index, moving slots by their stored hashes; returns the free
  // slot for hash `h`.
  std::size_t grow_index(Obj& o, std::uint32_t h) {
    const std::size_t old_cap = std::size_t{o.mask} + 1;
    const std::uint64_t* old = new_index(o, old_cap * 2);
    for (std::size_t i = 0; i < old_cap; ++i) {
      if (old[i] != 0) o.slots[empty_slot(o, static_cast<std::uint32_t>(old[i] >> 32))] = old[i];
    }
    return empty_slot(o, h);
  }

  std::uintptr_t text_begin_;
  std::uintptr_t text_end_;
  Arena arena_;
  Obj* root_;
  const Obj* list_obj_ = nullptr;
  std::uint32_t list_pos_ = 0;
};

struct EntryKey {
  std::string_view operator()(const Entry& e) const noexcept { return e.key; }
};

// The canonical writer over the arena tree; see write_json_depth.
struct TreeWriter {
  Out& out;
  json::MemberOrder<Entry, EntryKey> order;

  char* object(char* o, const Obj& obj, int depth) {
    return json::write_object(out, order, o, obj.e, obj.size,
                              [&](char* at, const Entry& e) { return value(at, e.v, depth + 1); });
  }

  char* value(char* o, const Val& v, int depth) {
    o = out.need(o, 24);  // room for every scalar but strings and floats
    if (depth > MAX_WRITE_DEPTH) return put(o, "null", 4);
    switch (v.tag) {
      case Tag::Bool:
        return v.b ? put(o, "true", 4) : put(o, "false", 5);
      case Tag::Int:
        return std::to_chars(o, o + 24, v.i).ptr;
      case Tag::Float:
        return write_float(out, o, v.f);
      case Tag::String:
        return write_string(out, o, v.text());
      case Tag::Array:
        return json::write_array(out, o, v.a->v, v.a->size,
                                 [&](char* at, const Val& e) { return value(at, e, depth + 1); });
      case Tag::Object:
        return object(o, *v.o, depth);
      default:
        return put(o, "null", 4);
    }
  }
};

}  // namespace

std::string parse_to_canonical_json(std::string_view text, bool random_hints) {
  ArenaSink sink(text);
  ParseSettings settings;
  settings.random_hints = random_hints;
  settings.record_meta = false;  // JSON of the tree only
  parse_into(text, settings, sink);
  std::string out;
  // The JSON of a document is about as long as the text the parser reads.
  Out w(out, std::min(text.size(), MAX_INPUT_BYTES) + 64);
  TreeWriter writer{w, {}};
  w.finish(writer.object(w.start(), sink.tree(), 0));
  return out;
}

}  // namespace kivo
