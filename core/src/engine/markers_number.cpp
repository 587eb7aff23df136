// Markers that compute with numbers or render values as text: clamp, round,
// format, sum and version, and the printf-like formatting they share.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine_impl.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/engine/markers.hpp"

namespace kivo::engine {
namespace {

// Widths and precisions past these would only add padding or zeros; the caps
// bound the text any pattern can ask for.
constexpr std::uint64_t kMaxWidth = 4096;
constexpr std::uint64_t kMaxPrecision = 1024;

// 2^63: the first magnitude an Int cannot hold.
constexpr double kTwo63 = 9223372036854775808.0;

// Appends a to_chars scientific text ("-1.5e+07") with its exponent written
// without leading zeros. The shortest form ("%e") marks positive exponents
// with '+' and drops a ".0" mantissa tail ("-1.5e+7"); the fixed-precision
// form keeps every mantissa digit and writes no '+' ("-1.50e7").
void append_scientific(std::string& out, std::string_view sci, bool shortest) {
  const std::size_t e = sci.rfind('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string_view exp = sci.substr(e + 1);
  if (shortest && mantissa.ends_with(".0")) mantissa.remove_suffix(2);
  const bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += mantissa;
  out.push_back('e');
  if (negative) {
    out.push_back('-');
  } else if (shortest) {
    out.push_back('+');
  }
  out += exp;
}

// The decimal text of n in at least `width` characters, zeros between the
// sign and the digits, as printf pads: -5 in 4 gives "-005".
std::string zero_padded(std::int64_t n, std::size_t width) {
  std::string digits;
  append_int(digits, n);
  if (digits.size() >= width) return digits;
  const bool negative = n < 0;
  std::string out;
  out.reserve(width);
  if (negative) out.push_back('-');
  out.append(width - digits.size(), '0');
  out.append(digits, negative ? 1 : 0);
  return out;
}

std::string space_padded(std::int64_t n, std::size_t width) {
  std::string digits;
  append_int(digits, n);
  if (digits.size() >= width) return digits;
  std::string out(width - digits.size(), ' ');
  out += digits;
  return out;
}

bool has_any(std::string_view text, std::string_view chars) noexcept {
  return text.find_first_of(chars) != std::string_view::npos;
}

// r rounded to an Int: truncated, saturating at the 64-bit range, NaN as 0.
std::int64_t saturating_int(double r) noexcept {
  if (std::isnan(r)) return 0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// The decimal count of "round": an unsigned 32-bit decimal; anything else,
// including a number past 2^32 - 1, counts as 0.
std::uint32_t decimal_count(const std::string* arg) noexcept {
  if (arg == nullptr) return 0;
  std::optional<UnsignedText> u = read_unsigned(*arg);
  if (!u || u->overflow || u->value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(u->value);
}

// The numeric parts of a dotted version in order; parts that are not
// unsigned 64-bit decimals are skipped. Walks the text without copying it.
class VersionParts {
 public:
  explicit VersionParts(std::string_view text) noexcept : rest_(text) {}

  std::optional<std::uint64_t> next() noexcept {
    while (!done_) {
      const std::size_t dot = rest_.find('.');
      std::string_view part = rest_.substr(0, dot);
      if (dot == std::string_view::npos) {
        done_ = true;
      } else {
        rest_.remove_prefix(dot + 1);
      }
      std::optional<UnsignedText> u = read_unsigned(part);
      if (u && !u->overflow) return u->value;
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// -1, 0 or 1; a part one version lacks counts as 0.
int version_order(std::string_view a, std::string_view b) noexcept {
  VersionParts pa(a), pb(b);
  for (;;) {
    std::optional<std::uint64_t> x = pa.next(), y = pb.next();
    if (!x && !y) return 0;
    const std::uint64_t xv = x.value_or(0), yv = y.value_or(0);
    if (xv != yv) return xv < yv ? -1 : 1;
  }
}

}  // namespace

std::string format_float_pattern(std::string_view pattern, double x) {
  if (pattern == "%e") {
    if (x == 0.0) return "0e+0";
    // NaN and the infinities have no exponent; they keep the text every
    // other writer gives them.
    if (!std::isfinite(x)) return float_to_positional(x);
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (r.ec != std::errc()) return float_to_positional(x);
    std::string out;
    append_scientific(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), true);
    return out;
  }

  if (pattern.size() >= 4 && pattern.starts_with("%.") && (pattern.back() == 'f' || pattern.back() == 'e')) {
    if (std::optional<UnsignedText> n = read_unsigned(pattern.substr(2, pattern.size() - 3))) {
      if (!std::isfinite(x)) return float_to_positional(x);
      const int precision = static_cast<int>(std::min(n->value, kMaxPrecision));
      // Room for the widest fixed text: sign, 309 integer digits, '.', 1024
      // decimals. The precision forms of to_chars round the exact binary
      // value, ties to even.
      char buf[1400];
      if (pattern.back() == 'f') {
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, precision);
        if (r.ec != std::errc()) return float_to_positional(x);
        return std::string(buf, r.ptr);
      }
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, precision);
      if (r.ec != std::errc()) return float_to_positional(x);
      std::string out;
      append_scientific(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), false);
      return out;
    }
  }

  return float_to_positional(x);
}

std::string format_int_pattern(std::string_view pattern, std::int64_t n) {
  if (has_any(pattern, "di")) {
    if (pattern.size() >= 2 && pattern[0] == '%' && (pattern.back() == 'd' || pattern.back() == 'i')) {
      std::string_view middle = pattern.substr(1, pattern.size() - 2);
      if (middle.size() > 1 && middle[0] == '0') {
        if (std::optional<UnsignedText> w = read_unsigned(middle.substr(1))) {
          return zero_padded(n, static_cast<std::size_t>(std::min(w->value, kMaxWidth)));
        }
      }
      // An empty middle, a lone "+" or "-", and "-5" (left alignment) do not
      // read as a width and fall through to the plain text.
      if (std::optional<UnsignedText> w = read_unsigned(middle)) {
        return space_padded(n, static_cast<std::size_t>(std::min(w->value, kMaxWidth)));
      }
    }
    std::string plain;
    append_int(plain, n);
    return plain;
  }
  if (has_any(pattern, "fe")) return format_float_pattern(pattern, static_cast<double>(n));
  std::string plain;
  append_int(plain, n);
  return plain;
}

bool compare_versions(std::string_view current, std::string_view op, std::string_view required) {
  const int order = version_order(current, required);
  if (op == "<") return order < 0;
  if (op == "=" || op == "==") return order == 0;
  if (op == ">") return order > 0;
  if (op == ">=") return order >= 0;
  if (op == "<=") return order <= 0;
  if (op == "!=") return order != 0;
  return false;
}

void step_clamp(const MarkerCall& c) {
  const std::string* min_text = c.arg("clamp", 1);
  const std::string* max_text = c.arg("clamp", 2);
  std::optional<double> lo = parse_decimal(min_text ? std::string_view(*min_text) : std::string_view());
  std::optional<double> hi = parse_decimal(max_text ? std::string_view(*max_text) : std::string_view());
  if (!lo || !hi) return;
  // A NaN bound limits nothing and contradicts nothing: the value stays.
  if (std::isnan(*lo) || std::isnan(*hi)) return;
  if (*lo > *hi) {
    c.store(Value(render_error(ErrorKind::Constraint, "clamp min (" + float_to_positional(*lo) + ") > max (" +
                                                          float_to_positional(*hi) + ")")));
    return;
  }
  const Value* cur = c.current();
  // An Int inside the bounds stays exactly as it is: going through float64
  // would change Ints past 2^53. long double holds every int64 and double
  // exactly, so the comparison is exact.
  if (cur != nullptr && cur->is_int()) {
    const long double n = static_cast<long double>(cur->as_int());
    if (n >= static_cast<long double>(*lo) && n <= static_cast<long double>(*hi)) return;
  }
  std::optional<double> x = numeric_value(cur);
  if (!x) return;
  // std::max and std::min return their first argument when a comparison
  // involves NaN, so a NaN value stays NaN.
  c.store(numeric_result(std::min(std::max(*x, *lo), *hi)));
}

void step_round(const MarkerCall& c) {
  std::optional<double> x = numeric_value(c.current());
  if (!x) return;
  const std::uint32_t d = decimal_count(c.arg("round", 1));
  if (d == 0) {
    c.store(Value(saturating_int(std::round(*x))));
    return;
  }
  const double scale = std::pow(10.0, static_cast<double>(d));
  const double scaled = *x * scale;
  // Past the range of float64 the scaled value is infinite (or NaN for 0
  // times an infinite scale); x is then already exact at that many decimals.
  if (!std::isfinite(scaled)) {
    c.store(Value(*x));
    return;
  }
  c.store(Value(std::round(scaled) / scale));
}

void step_format(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || cur->is_string()) return;
  const std::string* arg = c.arg("format", 1);
  const std::string_view pattern = arg ? std::string_view(*arg) : std::string_view("%s");
  std::string text;
  if (cur->is_int()) {
    text = format_int_pattern(pattern, cur->as_int());
  } else if (cur->is_float()) {
    text = has_any(pattern, "fe") ? format_float_pattern(pattern, cur->as_float()) : value_to_string(*cur);
  } else {
    text = value_to_string(*cur);
  }
  c.store(Value(std::move(text)));
}

void step_sum(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return;
  double total = 0.0;
  bool integral = true;
  auto add_float = [&](double f) {
    total += f;
    if (!std::isfinite(f) || f != std::trunc(f)) integral = false;
  };
  for (const Value& item : cur->as_array()) {
    if (item.is_int()) {
      total += static_cast<double>(item.as_int());
    } else if (item.is_float()) {
      add_float(item.as_float());
    } else if (item.is_string()) {
      if (std::optional<double> f = parse_decimal(item.as_string())) add_float(*f);
    }
  }
  if (integral && std::fabs(total) < kTwo63 && total == std::trunc(total)) {
    c.store(Value(static_cast<std::int64_t>(total)));
  } else {
    c.store(Value(total));
  }
}

void step_version(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return;
  const std::string* op = c.arg("version", 1);
  const std::string* required = c.arg("version", 2);
  c.store(Value(compare_versions(cur->as_string(), op ? std::string_view(*op) : std::string_view(">="),
                                 required ? std::string_view(*required) : std::string_view())));
}

}  // namespace kivo::engine
