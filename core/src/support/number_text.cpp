#include "kivo/support/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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

}  // namespace

double read_checked_decimal(std::string_view body, bool neg) noexcept {
  double v = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range || r.ptr != body.data() + body.size()) {
    v = decimal_is_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return neg ? -v : v;
}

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

void append_int(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

std::string float_to_positional(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Shortest scientific digits laid out positionally; fixed-format to_chars
  // would print the exact binary value of large numbers instead.
  std::string out;
  if (std::signbit(f)) out.push_back('-');
  if (f == 0.0) {
    out.push_back('0');
    return out;
  }
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(f), std::chars_format::scientific);
  const char* exp = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
  std::string_view digits(sci, 1);
  std::string_view rest;
  if (sci[1] == '.') rest = std::string_view(sci + 2, static_cast<std::size_t>(exp - sci - 2));
  int x = 0;
  std::from_chars(exp + (exp[1] == '+' ? 2 : 1), r.ptr, x);
  std::string all(digits);
  all += rest;
  const int e = x + 1, n = static_cast<int>(all.size());
  if (e >= n) {
    out += all;
    out.append(static_cast<std::size_t>(e - n), '0');
  } else if (e > 0) {
    out.append(all, 0, static_cast<std::size_t>(e));
    out.push_back('.');
    out.append(all, static_cast<std::size_t>(e));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e), '0');
    out += all;
  }
  return out;
}

void append_float_with_point(std::string& out, double f) {
  const std::size_t at = out.size();
  out += float_to_positional(f);
  if (out.find('.', at) == std::string::npos) out.append(".0", 2);
}

}  // namespace kivo
