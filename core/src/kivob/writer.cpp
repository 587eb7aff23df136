// The .kivob writer: interns every string once, encodes the tree with keys
// in byte-wise order, appends the metadata and include sections when the
// document has metadata and is not written resolved, and compresses the
// payload as raw DEFLATE at the highest level.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "kivo/kivob/image.hpp"
#include "kivo/text/parser.hpp"
#include "writer_parts.hpp"

namespace kivo {

using kivob::Bytes;
using kivob::zigzag;

namespace {

// Appends the raw DEFLATE stream of `in` to `out`.
void deflate_into(std::string& out, std::string_view in) {
  z_stream zs{};
  // Level 9 with the largest hash table zlib offers: the best ratio the
  // standard levels give, and memLevel 9 is also slightly faster than 8.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};

  // The output is sized without filling it: deflate writes every byte kept,
  // and the bound is several times the compressed size, so zeroing it would
  // cost more time and touch more fresh pages than the stream itself.
  auto extend = [&out](std::size_t size) {
    out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  };
  const std::size_t base = out.size();
  std::size_t capacity = deflateBound(&zs, static_cast<uLong>(in.size()));
  extend(base + capacity);
  const auto* next_in = reinterpret_cast<const Bytef*>(in.data());
  std::size_t in_left = in.size();
  std::size_t produced = 0;
  while (true) {
    if (zs.avail_in == 0 && in_left > 0) {
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      zs.next_in = const_cast<Bytef*>(next_in);
      zs.avail_in = chunk;
      next_in += chunk;
      in_left -= chunk;
    }
    if (produced == capacity) {
      capacity += capacity / 2 + 64;
      extend(base + capacity);
    }
    const auto room = static_cast<uInt>(std::min<std::size_t>(capacity - produced, UINT_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + base + produced);
    zs.avail_out = room;
    const int rc = deflate(&zs, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::bad_alloc();  // only a failed allocation
  }
  out.resize(base + produced);
}

// ---------------------------------------------------------------- StringTable

// The table of distinct strings, indexed in order of first sight. It holds
// views: the values and records interned must outlive the table.
class StringTable {
 public:
  std::vector<std::string_view> strings;

  // Adds `s` when absent; returns its index either way.
  std::uint32_t intern(std::string_view s);
  // Index of a string interned before.
  std::uint32_t index_of(std::string_view s) const noexcept;

 private:
  struct Slot {
    std::uint32_t position;  // index + 1, 0 for an empty slot
    std::uint32_t hash;      // low bits of the key's hash, checked before its bytes
  };
  std::size_t slot_of(std::string_view s, std::uint32_t h) const noexcept;
  void grow();

  std::vector<Slot> slots_;
};

std::size_t StringTable::slot_of(std::string_view s, std::uint32_t h) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = h & mask;
  while (true) {
    const Slot& e = slots_[slot];
    if (e.position == 0 || (e.hash == h && strings[e.position - 1] == s)) return slot;
    slot = (slot + 1) & mask;
  }
}

void StringTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{0, 0});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& e : old) {
    if (e.position == 0) continue;
    std::size_t slot = e.hash & mask;
    while (slots_[slot].position != 0) slot = (slot + 1) & mask;
    slots_[slot] = e;
  }
}

std::uint32_t StringTable::intern(std::string_view s) {
  if ((strings.size() + 1) * 2 > slots_.size()) grow();
  const auto h = static_cast<std::uint32_t>(hash_key(s));
  Slot& e = slots_[slot_of(s, h)];
  if (e.position != 0) return e.position - 1;
  strings.push_back(s);
  e = Slot{static_cast<std::uint32_t>(strings.size()), h};
  return e.position - 1;
}

std::uint32_t StringTable::index_of(std::string_view s) const noexcept {
  if (slots_.empty()) return 0;
  const Slot& e = slots_[slot_of(s, static_cast<std::uint32_t>(hash_key(s)))];
  return e.position == 0 ? 0 : e.position - 1;
}

// What the collect pass learns for the encoder, so the encoder looks up no
// string again. Slot 0 holds the root's reference; every container gets a
// block of slots, allocated when the walk reaches it: an object two per
// entry (key index, then the value's reference), an array one per element,
// in the container's own order. A value's reference is its string index for
// a string or secret, the start of its block for a container, and unused
// otherwise.
struct Tape {
  std::vector<std::uint32_t> slots;

  static std::size_t block_size(const Value& v) {
    if (const Object* o = v.if_object()) return 2 * o->size();
    if (const Array* a = v.if_array()) return a->size();
    return 0;
  }
  std::uint32_t open(const Value& v) {
    const auto base = static_cast<std::uint32_t>(slots.size());
    slots.resize(slots.size() + block_size(v));
    return base;
  }
};

// Interns every string of the tree, depth first (array elements in order,
// object entries in the map's order with each key before its value), and
// records on the tape every reference the encoder needs. An explicit stack,
// so any depth of tree is safe.
void collect(StringTable& table, const Value& root, Tape& tape) {
  struct Frame {
    const Value* v;
    std::size_t next;
    std::uint32_t base;
  };
  std::vector<Frame> stack;
  // Interns or opens `v`; returns its reference for the tape.
  auto visit = [&](const Value& v) -> std::uint32_t {
    switch (v.tag()) {
      case Tag::String:
      case Tag::Secret:
        return table.intern(v.as_string());
      case Tag::Array:
      case Tag::Object: {
        const std::uint32_t base = tape.open(v);
        if (Tape::block_size(v) != 0) stack.push_back({&v, 0, base});
        return base;
      }
      default:
        return 0;
    }
  };
  tape.slots.reserve(1024);
  tape.slots.push_back(0);
  const std::uint32_t root_ref = visit(root);
  tape.slots[0] = root_ref;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::uint32_t base = f.base;
    const std::size_t i = f.next++;
    if (const Array* arr = f.v->if_array()) {
      if (i + 1 == arr->size()) stack.pop_back();  // `f` is not used below
      const std::uint32_t ref = visit((*arr)[i]);
      tape.slots[base + i] = ref;
    } else {
      const auto& entries = f.v->as_object().entries();
      if (i + 1 == entries.size()) stack.pop_back();
      const Object::Entry& e = entries[i];
      const std::uint32_t key = table.intern(e.first);
      const std::uint32_t ref = visit(e.second);
      tape.slots[base + 2 * i] = key;
      tape.slots[base + 2 * i + 1] = ref;
    }
  }
}

// Writes the value tree, object entries in byte-wise key order, with the
// string indices and blocks the collect pass put on the tape.
void encode_tree(Bytes& out, const Value& root, const Tape& tape) {
  struct Frame {
    const Value* v;
    std::uint32_t base;  // the container's block on the tape
    std::uint32_t next;
    std::uint32_t size;
    std::size_t sorted;  // start of this object's order in `order`
  };
  std::vector<Frame> stack;
  // Entry positions of every open object in key order, one range per object.
  std::vector<std::uint32_t> order;

  // `slot` is where the value's reference sits on the tape.
  auto emit = [&](const Value& v, std::uint32_t slot) {
    char* p = out.reserve(11);
    switch (v.tag()) {
      case Tag::Null:
        *p++ = 0x00;
        break;
      case Tag::Bool:
        *p++ = v.as_bool() ? 0x02 : 0x01;
        break;
      case Tag::Int:
        *p++ = 0x03;
        p = Bytes::put_varint(p, zigzag(v.as_int()));
        break;
      case Tag::Float: {
        *p++ = 0x04;
        const auto bits = std::bit_cast<std::uint64_t>(v.as_float());
        for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
        break;
      }
      case Tag::String:
      case Tag::Secret:
        *p++ = v.is_string() ? 0x05 : 0x08;
        p = Bytes::put_varint(p, tape.slots[slot]);
        break;
      case Tag::Array: {
        const Array& arr = v.as_array();
        *p++ = 0x06;
        p = Bytes::put_varint(p, arr.size());
        if (!arr.empty()) {
          stack.push_back({&v, tape.slots[slot], 0, static_cast<std::uint32_t>(arr.size()), 0});
        }
        break;
      }
      case Tag::Object: {
        const Object& obj = v.as_object();
        *p++ = 0x07;
        p = Bytes::put_varint(p, obj.size());
        if (obj.empty()) break;
        const std::size_t start = order.size();
        for (std::uint32_t i = 0; i < obj.size(); ++i) order.push_back(i);
        const auto& entries = obj.entries();
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(start), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return entries[a].first < entries[b].first; });
        stack.push_back({&v, tape.slots[slot], 0, static_cast<std::uint32_t>(obj.size()), start});
        break;
      }
    }
    out.commit(p);
  };

  emit(root, 0);  // the root's reference is the tape's first slot
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.size) {
      if (f.v->is_object()) order.resize(f.sorted);
      stack.pop_back();
      continue;
    }
    const std::uint32_t i = f.next++;
    const std::uint32_t base = f.base;
    if (const Array* arr = f.v->if_array()) {
      emit((*arr)[i], base + i);  // may grow the stack: `f` is not used after this
    } else {
      const std::uint32_t p = order[f.sorted + i];
      const Object::Entry& e = f.v->as_object().entries()[p];
      out.varint(tape.slots[base + 2 * p]);
      emit(e.second, base + 2 * p + 1);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- images

namespace kivob {

std::string finish_image(const ParseResult& doc, bool resolved, bool with_metadata,
                         std::string_view payload) {
  std::uint8_t flags = 0;
  if (doc.mode == Mode::Active) flags |= kivob_flag::ACTIVE;
  if (doc.locked) flags |= kivob_flag::LOCKED;
  if (with_metadata) flags |= kivob_flag::METADATA;
  if (resolved) flags |= kivob_flag::RESOLVED;
  if (doc.tool) flags |= kivob_flag::TOOL;
  if (doc.schema) flags |= kivob_flag::SCHEMA;
  if (doc.llm) flags |= kivob_flag::LLM;
  // A payload the 32-bit field cannot describe gets the largest value, which
  // no reader accepts, rather than a wrapped length that might.
  const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload.size(), UINT32_MAX));

  std::string image;
  image.append("KIVOB", 5);
  image.push_back(static_cast<char>(KIVOB_VERSION));
  image.push_back(static_cast<char>(flags));
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>(size >> (8 * i)));
  deflate_into(image, payload);
  return image;
}

}  // namespace kivob

std::string compile(const ParseResult& doc, bool resolved) {
  StringTable table;
  Tape tape;
  collect(table, doc.root, tape);
  const bool with_metadata = !doc.metadata.empty() && !resolved;
  if (with_metadata) kivob::intern_metadata(doc, [&](std::string_view s) { table.intern(s); });

  Bytes payload(1024);
  payload.varint(table.strings.size());
  for (std::string_view s : table.strings) {
    payload.varint(s.size());
    payload.append(s);
  }
  encode_tree(payload, doc.root, tape);
  if (with_metadata) {
    kivob::put_metadata(payload, doc, [&](std::string_view s) { return table.index_of(s); });
  }
  return kivob::finish_image(doc, resolved, with_metadata, payload.view());
}

bool is_kivob(std::string_view data) noexcept { return data.starts_with("KIVOB"); }

}  // namespace kivo
