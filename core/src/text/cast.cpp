/*
 * Turns scalar text into a typed ScalarView. Text wrapped in matching single or double quotes
 * yields its inside. Plain decimal integers that fit in 64 bits become integers, digits with one
 * inner dot become floats, and the exact words true, false and null become their values; anything
 * else stays a string. cast_typed_scalar lets a type hint override this reading, and scalar_value
 * turns the view into a Value.
 */
#include "kivo/text/cast.hpp"

#include <charconv>
#include <string>

#include "kivo/support/number_text.hpp"
#include "kivo/support/random.hpp"
#include "kivo/support/space.hpp"

namespace kivo {

namespace {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Signed 64-bit decimal with an optional '+' or '-'; nothing else.
std::optional<std::int64_t> read_int_hint(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  // std::from_chars takes a leading '-' but not '+', so parsing starts past a '+'; digits out of
  // 64-bit range give nullopt.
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

ScalarView cast_scalar(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n >= 2) {
    char q = text[0];
    // Example: 'abc' yields abc and '' an empty string; a lone quote (n = 1) goes on to the checks
    // below.
    if ((q == '\'' || q == '"') && text[n - 1] == q) return ScalarView::string(text.substr(1, n - 2));
  }
  if (n == 0) return ScalarView::string(text);

  // Numbers come first in practice; the keyword checks only run on letters.
  std::string_view body = text;
  if (body[0] == '-') body.remove_prefix(1);
  if (!body.empty() && is_digit(body[0])) {
    std::size_t dot = std::string_view::npos;
    bool ok = true;
    // body[0] is already a digit; a second dot, a letter or an exponent (as in 1e5) makes the text
    // a string.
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
        // 18 digits reach at most 999999999999999999, below the int64 maximum of about 9.22e18.
        if (body.size() <= 18) {  // cannot overflow: no range checks needed
          std::int64_t v = 0;
          for (char c : body) v = v * 10 + (c - '0');
          return ScalarView::integer(text[0] == '-' ? -v : v);
        }
        std::int64_t v = 0;
        // Parsed from text with its sign, so -9223372036854775808 still fits though its magnitude
        // alone would not.
        auto r = std::from_chars(text.data(), text.data() + n, v);
        if (r.ec == std::errc() && r.ptr == text.data() + n) return ScalarView::integer(v);
        return ScalarView::string(text);  // does not fit in 64 bits
      }
      // A trailing dot, as in 5., does not make a float; the text stays a string.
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

ScalarView cast_typed_scalar(std::string_view text, std::string_view hint, bool random_hints) noexcept {
  // Unreadable values fall back to 0, 0.0 or false rather than to the untyped reading.
  if (hint == "int") return ScalarView::integer(read_int_hint(text).value_or(0));
  if (hint == "float") return ScalarView::floating(parse_decimal(text).value_or(0.0));
  if (hint == "bool") return ScalarView::boolean(trim(text) == "true");
  if (hint == "string") return ScalarView::string(text);
  if (random_hints) {
    if (hint == "random" || hint == "random:int") {
      // The result lies in 0..2147483646; random:float below yields multiples of 0.0001 in
      // 0..0.9999.
      return ScalarView::integer(static_cast<std::int64_t>(next_random() % 2147483647ULL));
    }
    if (hint == "random:bool") return ScalarView::boolean((next_random() & 1) == 0);
    if (hint == "random:float") {
      return ScalarView::floating(static_cast<double>(next_random() % 10000ULL) / 10000.0);
    }
  }
  // Unknown hints, and random ones when random_hints is off, get the untyped reading.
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

}  // namespace kivo
