// Pieces shared by the two .kivob writers: the one over a parsed Value tree
// and the one that parses text into its own compact tree. Both must give the
// same bytes for the same document, so the payload buffer, the metadata and
// include sections and the header live here once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/document.hpp"

namespace kivo::kivob {

// Zig-zag: small magnitudes of either sign become small varints.
inline std::uint64_t zigzag(std::int64_t n) noexcept {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

// A growing byte buffer written through a raw pointer: the encoders write
// many single bytes and short varints, so they reserve room once per value
// and write without further checks.
class Bytes {
 public:
  explicit Bytes(std::size_t capacity) : data_(new char[capacity]), cap_(capacity) {}

  // Room for `n` more bytes; returns where they go.
  char* reserve(std::size_t n) {
    if (cap_ - size_ < n) [[unlikely]]
      grow(n);
    return data_.get() + size_;
  }
  void commit(char* end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }
  void byte(char c) {
    char* p = reserve(1);
    *p = c;
    commit(p + 1);
  }
  void varint(std::uint64_t v) { commit(put_varint(reserve(10), v)); }
  void append(std::string_view s) {
    char* p = reserve(s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    commit(p + s.size());
  }
  void f64(double f) {
    char* p = reserve(8);
    commit(put_f64(p, f));
  }
  std::string_view view() const noexcept { return {data_.get(), size_}; }

  static char* put_varint(char* p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }
  static char* put_f64(char* p, double f) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &f, 8);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    return p;
  }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t cap = std::max(cap_ * 2, size_ + n);
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_;
  std::size_t size_ = 0;
};

// Interns the metadata and include strings after the tree's, in map order:
// each path, then per key the key, markers, arguments, hint and the
// constraint strings; then each include's path and alias.
template <class Intern>
void intern_metadata(const ParseResult& doc, Intern&& intern) {
  for (const auto& [path, keys] : doc.metadata) {
    intern(path);
    for (const auto& [key, meta] : keys) {
      intern(key);
      for (const std::string& m : meta.markers) intern(m);
      for (const std::string& a : meta.args) intern(a);
      if (meta.type_hint) intern(*meta.type_hint);
      if (const auto& c = meta.constraints) {
        if (c->type_name) intern(*c->type_name);
        if (c->pattern) intern(*c->pattern);
        if (c->enum_values) {
          for (const std::string& v : *c->enum_values) intern(v);
        }
      }
    }
  }
  for (const IncludeDirective& inc : doc.includes) {
    intern(inc.path);
    intern(inc.alias);
  }
}

template <class Map>
std::vector<const typename Map::value_type*> sorted_by_key(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// The metadata section (paths and keys in byte-wise order) and the include
// section; `index_of` gives the table index of a string interned before.
template <class IndexOf>
void put_metadata(Bytes& out, const ParseResult& doc, IndexOf&& index_of) {
  auto ref = [&](std::string_view s) { out.varint(index_of(s)); };
  out.varint(doc.metadata.size());
  for (const auto* path : sorted_by_key(doc.metadata)) {
    ref(path->first);
    out.varint(path->second.size());
    for (const auto* entry : sorted_by_key(path->second)) {
      const Meta& meta = entry->second;
      ref(entry->first);
      out.varint(meta.markers.size());
      for (const std::string& m : meta.markers) ref(m);
      out.varint(meta.args.size());
      for (const std::string& a : meta.args) ref(a);
      out.byte(meta.type_hint ? 1 : 0);
      if (meta.type_hint) ref(*meta.type_hint);
      out.byte(meta.constraints ? 1 : 0);
      if (!meta.constraints) continue;
      const Constraints& c = *meta.constraints;
      std::uint8_t flags = 0;
      if (c.min) flags |= 0x01;
      if (c.max) flags |= 0x02;
      if (c.type_name) flags |= 0x04;
      if (c.required) flags |= 0x08;
      if (c.readonly) flags |= 0x10;
      if (c.pattern) flags |= 0x20;
      if (c.enum_values) flags |= 0x40;
      out.byte(static_cast<char>(flags));
      if (c.min) out.f64(*c.min);
      if (c.max) out.f64(*c.max);
      if (c.type_name) ref(*c.type_name);
      if (c.pattern) ref(*c.pattern);
      if (c.enum_values) {
        out.varint(c.enum_values->size());
        for (const std::string& v : *c.enum_values) ref(v);
      }
    }
  }
  out.varint(doc.includes.size());
  for (const IncludeDirective& inc : doc.includes) {
    ref(inc.path);
    ref(inc.alias);
  }
}

// The header (flags from the document, the metadata switch and `resolved`)
// followed by the raw DEFLATE stream of `payload`.
std::string finish_image(const ParseResult& doc, bool resolved, bool with_metadata, std::string_view payload);

}  // namespace kivo::kivob
