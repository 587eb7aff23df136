// A strict JSON reader (RFC 8259) that builds document values directly.
//
// Containers are tracked on an explicit frame stack instead of by recursion,
// so no input can exhaust the native stack; nesting is capped at 128 levels
// anyway. Finished children wait on one flat value stack and are moved into
// their container in one go when it closes, which sizes every array exactly.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <vector>

#include "kivo/json/reader.hpp"
#include "kivo/json/emit.hpp"

namespace kivo {

namespace {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0
// when it is malformed: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are all rejected.
std::size_t utf8_sequence(const char* p, const char* end) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char c = s[0];
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char c1 = s[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // UTF-16 surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char c1 = s[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when some byte of the word ends the plain-ASCII fast path of a string:
// a control character, a quote, a backslash or a non-ASCII byte.
inline bool word_stops_string(std::uint64_t w) noexcept {
  return support::word_has_special(w) || (w & 0x8080808080808080ULL) != 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::expected<Value, JsonError> run() {
    if (parse()) return std::move(values_.back());
    return std::unexpected(error());
  }

 private:
  struct Frame {
    bool object;
    std::size_t values_start;
    std::size_t keys_start;
  };

  bool fail(const char* what, const char* at) {
    err_what_ = what;
    err_at_ = at;
    return false;
  }

  // A syntax error at p_; a malformed UTF-8 byte there is named as such.
  bool fail_unexpected(const char* what) {
    if (p_ == end_) return fail("unexpected end of input", p_);
    if (static_cast<unsigned char>(*p_) >= 0x80 && utf8_sequence(p_, end_) == 0)
      return fail("invalid UTF-8", p_);
    return fail(what, p_);
  }

  void skip_ws() noexcept {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool parse();
  bool read_string(std::string_view& out);
  bool read_escape(const char*& p);
  bool read_number();
  bool read_literal(std::string_view word, Value v);
  bool read_key();
  void close(const Frame& f);
  JsonError error() const;

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* err_what_ = nullptr;
  const char* err_at_ = nullptr;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::vector<Frame> frames_;
  std::string scratch_;  // decoded text of strings with escapes, reused
};

bool Reader::parse() {
  if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
    return fail("byte-order mark is not allowed", p_);

  bool want_value = true;
  while (true) {
    if (want_value) {
      skip_ws();
      if (p_ == end_) return fail("unexpected end of input", p_);
      const char c = *p_;
      switch (c) {
        case '[':
        case '{': {
          if (frames_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH))
            return fail("nesting deeper than 128 levels", p_);
          ++p_;
          skip_ws();
          const bool object = c == '{';
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            if (object)
              values_.emplace_back(Object{});
            else
              values_.emplace_back(Array{});
            break;
          }
          frames_.push_back({object, values_.size(), keys_.size()});
          if (object && !read_key()) return false;
          continue;  // the first member or element
        }
        case '"': {
          std::string_view s;
          if (!read_string(s)) return false;
          values_.emplace_back(std::string(s));
          break;
        }
        case 't':
          if (!read_literal("true", Value(true))) return false;
          break;
        case 'f':
          if (!read_literal("false", Value(false))) return false;
          break;
        case 'n':
          if (!read_literal("null", Value())) return false;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            if (!read_number()) return false;
            break;
          }
          return fail_unexpected("expected value");
      }
    }

    // A value is complete: continue or close the innermost container.
    skip_ws();
    if (frames_.empty()) {
      if (p_ != end_) return fail_unexpected("trailing characters");
      return true;
    }
    const Frame f = frames_.back();
    if (p_ == end_) return fail("unexpected end of input", p_);
    if (*p_ == ',') {
      ++p_;
      if (f.object) {
        skip_ws();
        if (!read_key()) return false;
      }
      want_value = true;
      continue;
    }
    if (*p_ == (f.object ? '}' : ']')) {
      ++p_;
      close(f);
      frames_.pop_back();
      want_value = false;
      continue;
    }
    return fail_unexpected(f.object ? "expected ',' or '}'" : "expected ',' or ']'");
  }
}

void Reader::close(const Frame& f) {
  const auto vs = values_.begin() + static_cast<std::ptrdiff_t>(f.values_start);
  if (f.object) {
    Object o;
    o.reserve(values_.size() - f.values_start);
    auto key = keys_.begin() + static_cast<std::ptrdiff_t>(f.keys_start);
    for (auto it = vs; it != values_.end(); ++it, ++key) o.insert(std::move(*key), std::move(*it));
    keys_.resize(f.keys_start);
    values_.erase(vs, values_.end());
    values_.emplace_back(std::move(o));
  } else {
    Array a(std::make_move_iterator(vs), std::make_move_iterator(values_.end()));
    values_.erase(vs, values_.end());
    values_.emplace_back(std::move(a));
  }
}

// Reads `"key"` and the ':' after it; p_ is at the expected opening quote.
bool Reader::read_key() {
  if (p_ == end_ || *p_ != '"') return fail_unexpected("expected string key");
  std::string_view s;
  if (!read_string(s)) return false;
  keys_.emplace_back(s);
  skip_ws();
  if (p_ == end_ || *p_ != ':') return fail_unexpected("expected ':'");
  ++p_;
  return true;
}

// p_ is at the opening quote. On success `out` views either the input (no
// escapes) or scratch_ (valid until the next string).
bool Reader::read_string(std::string_view& out) {
  const char* p = p_ + 1;
  const char* run = p;  // start of the bytes not yet copied to scratch_
  bool escaped = false;
  while (true) {
    while (end_ - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_stops_string(w)) break;
      p += 8;
    }
    if (p >= end_) return fail("unterminated string", end_);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, p);
      if (!read_escape(p)) return false;
      run = p;
      continue;
    }
    if (c < 0x20) return fail("control character in string", p);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(p, end_);
      if (n == 0) return fail("invalid UTF-8", p);
      p += n;
      continue;
    }
    ++p;
  }
  if (escaped) {
    scratch_.append(run, p);
    out = scratch_;
  } else {
    out = std::string_view(run, static_cast<std::size_t>(p - run));
  }
  p_ = p + 1;
  return true;
}

// p is at a backslash; decodes one escape into scratch_ and moves p past it.
bool Reader::read_escape(const char*& p) {
  if (end_ - p < 2) return fail("unterminated string", end_);
  char decoded;
  switch (p[1]) {
    case '"':
      decoded = '"';
      break;
    case '\\':
      decoded = '\\';
      break;
    case '/':
      decoded = '/';
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u': {
      auto hex4 = [&](const char* q) -> int {
        if (end_ - q < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(q[i]);
          if (h < 0) return -1;
          v = v * 16 + h;
        }
        return v;
      };
      const int hi = hex4(p + 2);
      if (hi < 0) return fail("invalid unicode escape", p);
      std::uint32_t cp = static_cast<std::uint32_t>(hi);
      if (hi >= 0xDC00 && hi <= 0xDFFF) return fail("unpaired surrogate in unicode escape", p);
      if (hi >= 0xD800 && hi <= 0xDBFF) {
        // Our strings are UTF-8, so a high surrogate must be completed by a
        // low one in the very next escape.
        const int lo = (end_ - p >= 8 && p[6] == '\\' && p[7] == 'u') ? hex4(p + 8) : -1;
        if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate in unicode escape", p);
        cp = 0x10000 + ((static_cast<std::uint32_t>(hi) - 0xD800) << 10) +
             (static_cast<std::uint32_t>(lo) - 0xDC00);
        p += 6;
      }
      append_utf8(scratch_, cp);
      p += 6;
      return true;
    }
    default:
      return fail("invalid escape", p);
  }
  scratch_.push_back(decoded);
  p += 2;
  return true;
}

bool Reader::read_number() {
  const char* const start = p_;
  const char* p = p_;
  if (*p == '-') ++p;
  if (p == end_ || !is_digit(*p)) return fail("invalid number", p);
  // Where the significant digits begin relative to the decimal point; only
  // needed to tell overflow from underflow when the value is out of range.
  std::int64_t magnitude = 0;
  bool nonzero = false;
  if (*p == '0') {
    ++p;
    if (p < end_ && is_digit(*p)) return fail("invalid number", p);
  } else {
    nonzero = true;
    while (p < end_ && is_digit(*p)) {
      ++p;
      ++magnitude;
    }
  }
  bool integral = true;
  if (p < end_ && *p == '.') {
    integral = false;
    ++p;
    if (p == end_ || !is_digit(*p)) return fail("invalid number", p);
    while (p < end_ && is_digit(*p)) {
      if (!nonzero) {
        if (*p == '0')
          --magnitude;
        else
          nonzero = true;
      }
      ++p;
    }
  }
  std::int64_t exponent = 0;
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    bool exp_neg = false;
    if (p < end_ && (*p == '+' || *p == '-')) exp_neg = *p++ == '-';
    if (p == end_ || !is_digit(*p)) return fail("invalid number", p);
    while (p < end_ && is_digit(*p)) {
      // Saturate: anything this large is out of range in either direction.
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (exp_neg) exponent = -exponent;
  }
  p_ = p;

  if (integral) {
    std::int64_t i;
    const auto r = std::from_chars(start, p, i);
    if (r.ec == std::errc{} && r.ptr == p) {
      values_.emplace_back(i);
      return true;
    }
    // Beyond the i64 range: the nearest double below.
  }
  double d = 0.0;
  const auto r = std::from_chars(start, p, d);
  if (r.ec == std::errc::result_out_of_range) {
    const bool neg = *start == '-';
    const bool overflow = nonzero && magnitude + exponent > 0;
    d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (neg) d = -d;
  } else if (r.ec != std::errc{} || r.ptr != p) {
    return fail("invalid number", start);  // the grammar above makes this unreachable
  }
  values_.emplace_back(d);
  return true;
}

bool Reader::read_literal(std::string_view word, Value v) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return fail("invalid literal", p_);
  p_ += word.size();
  values_.push_back(std::move(v));
  return true;
}

JsonError Reader::error() const {
  JsonError e;
  e.description = err_what_;
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < err_at_; ++q) {
    const char* nl = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(err_at_ - q)));
    if (!nl) break;
    ++line;
    line_start = nl + 1;
    q = nl;
  }
  // Columns count characters: every byte except UTF-8 continuation bytes.
  std::size_t column = 1;
  for (const char* q = line_start; q < err_at_; ++q) {
    if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) ++column;
  }
  e.line = line;
  e.column = column;
  return e;
}

}  // namespace

std::string JsonError::message() const {
  if (line == 0) return description;
  std::string s = description;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

std::expected<Value, JsonError> read_json(std::string_view text) {
  Reader r(text);
  return r.run();
}

}  // namespace kivo
