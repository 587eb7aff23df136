// The output cursor and the text of strings and floats that every writer
// shares: canonical JSON, the binary image's text path and the KIVO
// serializer's messages must give identical bytes for the same string or
// float, so none keeps its own copy.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kivo::support {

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
struct EscapeTable {
  char v[256] = {};
};
inline constexpr EscapeTable kEscape = [] {
  EscapeTable t;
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

// The n <= 8 bytes at p as the low bytes of a little-endian word, the rest
// zero. Overlapping loads in registers: a memcpy of a variable length
// through memory stalls on the wide reload that follows it.
inline std::uint64_t load_low(const char* p, std::size_t n) noexcept {
  static_assert(std::endian::native == std::endian::little);
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, u, 4);
    std::memcpy(&hi, u + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return std::uint64_t{u[0]} | (std::uint64_t{u[n / 2]} << (8 * (n / 2))) |
         (std::uint64_t{u[n - 1]} << (8 * (n - 1)));
}

// A JSON string literal with the canonical escapes.
inline char* write_string(Out& out, char* o, std::string_view s) {
  const std::size_t n = s.size();
  if (n <= 16) {
    // Most keys and values are short and need no escape: test them with two
    // words (padded with spaces, which need none) and store them whole.
    std::uint64_t a, b;
    if (n > 8) {
      std::memcpy(&a, s.data(), 8);
      std::memcpy(&b, s.data() + n - 8, 8);
    } else {
      const std::uint64_t pad = n < 8 ? ~std::uint64_t{0} << (8 * n) : 0;
      a = b = load_low(s.data(), n) | (pad & 0x2020202020202020ULL);
    }
    if (!word_has_special(a) && !word_has_special(b)) {
      o = out.need(o, 18);
      *o = '"';
      std::memcpy(o + 1, &a, 8);
      if (n > 8) std::memcpy(o + 1 + n - 8, &b, 8);
      o[n + 1] = '"';
      return o + n + 2;
    }
  }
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

// The canonical layout of a double; non-finite values are null.
inline char* write_float(Out& out, char* o, double f) {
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
  ++p;                                        // 'e'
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

}  // namespace kivo::support

namespace kivo {

// Appends `s` as a double-quoted string literal with the canonical JSON
// escapes.
void append_json_string(std::string& out, std::string_view s);

// Appends the canonical JSON form of a double (non-finite values are null).
void append_json_float(std::string& out, double f);

}  // namespace kivo
