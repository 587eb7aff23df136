// The arithmetic of the "calc" marker against a small reference written
// from its documented grammar. The first byte picks what the rest is:
//   '0' (and every byte = 0 mod 3): an expression for safe_calc and
//       calc_value;
//   '1' (= 1 mod 3): "text\x01word\x01replacement" for replace_word;
//   '2' (= 2 mod 3): a KIVO document whose string values are run through
//       apply_calc, with the names of numeric keys substituted.
// Checks, beyond "no crash": the evaluator's value or error message equals
// the reference's; calc_value stores what safe_calc computed by the numeric
// result rule; replace_word replaces exactly the whole-word occurrences;
// apply_calc substitutes names and dotted paths as documented.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "kivo/engine/calc.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/support/space.hpp"
#include "kivo/support/number_text.hpp"

namespace {

using fuzz::check;
using kivo::Value;

constexpr std::string_view kPrefix = "KIVO :calc \xE2\x80\x94 ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// ---------------------------------------------------------------- reference

struct Tok {
  char kind;  // 'n' number, 'o' operator, '(' or ')'
  double number = 0;
  char op = 0;
};

struct Outcome {
  std::expected<double, std::string> result;
  bool comparable = true;  // false where the documented behaviour leaves room
};

std::unexpected<std::string> err(std::string_view what) {
  return std::unexpected(std::string(kPrefix) + std::string(what));
}

// Parses the operators as documented; recursion depth is bounded by the
// caller (few parentheses).
class RefParser {
 public:
  explicit RefParser(const std::vector<Tok>& t) : t_(t) {}
  std::size_t pos = 0;

  std::expected<double, std::string> expr() {
    auto left = term();
    if (!left) return left;
    double v = *left;
    while (pos < t_.size() && t_[pos].kind == 'o' && (t_[pos].op == '+' || t_[pos].op == '-')) {
      const char op = t_[pos++].op;
      auto right = term();
      if (!right) return right;
      v = op == '+' ? v + *right : v - *right;
    }
    return v;
  }

  std::expected<double, std::string> term() {
    auto left = factor();
    if (!left) return left;
    double v = *left;
    while (pos < t_.size() && t_[pos].kind == 'o' &&
           (t_[pos].op == '*' || t_[pos].op == '/' || t_[pos].op == '%')) {
      const char op = t_[pos++].op;
      auto right = factor();
      if (!right) return right;
      if (op == '*') {
        v = v * *right;
      } else if (*right == 0.0) {
        return err("division by zero");
      } else {
        v = op == '/' ? v / *right : std::fmod(v, *right);
      }
    }
    return v;
  }

  std::expected<double, std::string> factor() {
    if (pos >= t_.size()) return err("unexpected end of expression");
    const Tok& t = t_[pos];
    if (t.kind == 'n') {
      ++pos;
      return t.number;
    }
    if (t.kind == '(') {
      ++pos;
      auto inner = expr();
      if (!inner) return inner;
      if (pos >= t_.size() || t_[pos].kind != ')') return err("missing closing parenthesis");
      ++pos;
      return inner;
    }
    if (t.kind == 'o') return err(std::string("unexpected token: Op('") + t.op + "')");
    return err("unexpected token: RParen");
  }

 private:
  const std::vector<Tok>& t_;
};

Outcome reference_calc(std::string_view text) {
  const std::string_view s = kivo::trim(text);
  if (s.empty()) return {0.0};
  std::vector<Tok> toks;
  std::size_t open = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      open += c == '(';
      toks.push_back({c});
      ++i;
      continue;
    }
    const bool unary = c == '-' && (toks.empty() || toks.back().kind == 'o' || toks.back().kind == '(');
    if (c == '+' || c == '*' || c == '/' || c == '%' || (c == '-' && !unary)) {
      toks.push_back({'o', 0, c});
      ++i;
      continue;
    }
    if (unary || is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      std::size_t end = i + 1;
      while (end < s.size() && (is_digit(s[end]) || s[end] == '.')) ++end;
      const std::string_view num = s.substr(i, end - i);
      // The decimal grammar: digits with at most one ".", at least one digit.
      const std::string_view body = num.substr(num[0] == '-' ? 1 : 0);
      std::size_t dots = 0, digits = 0;
      for (char d : body) {
        dots += d == '.';
        digits += is_digit(d);
      }
      if (dots > 1 || digits == 0) return {err("invalid number: '" + std::string(num) + "'")};
      double v = 0;
      const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
      // Out of range: whether that reads as an infinity or zero is not pinned down.
      if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return {0.0, false};
      toks.push_back({'n', v});
      i = end;
      continue;
    }
    // The message quotes the character; only its kind is compared.
    return {std::unexpected(std::string(kPrefix) + "unexpected character: '"), false};
  }
  if (toks.empty()) return {0.0};
  if (open > 200) return {0.0, false};  // keeps the reference's recursion short
  RefParser p(toks);
  auto v = p.expr();
  if (!v) return {v};
  if (p.pos < toks.size()) return {err("unexpected token at position " + std::to_string(p.pos))};
  return {v};
}

bool same_number(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

// The numeric result rule.
Value numeric_result(double r) {
  if (std::fabs(r) < 9223372036854775808.0 && std::trunc(r) == r) return Value(static_cast<std::int64_t>(r));
  return Value(r);
}

std::string format_number(double f) {
  if (std::isfinite(f) && std::fabs(f) < 9223372036854775808.0 && std::trunc(f) == f) {
    return std::to_string(static_cast<std::int64_t>(f));
  }
  return kivo::float_to_positional(f);
}

bool same_value(const Value& a, const Value& b) {
  if (a.is_float() && b.is_float()) return same_number(a.as_float(), b.as_float());
  return fuzz::dump(a) == fuzz::dump(b);
}

// replace_word as documented, without the output cap.
std::string reference_replace(std::string_view s, std::string_view w, std::string_view r) {
  if (s.size() < w.size() || w.empty()) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, w.size()) == w && (i == 0 || !is_word(s[i - 1])) &&
        (i + w.size() >= s.size() || !is_word(s[i + w.size()]))) {
      out += r;
      i += w.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// ------------------------------------------------------------------- modes

void check_expression(std::string_view text) {
  const auto got = kivo::safe_calc(text);
  const Outcome want = reference_calc(text);
  if (want.comparable) {
    check(got.has_value() == want.result.has_value());
    if (got) {
      check(same_number(*got, *want.result));
    } else {
      check(got.error() == want.result.error());
    }
  } else if (!want.result) {
    check(!got && got.error().starts_with(want.result.error()));
  }

  // calc_value stores the same outcome.
  const Value stored = kivo::calc_value(text);
  if (got) {
    check(same_value(stored, numeric_result(*got)));
  } else {
    check(stored.is_string() && stored.as_string() == "CALC_ERR: " + got.error());
  }
}

void check_replace(std::string_view rest) {
  const std::size_t a = rest.find('\x01');
  const std::size_t b = a == std::string_view::npos ? a : rest.find('\x01', a + 1);
  if (b == std::string_view::npos) return;
  const std::string_view text = rest.substr(0, a);
  const std::string_view word = rest.substr(a + 1, b - a - 1);
  const std::string_view replacement = rest.substr(b + 1);
  const std::string got = kivo::replace_word(text, word, replacement);
  const std::string want = reference_replace(text, word, replacement);
  check(got.size() <= kivo::MAX_WORD_REPLACEMENT_BYTES);
  if (want.size() <= kivo::MAX_WORD_REPLACEMENT_BYTES) {
    check(got == want);
  } else {
    check(want.starts_with(got) && got.size() + 4 > kivo::MAX_WORD_REPLACEMENT_BYTES);
  }
}

std::optional<double> numeric(const Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_float()) return v.as_float();
  return std::nullopt;
}

// Whether the documented substitution has one outcome for these names:
// each name is a whole word that no number text can contain ("inf", "NaN"
// and digit-only names can), so the order of replacements does not matter.
bool order_free(const kivo::Object& o) {
  for (const auto& [name, v] : o) {
    if (!numeric(v)) continue;
    bool word = !name.empty(), digits = true;
    for (char c : name) {
      word = word && is_word(c);
      digits = digits && is_digit(c);
    }
    if (!word || digits || name == "inf" || name == "NaN") return false;
  }
  return true;
}

// The calc marker as documented: nullopt where the documentation leaves the
// outcome open.
std::optional<Value> reference_apply(const kivo::Object& object, const std::string& key, const Value& root) {
  const Value* cur = object.find(key);
  if (cur == nullptr || !cur->is_string()) return std::nullopt;
  std::string text = cur->as_string();
  if (text.size() > kivo::MAX_CALC_EXPRESSION_BYTES) {
    return Value("CALC_ERR: expression too long (" + std::to_string(text.size()) + " chars, max " +
                 std::to_string(kivo::MAX_CALC_EXPRESSION_BYTES) + ")");
  }
  const kivo::Object* root_object = root.if_object();
  if ((root_object && !order_free(*root_object)) || !order_free(object)) return std::nullopt;
  const auto replace_all = [&](const kivo::Object& names, const std::string* skip) {
    for (const auto& [name, v] : names) {
      if (skip && name == *skip) continue;
      if (auto n = numeric(v)) text = reference_replace(text, name, format_number(*n));
      // Where a long intermediate text fails depends on the order.
      if (text.size() > kivo::MAX_CALC_RESOLVED_BYTES) return false;
    }
    return true;
  };
  if (root_object && !replace_all(*root_object, nullptr)) return std::nullopt;
  if (!replace_all(object, &key)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_word(text[i])) {
      out.push_back(text[i++]);
    } else {
      std::size_t end = i;
      while (end < text.size() && (is_word(text[end]) || text[end] == '.')) ++end;
      const std::string_view run = std::string_view(text).substr(i, end - i);
      std::optional<double> n;
      if (run.find('.') != std::string_view::npos) {
        if (const Value* found = kivo::deep_find(root, run)) n = numeric(*found);
      }
      out += n ? format_number(*n) : std::string(run);
      i = end;
    }
    if (out.size() > kivo::MAX_CALC_RESOLVED_BYTES) {
      return Value("CALC_ERR: resolved expression too long (max " +
                   std::to_string(kivo::MAX_CALC_RESOLVED_BYTES) + " bytes)");
    }
  }
  const Outcome r = reference_calc(out);
  if (!r.comparable) return std::nullopt;
  return r.result ? numeric_result(*r.result) : Value("CALC_ERR: " + r.result.error());
}

void check_apply(std::string_view text) {
  const kivo::ParseResult doc = kivo::parse_with(text, true, false);
  const kivo::Object* root = doc.root.if_object();
  if (root == nullptr) return;
  int budget = 32;
  const auto run_object = [&](const kivo::Object& object) {
    for (const auto& [key, v] : object) {
      if (!v.is_string() || budget-- <= 0) continue;
      const auto plain = kivo::apply_calc(object, key, doc.root);
      check(plain.has_value());
      const bool length_error = plain->value.is_string() &&
                                plain->value.as_string().starts_with("CALC_ERR: ") &&
                                (plain->value.as_string().find("too long") != std::string::npos);
      check(plain->ends_processing == length_error);
      if (auto want = reference_apply(object, key, doc.root)) check(same_value(plain->value, *want));
    }
  };
  run_object(*root);
  for (const auto& [key, v] : *root) {
    if (const kivo::Object* child = v.if_object()) run_object(*child);
  }
  // Keys without a string value are left to the marker's precondition.
  for (const auto& [key, v] : *root) {
    if (!v.is_string()) check(!kivo::apply_calc(*root, key, doc.root).has_value());
  }
  check(!kivo::apply_calc(*root, "\x01no such key", doc.root).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_expression(rest);
      break;
    case 1:
      check_replace(rest);
      break;
    default:
      check_apply(rest);
      break;
  }
  return 0;
}
