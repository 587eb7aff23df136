// Canonical JSON: compact, keys in byte order, floats in one fixed layout, so
// that equal values always give byte-identical text. This is on the path of
// every *_to_json call, so it writes through a raw cursor into the caller's
// string (growing it by doubling) and allocates nothing per value.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo/writers.hpp"

namespace kivo {

namespace {

// The output string while a writer runs: sized to its writable area, with
// the write position held by the caller in a local pointer (stores through a
// char pointer may alias anything, so a position kept in memory would be
// reloaded after every byte). need() returns a position with room for n bytes.
class Out {
 public:
  Out(std::string& s, std::size_t hint) : s_(s), used_(s.size()) {
    extend(used_ + hint);
    end_ = s_.data() + s_.size();
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  char* start() { return s_.data() + used_; }
  char* need(char* o, std::size_t n) {
    if (static_cast<std::size_t>(end_ - o) < n) [[unlikely]]
      return grow(o, n);
    return o;
  }
  void finish(char* o) { s_.resize(static_cast<std::size_t>(o - s_.data())); }

 private:
  [[gnu::noinline]] char* grow(char* o, std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(o - s_.data());
    extend(used + std::max(n, used));
    end_ = s_.data() + s_.size();
    return s_.data() + used;
  }

  // Sizes the string without filling the new bytes: they are written before
  // finish() and the rest is cut off, so zeroing them would only cost time
  // and touch memory pages that may never be used.
  void extend(std::size_t size) {
    s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }

  std::string& s_;
  std::size_t used_;
  char* end_;
};

inline char* put(char* o, const char* s, std::size_t n) {
  std::memcpy(o, s, n);
  return o + n;
}

// True when some byte of the 8-byte word is below 0x20, a quote or a
// backslash. Exact (no false positives), so a clean word is copied whole.
inline bool word_has_special(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - ones * 0x20) & ~w;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b;
  return ((below_space | quote | backslash) & highs) != 0;
}

// Escape of each byte: 0 for none, a letter for the short forms, 'u' for
// the \u00XX form.
constexpr auto kEscape = [] {
  struct Table {
    char v[256] = {};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v['\t'] = 't';
  t.v['\n'] = 'n';
  t.v['\r'] = 'r';
  t.v['"'] = '"';
  t.v['\\'] = '\\';
  return t;
}();

// Copies a short run without a library call; longer runs use memcpy. The
// caller guarantees room for n bytes at o.
inline char* copy_run(char* o, const char* s, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
    return o + n;
  }
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) o[i] = s[i];
    return o + n;
  }
  return put(o, s, n);
}

char* write_string(Out& out, char* o, std::string_view s) {
  o = out.need(o, s.size() + 2);
  *o++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the pending run of plain bytes
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!word_has_special(w)) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    const char esc = kEscape.v[c];
    if (esc) {
      o = copy_run(o, run, static_cast<std::size_t>(p - run));
      // Room for this escape, the rest of the string and the closing quote.
      o = out.need(o, 6 + static_cast<std::size_t>(end - p));
      *o++ = '\\';
      if (esc == 'u') {
        static constexpr char hex[] = "0123456789abcdef";
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = hex[c >> 4];
        *o++ = hex[c & 0xF];
      } else {
        *o++ = esc;
      }
      run = p + 1;
    }
    ++p;
  }
  o = copy_run(o, run, static_cast<std::size_t>(end - run));
  *o++ = '"';
  return o;
}

char* write_float(Out& out, char* o, double f) {
  o = out.need(o, 32);
  if (!std::isfinite(f)) return put(o, "null", 4);
  if (f == 0.0) return std::signbit(f) ? put(o, "-0.0", 4) : put(o, "0.0", 3);

  // Shortest round-trip digits come from the scientific form "-d.ddde-xx";
  // they are then laid out again by the canonical rules.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  const char* p = sci;
  const char* const sci_end = r.ptr;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  while (n > 1 && digits[n - 1] == '0') --n;  // shortest digits have none; be safe
  ++p;  // 'e'
  const bool exp_neg = *p == '-';
  ++p;  // sign
  int x = 0;
  while (p < sci_end) x = x * 10 + (*p++ - '0');
  if (exp_neg) x = -x;
  // The value is 0.d1..dn times 10^e. Every branch below writes at most 24
  // bytes ("0.0000" + 17 digits, or 17 digits, '.', 'e' and "-324").
  const int e = x + 1;
  if (n <= e && e <= 16) {
    o = put(o, digits, static_cast<std::size_t>(n));
    std::memset(o, '0', static_cast<std::size_t>(e - n));
    o += e - n;
    *o++ = '.';
    *o++ = '0';
  } else if (0 < e && e <= 16) {
    o = put(o, digits, static_cast<std::size_t>(e));
    *o++ = '.';
    o = put(o, digits + e, static_cast<std::size_t>(n - e));
  } else if (-5 < e && e <= 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-e));
    o += -e;
    o = put(o, digits, static_cast<std::size_t>(n));
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      o = put(o, digits + 1, static_cast<std::size_t>(n - 1));
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, e - 1).ptr;
  }
  return o;
}

// The first eight key bytes as a big-endian number (zero-padded): comparing
// these numbers orders keys as their bytes do, except that equal prefixes
// still need the full comparison.
inline std::uint64_t key_prefix(const std::string& k) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, k.data(), std::min<std::size_t>(k.size(), 8));
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

struct SortSlot {
  std::uint64_t prefix;
  const Object::Entry* entry;
};

inline bool slot_less(const SortSlot& a, const SortSlot& b) noexcept {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.entry->first < b.entry->first;
}

struct Writer {
  Out& out;
  // Sort space shared by all objects of one call: each object sorts its
  // entries in its own slice above its parent's, so a whole document costs
  // at most a few allocations however many objects it holds.
  std::vector<SortSlot> order;

  char* value(char* o, const Value& v, int depth);
  char* object(char* o, const Object& obj, int depth);
  char* member(char* o, const Object::Entry& e, bool first, int depth) {
    if (!first) {
      o = out.need(o, 1);
      *o++ = ',';
    }
    o = write_string(out, o, e.first);
    o = out.need(o, 1);
    *o++ = ':';
    return value(o, e.second, depth + 1);
  }
};

char* Writer::object(char* o, const Object& obj, int depth) {
  const auto& entries = obj.entries();
  const std::size_t n = entries.size();
  o = out.need(o, 2);
  *o++ = '{';
  if (n == 0) {
    *o++ = '}';
    return o;
  }
  const std::size_t base = order.size();
  bool sorted = true;
  order.reserve(base + n);
  for (std::size_t i = 0; i < n; ++i) {
    order.push_back({key_prefix(entries[i].first), &entries[i]});
    if (i && sorted && !slot_less(order[base + i - 1], order[base + i])) sorted = false;
  }
  if (sorted) {
    order.resize(base);
    for (std::size_t i = 0; i < n; ++i) o = member(o, entries[i], i == 0, depth);
  } else {
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(base), order.end(), slot_less);
    // Read each slot before recursing: children may grow (and move) the space.
    for (std::size_t i = 0; i < n; ++i) o = member(o, *order[base + i].entry, i == 0, depth);
    order.resize(base);
  }
  o = out.need(o, 1);
  *o++ = '}';
  return o;
}

char* Writer::value(char* o, const Value& v, int depth) {
  o = out.need(o, 24);  // room for every scalar but strings and floats
  if (depth > MAX_WRITE_DEPTH) return put(o, "null", 4);
  switch (v.tag()) {
    case Tag::Null:
      return put(o, "null", 4);
    case Tag::Bool:
      return v.as_bool() ? put(o, "true", 4) : put(o, "false", 5);
    case Tag::Int:
      return std::to_chars(o, o + 24, v.as_int()).ptr;
    case Tag::Float:
      return write_float(out, o, v.as_float());
    case Tag::String:
      return write_string(out, o, v.as_string());
    case Tag::Secret:
      return put(o, "\"[SECRET]\"", 10);
    case Tag::Array: {
      const Array& a = v.as_array();
      *o++ = '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) {
          o = out.need(o, 1);
          *o++ = ',';
        }
        o = value(o, a[i], depth + 1);
      }
      o = out.need(o, 1);
      *o++ = ']';
      return o;
    }
    case Tag::Object:
      return object(o, v.as_object(), depth);
  }
  return o;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  Out w(out, s.size() + 2);
  w.finish(write_string(w, w.start(), s));
}

void append_json_float(std::string& out, double f) {
  Out w(out, 32);
  w.finish(write_float(w, w.start(), f));
}

void write_json_depth(std::string& out, const Value& v, int depth) {
  // Start from whatever room the caller reserved.
  Out w(out, std::max<std::size_t>(out.capacity() - out.size(), 64));
  Writer writer{w, {}};
  w.finish(writer.value(w.start(), v, depth));
}

std::string to_canonical_json(const Value& v) {
  std::string out;
  out.reserve(2048);
  write_json_depth(out, v, 0);
  return out;
}

}  // namespace kivo
