// Text to .kivob without the Value tree. The parser feeds a sink that keeps
// the document as a compact tree in one arena and interns every key and
// string as it arrives, so the tree holds string numbers instead of strings
// and nothing is freed piece by piece. The writer then only walks that tree:
// once in the map's order to number the strings as the string table wants,
// once with keys in byte-wise order to encode it. The bytes are those of the
// writer over the Value tree, which the parse would have built.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo/text/parser.hpp"
#include "kivo/model/value.hpp"
#include "kivo/support/arena.hpp"
#include "kivo/kivob/image.hpp"
#include "writer_parts.hpp"

namespace kivo::kivob {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// 64x64 -> 128 multiply folded to 64 bits.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// The first min(n, 8) bytes at `p` as a little-endian number, zero-padded,
// without reading outside them.
inline std::uint64_t load_low(const char* p, std::size_t n) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, u, 8);
    return w;
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, u, 4);
    std::memcpy(&hi, u + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));  // the overlap holds equal bytes
  }
  if (n == 0) return 0;
  return std::uint64_t{u[0]} | (std::uint64_t{u[n / 2]} << (8 * (n / 2))) |
         (std::uint64_t{u[n - 1]} << (8 * (n - 1)));
}

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The first bytes of a string as a big-endian number: comparing two of these
// orders two strings as their first 8 bytes do (a short string padded with
// zeros).
inline std::uint64_t order_prefix(std::uint64_t low) noexcept {
  static_assert(std::endian::native == std::endian::little);
  return std::byteswap(low);
}

// One distinct string of the document.
struct Str {
  const char* data;
  std::uint32_t size;
  std::uint32_t index;   // position in the string table; kNone until seen by the walk
  std::uint64_t prefix;  // order_prefix of the bytes: sorts keys, and equals short strings
};

// The document's distinct strings, numbered in order of first arrival. The
// hash is seeded per process, so crafted strings cannot force long probes.
class Pool {
 public:
  // `expected` is a guess at the number of distinct strings: room is made
  // for them at once rather than by repeated doubling.
  explicit Pool(std::size_t expected) : seed_(hash_key("kivob string pool")) {
    strs_.reserve(expected);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(expected * 2, 1024)), 0);
  }

  // The number of `s`, adding it when absent. A new string is stored as
  // `keep(s)` returns it, which must outlive the pool.
  template <class Keep>
  std::uint32_t intern(std::string_view s, Keep&& keep) {
    const Probe q = probe(s);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = q.hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        const auto id = static_cast<std::uint32_t>(strs_.size());
        const std::string_view kept = keep(s);
        strs_.push_back(Str{kept.data(), static_cast<std::uint32_t>(kept.size()), kNone, q.prefix});
        slots_[i] = (std::uint64_t{q.hash} << 32) | (id + 1);
        if (strs_.size() * 2 > slots_.size()) grow();
        return id;
      }
      if (static_cast<std::uint32_t>(slot >> 32) == q.hash) {
        const auto id = static_cast<std::uint32_t>(slot) - 1;
        if (same(strs_[id], s, q)) return id;
      }
    }
  }

  // The number of `s`, or kNone when it was never interned.
  std::uint32_t find(std::string_view s) const noexcept {
    const Probe q = probe(s);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = q.hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return kNone;
      if (static_cast<std::uint32_t>(slot >> 32) == q.hash) {
        const auto id = static_cast<std::uint32_t>(slot) - 1;
        if (same(strs_[id], s, q)) return id;
      }
    }
  }

  // True when string `id` is `s`.
  bool is(std::uint32_t id, std::string_view s) const noexcept {
    const Str& e = strs_[id];
    return e.size == s.size() && same(e, s, Probe{order_prefix(load_low(s.data(), s.size())), 0});
  }

  Str& operator[](std::uint32_t id) noexcept { return strs_[id]; }
  const Str& operator[](std::uint32_t id) const noexcept { return strs_[id]; }
  std::uint64_t seed() const noexcept { return seed_; }

 private:
  struct Probe {
    std::uint64_t prefix;
    std::uint32_t hash;  // low half of the hash
  };

  Probe probe(std::string_view s) const noexcept {
    constexpr std::uint64_t k1 = 0xa0761d6478bd642fULL, k2 = 0xe7037ed1a0b428dbULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    const std::uint64_t head = load_low(p, n);
    std::uint64_t h;
    if (n <= 8) {
      h = mix(head ^ seed_, k2 ^ n);
    } else if (n <= 16) {
      h = mix(head ^ seed_, load8(p + n - 8) ^ k2 ^ n);
    } else {
      h = seed_ ^ (n * k1);
      std::size_t i = 0;
      for (; i + 8 < n; i += 8) h = mix(h ^ load8(p + i), k2);
      h = mix(h ^ load8(p + n - 8), k1 ^ seed_);
    }
    return {order_prefix(head), static_cast<std::uint32_t>(h ^ (h >> 32))};
  }

  // Short strings are equal when their sizes and first bytes are.
  static bool same(const Str& e, std::string_view s, const Probe& q) noexcept {
    if (e.size != s.size() || e.prefix != q.prefix) return false;
    const std::size_t n = s.size();
    if (n <= 8) return true;
    if (n <= 16) return load8(e.data + n - 8) == load8(s.data() + n - 8);
    return std::memcmp(e.data + 8, s.data() + 8, n - 8) == 0;
  }

  [[gnu::noinline]] void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t i = (slot >> 32) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::uint64_t seed_;
  std::vector<Str> strs_;
  // (low half of the hash << 32) | (number + 1); 0 is empty. At most half full.
  std::vector<std::uint64_t> slots_;
};

struct Obj;
struct Arr;

// One value of the tree; as an object entry it also carries the number of
// its key. Strings are their pool numbers.
struct Node {
  union {
    std::int64_t i;
    double f;
    bool b;
    std::uint32_t s;
    Obj* o;
    Arr* a;
  };
  std::uint32_t key;
  Tag tag;
};
static_assert(sizeof(Node) == 16);

// Entries in insertion order; a key that is set again keeps its place.
struct Obj {
  Node* e;
  std::uint32_t size;
  std::uint32_t cap;
  // Past kLinearLimit entries, an open-addressing index keyed by the mixed
  // key number, at most half full: a slot holds the key number above the
  // entry position + 1, so probing never visits the entries; 0 is empty.
  // Null while small: comparing a few numbers is cheaper than hashing.
  std::uint64_t* slots;
  std::uint32_t mask;
  std::uint32_t depth;  // the root is 0; an array counts as a level
  // The object made before this one at the same depth: siblings tend to
  // share their keys in the same order, so its key at this object's next
  // position is the likely next key.
  const Obj* model;
};

struct Arr {
  Node* v;
  std::uint32_t size;
  std::uint32_t cap;
  std::uint32_t depth;
};

constexpr std::uint32_t kLinearLimit = 16;
// Room made at once for a new object, whatever the parser's hint says.
constexpr std::size_t kMaxReserve = 1024;

using Handle = TreeSink::Handle;

// Builds the tree parse_with would build, with the same replace-in-place
// puts. Handles of objects and arrays are their headers, which never move.
class ImageSink final : public TreeSink {
 public:
  // Views into `text` are kept as they are: the text outlives the tree.
  explicit ImageSink(std::string_view text)
      : text_begin_(reinterpret_cast<std::uintptr_t>(text.data())),
        text_end_(text_begin_ + text.size()),
        arena_(text.size() * 2 + 4096),
        // Regular documents hold about one distinct string per 150 bytes of
        // text; the pool grows past the guess when a document holds more.
        pool_(std::min(text.size(), MAX_INPUT_BYTES) / 128) {
    root_ = new_object(0, 0);
  }

  const Obj& tree() const noexcept { return *root_; }
  Pool& pool() noexcept { return pool_; }

  Handle root() override { return root_; }

  void put_scalar(Handle obj, std::string_view key, const ScalarView& v) override {
    Obj& o = object(obj);
    Node& n = slot(o, key_id(o, key));
    set_scalar(n, v);
  }

  Handle put_object(Handle obj, std::string_view key, std::size_t size_hint) override {
    Obj& parent = object(obj);
    Node& n = slot(parent, key_id(parent, key));
    Obj* o = new_object(size_hint, parent.depth + 1);
    n.o = o;
    n.tag = Tag::Object;
    return o;
  }

  void put_array(Handle obj, std::string_view key) override {
    Obj& o = object(obj);
    Node& n = slot(o, key_id(o, key));
    n.a = new_array(o.depth + 1);
    n.tag = Tag::Array;
  }

  void put_block(Handle obj, std::string_view key, std::string text) override {
    Obj& o = object(obj);
    Node& n = slot(o, key_id(o, key));
    n.s = pool_.intern(text, [&](std::string_view s) { return copy(s); });
    n.tag = Tag::String;
  }

  // Items of one list come in a row, so the last list found is remembered:
  // entries are never removed, so an entry keeps its position, and checking
  // the key there guards against a different object or a replaced entry.
  Handle list_array(Handle obj, std::string_view key) override {
    Obj& o = object(obj);
    if (&o == list_obj_ && list_pos_ < o.size && o.e[list_pos_].key == list_key_id_ &&
        pool_.is(list_key_id_, key)) {
      return array_of(o.e[list_pos_]);
    }
    const std::uint32_t id = key_id(o, key);
    std::uint32_t pos = find(o, id);
    if (pos == kNone) {
      Node& n = slot(o, id);
      n.a = new_array(o.depth + 1);
      n.tag = Tag::Array;
      pos = o.size - 1;
    }
    list_obj_ = &o;
    list_key_id_ = id;
    list_pos_ = pos;
    return array_of(o.e[pos]);
  }

  std::size_t array_size(Handle arr) override { return array(arr).size; }

  void append_scalar(Handle arr, const ScalarView& v) override { set_scalar(push(array(arr)), v); }

  Handle append_object(Handle arr, std::size_t size_hint) override {
    Arr& a = array(arr);
    Node& n = push(a);
    Obj* o = new_object(size_hint, a.depth + 1);
    n.o = o;
    n.tag = Tag::Object;
    return o;
  }

  Handle item_object(Handle obj, std::string_view key, std::size_t index) override {
    const std::uint32_t id = pool_.find(key);
    if (id == kNone) return nullptr;
    const Obj& o = object(obj);
    const std::uint32_t pos = find(o, id);
    if (pos == kNone) return nullptr;
    const Arr* a = array_of(o.e[pos]);
    if (!a || a->size <= index) return nullptr;
    const Node& item = a->v[index];
    return item.tag == Tag::Object ? item.o : nullptr;
  }

  std::size_t object_size(Handle obj) override { return object(obj).size; }

 private:
  static Obj& object(Handle h) noexcept { return *static_cast<Obj*>(h); }
  static Arr& array(Handle h) noexcept { return *static_cast<Arr*>(h); }
  static Arr* array_of(const Node& n) noexcept { return n.tag == Tag::Array ? n.a : nullptr; }

  bool in_text(std::string_view s) const noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(s.data());
    return p >= text_begin_ && p <= text_end_ && s.size() <= text_end_ - p;
  }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = arena_.alloc<char>(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  // Views into the input as they are, anything else copied into the arena.
  std::uint32_t intern(std::string_view s) {
    return pool_.intern(s, [&](std::string_view v) { return in_text(v) ? v : copy(v); });
  }

  // The number of a key about to be put into `o`: the model's key at the
  // same position when it is the same text, which saves the hash lookup for
  // most keys of a regular document.
  std::uint32_t key_id(const Obj& o, std::string_view key) {
    if (const Obj* m = o.model; m && o.size < m->size) {
      const std::uint32_t guess = m->e[o.size].key;
      if (pool_.is(guess, key)) return guess;
    }
    return intern(key);
  }

  void set_scalar(Node& n, const ScalarView& v) {
    n.tag = v.tag;
    switch (v.tag) {
      case Tag::String:
        n.s = intern(v.text);
        break;
      case Tag::Int:
        n.i = v.i;
        break;
      case Tag::Float:
        n.f = v.f;
        break;
      case Tag::Bool:
        n.b = v.b;
        break;
      default:
        n.i = 0;
        n.tag = Tag::Null;
        break;
    }
  }

  Obj* new_object(std::size_t size_hint, std::uint32_t depth) {
    Obj* o = arena_.alloc<Obj>(1);
    const auto cap = static_cast<std::uint32_t>(std::min(size_hint, kMaxReserve));
    const Obj*& last = last_at_depth_[std::min<std::size_t>(depth, kModelDepths - 1)];
    *o = Obj{cap ? arena_.alloc<Node>(cap) : nullptr, 0, cap, nullptr, 0, depth, last};
    last = o;
    return o;
  }

  Arr* new_array(std::uint32_t depth) {
    Arr* a = arena_.alloc<Arr>(1);
    *a = Arr{nullptr, 0, 0, depth};
    return a;
  }

  Node& push(Arr& a) {
    if (a.size == a.cap) [[unlikely]] {
      const std::uint32_t cap = a.cap ? a.cap * 2 : 4;
      Node* v = arena_.alloc<Node>(cap);
      if (a.size) std::memcpy(static_cast<void*>(v), a.v, a.size * sizeof(Node));
      a.v = v;
      a.cap = cap;
    }
    return a.v[a.size++];
  }

  std::uint32_t key_hash(std::uint32_t id) const noexcept {
    return static_cast<std::uint32_t>(mix(id ^ pool_.seed(), 0x9E3779B97F4A7C15ULL));
  }

  std::uint32_t find(const Obj& o, std::uint32_t id) const noexcept {
    if (!o.slots) {
      for (std::uint32_t i = 0; i < o.size; ++i) {
        if (o.e[i].key == id) return i;
      }
      return kNone;
    }
    for (std::size_t i = key_hash(id) & o.mask;; i = (i + 1) & o.mask) {
      const std::uint64_t s = o.slots[i];
      if (s == 0) return kNone;
      if (static_cast<std::uint32_t>(s >> 32) == id) return static_cast<std::uint32_t>(s) - 1;
    }
  }

  // The entry of key `id`, appended when the key is new; its value is set
  // by the caller.
  Node& slot(Obj& o, std::uint32_t id) {
    std::size_t free_slot = 0;
    if (!o.slots) {
      for (std::uint32_t i = 0; i < o.size; ++i) {
        if (o.e[i].key == id) return o.e[i];
      }
    } else {
      std::size_t i = key_hash(id) & o.mask;
      for (;; i = (i + 1) & o.mask) {
        const std::uint64_t s = o.slots[i];
        if (s == 0) break;
        if (static_cast<std::uint32_t>(s >> 32) == id) return o.e[static_cast<std::uint32_t>(s) - 1];
      }
      free_slot = i;
    }
    if (o.size == o.cap) [[unlikely]] {
      const std::uint32_t cap = o.cap ? o.cap * 2 : 4;
      Node* e = arena_.alloc<Node>(cap);
      if (o.size) std::memcpy(static_cast<void*>(e), o.e, o.size * sizeof(Node));
      o.e = e;
      o.cap = cap;
    }
    const std::uint32_t pos = o.size++;
    Node& entry = o.e[pos];
    entry.key = id;
    if (o.slots) {
      if (std::size_t{o.size} * 2 > std::size_t{o.mask} + 1) {
        grow_index(o, std::size_t{o.mask + 1} * 2);
      } else {
        o.slots[free_slot] = (std::uint64_t{id} << 32) | o.size;
      }
    } else if (o.size > kLinearLimit) {
      grow_index(o, 64);
    }
    return entry;
  }

  // Rebuilds the index of `o` with `cap` slots from its entries.
  void grow_index(Obj& o, std::size_t cap) {
    o.slots = arena_.alloc<std::uint64_t>(cap);
    std::memset(o.slots, 0, cap * sizeof(std::uint64_t));
    o.mask = static_cast<std::uint32_t>(cap - 1);
    for (std::uint32_t n = 0; n < o.size; ++n) {
      const std::uint32_t id = o.e[n].key;
      std::size_t i = key_hash(id) & o.mask;
      while (o.slots[i] != 0) i = (i + 1) & o.mask;
      o.slots[i] = (std::uint64_t{id} << 32) | (n + 1);
    }
  }

  std::uintptr_t text_begin_;
  std::uintptr_t text_end_;
  Arena arena_;
  Pool pool_;
  Obj* root_;
  // The newest object at each depth; deeper ones share the last place.
  static constexpr std::size_t kModelDepths = 64;
  const Obj* last_at_depth_[kModelDepths] = {};
  const Obj* list_obj_ = nullptr;
  std::uint32_t list_key_id_ = 0;
  std::uint32_t list_pos_ = 0;
};

// Numbers the strings of the tree in the order the string table wants:
// depth first, entries in insertion order, each key before its value.
// Appends each newly numbered string's pool number to `order`.
void number_tree(const Obj& root, Pool& pool, std::vector<std::uint32_t>& order) {
  auto see = [&](std::uint32_t id) {
    Str& s = pool[id];
    if (s.index == kNone) {
      s.index = static_cast<std::uint32_t>(order.size());
      order.push_back(id);
    }
  };
  struct Frame {
    const Node* next;
    const Node* end;
    bool entries;  // object entries, whose keys count
  };
  std::vector<Frame> stack;
  stack.push_back({root.e, root.e + root.size, true});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.end) {
      stack.pop_back();
      continue;
    }
    const Node& n = *f.next++;
    if (f.entries) see(n.key);
    switch (n.tag) {
      case Tag::String:
        see(n.s);
        break;
      case Tag::Object:
        if (n.o->size) stack.push_back({n.o->e, n.o->e + n.o->size, true});  // may move `f`
        break;
      case Tag::Array:
        if (n.a->size) stack.push_back({n.a->v, n.a->v + n.a->size, false});
        break;
      default:
        break;
    }
  }
}

// Byte-wise order of two keys, mostly decided by their first 8 bytes.
struct KeyLess {
  const Pool& pool;
  const Node* e;
  bool operator()(std::uint32_t x, std::uint32_t y) const noexcept {
    const Str& a = pool[e[x].key];
    const Str& b = pool[e[y].key];
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // Equal first bytes, and a string of at most 8 bytes has zero padding
    // there: the shorter one is a prefix of the other.
    if (a.size <= 8 || b.size <= 8) return a.size < b.size;
    const int c = std::memcmp(a.data + 8, b.data + 8, std::min(a.size, b.size) - 8);
    return c != 0 ? c < 0 : a.size < b.size;
  }
};

// Appends the entry positions of `o` in byte-wise key order to `order`.
void sorted_entries(const Obj& o, const Pool& pool, std::vector<std::uint32_t>& order) {
  const std::size_t start = order.size();
  for (std::uint32_t i = 0; i < o.size; ++i) order.push_back(i);
  std::uint32_t* p = order.data() + start;
  const KeyLess less{pool, o.e};
  if (o.size <= 16) {
    for (std::uint32_t i = 1; i < o.size; ++i) {
      const std::uint32_t x = p[i];
      std::uint32_t j = i;
      for (; j > 0 && less(x, p[j - 1]); --j) p[j] = p[j - 1];
      p[j] = x;
    }
    return;
  }
  if (std::is_sorted(p, p + o.size, less)) return;
  std::sort(p, p + o.size, less);
}

// Encodes the tree, object entries in byte-wise key order.
void encode(Bytes& out, const Obj& root, const Pool& pool) {
  struct Frame {
    const Node* e;  // the container's nodes
    std::uint32_t next;
    std::uint32_t size;
    std::size_t sorted;  // start of an object's order in `order`; kArray for an array
  };
  constexpr std::size_t kArray = SIZE_MAX;
  std::vector<Frame> stack;
  // Entry positions of every open object in key order, one range per object.
  std::vector<std::uint32_t> order;
  order.reserve(256);

  // Writes one value; a non-empty container is opened on the stack.
  auto emit = [&](const Node& n) __attribute__((always_inline)) {
    char* p = out.reserve(11);
    switch (n.tag) {
      case Tag::Null:
        *p++ = 0x00;
        break;
      case Tag::Bool:
        *p++ = n.b ? 0x02 : 0x01;
        break;
      case Tag::Int:
        *p++ = 0x03;
        p = Bytes::put_varint(p, zigzag(n.i));
        break;
      case Tag::Float:
        *p++ = 0x04;
        p = Bytes::put_f64(p, n.f);
        break;
      case Tag::String:
        *p++ = 0x05;
        p = Bytes::put_varint(p, pool[n.s].index);
        break;
      case Tag::Array:
        *p++ = 0x06;
        p = Bytes::put_varint(p, n.a->size);
        if (n.a->size) stack.push_back({n.a->v, 0, n.a->size, kArray});
        break;
      case Tag::Object:
        *p++ = 0x07;
        p = Bytes::put_varint(p, n.o->size);
        if (n.o->size) {
          const std::size_t start = order.size();
          sorted_entries(*n.o, pool, order);
          stack.push_back({n.o->e, 0, n.o->size, start});
        }
        break;
      default:  // the parser makes no other values
        *p++ = 0x00;
        break;
    }
    out.commit(p);
  };

  Node top{};
  top.o = const_cast<Obj*>(&root);
  top.tag = Tag::Object;
  emit(top);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.size) {
      if (f.sorted != kArray) order.resize(f.sorted);
      stack.pop_back();
      continue;
    }
    const std::uint32_t i = f.next++;
    if (f.sorted == kArray) {
      emit(f.e[i]);  // may grow the stack: `f` is not used after this
    } else {
      const Node& n = f.e[order[f.sorted + i]];
      out.varint(pool[n.key].index);
      emit(n);
    }
  }
}

}  // namespace

std::string compile_text(std::string_view text, bool resolved) {
  ImageSink sink(text);
  const ParseResult doc = parse_into(text, /*directives=*/true, /*random_hints=*/true, sink);
  Pool& pool = sink.pool();

  std::vector<std::uint32_t> order;  // pool numbers in table order
  number_tree(sink.tree(), pool, order);
  const bool with_metadata = !doc.metadata.empty() && !resolved;
  // Metadata strings live in `doc`, which stays while the pool is used.
  auto same = [](std::string_view s) { return s; };
  if (with_metadata) {
    intern_metadata(doc, [&](std::string_view s) {
      const std::uint32_t id = pool.intern(s, same);
      Str& e = pool[id];
      if (e.index == kNone) {
        e.index = static_cast<std::uint32_t>(order.size());
        order.push_back(id);
      }
    });
  }

  // The payload is a fraction of the text: strings once, small numbers.
  Bytes payload(std::max<std::size_t>(1024, std::min(text.size(), MAX_INPUT_BYTES) / 2));
  payload.varint(order.size());
  for (const std::uint32_t id : order) {
    const Str& s = pool[id];
    char* p = payload.reserve(10 + s.size);
    p = Bytes::put_varint(p, s.size);
    if (s.size) std::memcpy(p, s.data, s.size);
    payload.commit(p + s.size);
  }
  encode(payload, sink.tree(), pool);
  if (with_metadata) {
    put_metadata(payload, doc, [&](std::string_view s) { return pool[pool.find(s)].index; });
  }
  return finish_image(doc, resolved, with_metadata, payload.view());
}

}  // namespace kivo::kivob

namespace kivo {

std::string compile_unresolved_text(std::string_view text, bool resolved) {
  return kivob::compile_text(text, resolved);
}

}  // namespace kivo
