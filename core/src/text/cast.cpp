#include "kivo/text/cast.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "kivo/support/space.hpp"

namespace kivo {

namespace {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII case-insensitive comparison against a lower-case word.
bool equals_lower(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Which way a decimal that is out of binary64 range went: true when its
// magnitude is above one (overflow), false when below (underflow). `body` is
// the unsigned text, already known to be digits [. digits] [e [sign] digits].
bool decimal_is_large(std::string_view body) noexcept {
  std::size_t i = 0, n = body.size();
  long long lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  std::size_t int_digits = 0;
  while (i < n && is_digit(body[i])) ++i;
  int_digits = i;
  for (std::size_t k = 0; k < int_digits; ++k) {
    if (body[k] != '0') {
      lead = static_cast<long long>(int_digits - k) - 1;
      found = true;
      break;
    }
  }
  if (i < n && body[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < n && is_digit(body[i])) {
      if (!found && body[i] != '0') {
        lead = -static_cast<long long>(i - start) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (!found) return false;  // zero never overflows
  long long exp = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) neg = body[i++] == '-';
    for (; i < n; ++i) {
      if (exp < 1'000'000'000'000LL) exp = exp * 10 + (body[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

// Reads an unsigned decimal whose grammar has been checked; `neg` applies the
// sign. Out-of-range results saturate to infinity or zero.
double read_checked_decimal(std::string_view body, bool neg) noexcept {
  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range || r.ptr != body.data() + body.size()) {
    v = decimal_is_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

// Digits with an optional '.', at least one digit on one side of it, then an
// optional exponent with at least one digit.
bool is_decimal_body(std::string_view s) noexcept {
  std::size_t i = 0, n = s.size(), digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == n;
}

// Signed 64-bit decimal with an optional '+' or '-'; nothing else.
std::optional<std::int64_t> read_int_hint(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  if (s[0] == '+') start = 1;
  std::string_view digits = s.substr(s[0] == '+' || s[0] == '-' ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t v = 0;
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  // No white space, not even around the number: constraint arguments are
  // trimmed by their reader, and a "float" hint value reads as written, like
  // an "int" one.
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (!is_digit(s[0]) && s[0] != '.') {
    if (equals_lower(s, "inf") || equals_lower(s, "infinity")) {
      double inf = std::numeric_limits<double>::infinity();
      return neg ? -inf : inf;
    }
    if (equals_lower(s, "nan")) {
      double nan = std::numeric_limits<double>::quiet_NaN();
      return neg ? -nan : nan;
    }
    return std::nullopt;
  }
  if (!is_decimal_body(s)) return std::nullopt;
  return read_checked_decimal(s, neg);
}

ScalarView cast_scalar(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n >= 2) {
    char q = text[0];
    if ((q == '\'' || q == '"') && text[n - 1] == q) return ScalarView::string(text.substr(1, n - 2));
  }
  if (n == 0) return ScalarView::string(text);

  // Numbers come first in practice; the keyword checks only run on letters.
  std::string_view body = text;
  if (body[0] == '-') body.remove_prefix(1);
  if (!body.empty() && is_digit(body[0])) {
    std::size_t dot = std::string_view::npos;
    bool ok = true;
    for (std::size_t i = 1; i < body.size(); ++i) {
      char c = body[i];
      if (is_digit(c)) continue;
      if (c == '.' && dot == std::string_view::npos) {
        dot = i;
        continue;
      }
      ok = false;
      break;
    }
    if (ok) {
      if (dot == std::string_view::npos) {
        if (body.size() <= 18) {  // cannot overflow: no range checks needed
          std::int64_t v = 0;
          for (char c : body) v = v * 10 + (c - '0');
          return ScalarView::integer(text[0] == '-' ? -v : v);
        }
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + n, v);
        if (r.ec == std::errc() && r.ptr == text.data() + n) return ScalarView::integer(v);
        return ScalarView::string(text);  // does not fit in 64 bits
      }
      if (dot + 1 < body.size()) {
        return ScalarView::floating(read_checked_decimal(body, text[0] == '-'));
      }
    }
    return ScalarView::string(text);
  }

  switch (n) {
    case 4:
      if (text == "true") return ScalarView::boolean(true);
      if (text == "null") return ScalarView::null();
      break;
    case 5:
      if (text == "false") return ScalarView::boolean(false);
      break;
    default:
      break;
  }
  return ScalarView::string(text);  // also "-"
}

ScalarView cast_typed_scalar(std::string_view text, std::string_view hint,
                             bool random_hints) noexcept {
  if (hint == "int") return ScalarView::integer(read_int_hint(text).value_or(0));
  if (hint == "float") return ScalarView::floating(parse_decimal(text).value_or(0.0));
  if (hint == "bool") return ScalarView::boolean(trim(text) == "true");
  if (hint == "string") return ScalarView::string(text);
  if (random_hints) {
    if (hint == "random" || hint == "random:int") {
      return ScalarView::integer(static_cast<std::int64_t>(next_random() % 2147483647ULL));
    }
    if (hint == "random:bool") return ScalarView::boolean((next_random() & 1) == 0);
    if (hint == "random:float") {
      return ScalarView::floating(static_cast<double>(next_random() % 10000ULL) / 10000.0);
    }
  }
  return cast_scalar(text);
}

Value scalar_value(const ScalarView& v) {
  switch (v.tag) {
    case Tag::String:
      return Value(v.text);
    case Tag::Int:
      return Value(v.i);
    case Tag::Float:
      return Value(v.f);
    case Tag::Bool:
      return Value(v.b);
    default:
      return Value(nullptr);
  }
}

Value cast(std::string_view text) { return scalar_value(cast_scalar(text)); }

Value cast_typed_with(std::string_view text, std::string_view hint, bool random_hints) {
  return scalar_value(cast_typed_scalar(text, hint, random_hints));
}

Constraints parse_constraints(std::string_view text) {
  Constraints c;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece == "required") {
      c.required = true;
      continue;
    }
    if (piece == "readonly") {
      c.readonly = true;
      continue;
    }
    std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(piece.substr(0, colon));
    std::string_view arg = trim(piece.substr(colon + 1));
    if (name == "min") {
      c.min = parse_decimal(arg);
    } else if (name == "max") {
      c.max = parse_decimal(arg);
    } else if (name == "type") {
      c.type_name = std::string(arg);
    } else if (name == "pattern") {
      c.pattern = std::string(arg);
    } else if (name == "enum") {
      std::vector<std::string> values;
      std::size_t p = 0;
      while (values.size() < 4096) {
        std::size_t bar = arg.find('|', p);
        if (bar == std::string_view::npos) {
          values.emplace_back(arg.substr(p));
          break;
        }
        values.emplace_back(arg.substr(p, bar - p));
        p = bar + 1;
      }
      c.enum_values = std::move(values);
    }
  }
  return c;
}

namespace {

// Bumped in a child process right after fork: every thread seeded before it
// then seeds again on its next draw, so a parent and its child do not repeat
// each other's values.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() noexcept { fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

// A fresh seed: bits of the system's entropy source mixed with the clock and
// the process and thread, so two threads or processes started in the same
// nanosecond still differ, and a failing entropy source still leaves a seed.
std::uint64_t fresh_random_state() noexcept {
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr, &on_fork_child);
    return true;
  }();
  (void)registered;
  std::uint64_t entropy = 0;
  (void)::getrandom(&entropy, sizeof entropy, GRND_NONBLOCK);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  thread_local char marker;  // its address differs per thread
  const std::uint64_t who = reinterpret_cast<std::uintptr_t>(&marker) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  const std::uint64_t s = mix64(entropy ^ mix64(static_cast<std::uint64_t>(ns) ^ mix64(who)));
  return s != 0 ? s : 0xCAFEDEADBEEF1234ULL;  // xorshift never leaves zero
}

}  // namespace

std::uint64_t next_random() noexcept {
  thread_local std::uint64_t state = 0;
  thread_local std::uint64_t seeded_in = ~std::uint64_t{0};
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (seeded_in != generation) [[unlikely]] {
    state = fresh_random_state();
    seeded_in = generation;
  }
  std::uint64_t s = state;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  state = s;
  return s;
}

}  // namespace kivo
