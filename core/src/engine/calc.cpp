// The calc marker and its evaluator. Substitution turns the names of numeric
// keys into number text; the evaluator then sees only numbers, operators and
// parentheses.
#include "kivo/engine/calc.hpp"

#include "calc_parts.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kivo/support/number_text.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/support/space.hpp"
#include "engine_impl.hpp"

namespace kivo {
namespace {

using engine::numeric_result;
using engine::numeric_value;

constexpr std::string_view CALC_PREFIX = "KIVO :calc — ";

std::string calc_error(std::string_view what) {
  std::string out;
  out.reserve(CALC_PREFIX.size() + what.size());
  out.append(CALC_PREFIX);
  out.append(what);
  return out;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_word_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The whole character at text[i] for messages: a valid UTF-8 sequence as is,
// anything else as U+FFFD so an error text is always valid UTF-8.
std::string_view char_at(std::string_view text, std::size_t i, std::size_t& len) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + n <= text.size() && is_valid_utf8(text.substr(i, n))) {
    len = n;
    return text.substr(i, n);
  }
  len = 1;
  return "\xEF\xBF\xBD";
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::Op:
      return std::string("Op('") + t.op + "')";
    case Token::Kind::LParen:
      return "LParen";
    case Token::Kind::RParen:
      return "RParen";
    case Token::Kind::Number:
      return "Number(" + float_to_positional(t.number) + ")";
  }
  return {};
}

// Appends `piece`, keeping `out` within `cap` bytes (cut at a character
// boundary). False once the cap is reached.
bool append_capped(std::string& out, std::string_view piece, std::size_t cap) {
  const std::size_t room = cap - out.size();
  if (piece.size() <= room) {
    out.append(piece);
    return true;
  }
  out.append(piece.substr(0, char_boundary(piece, room)));
  return false;
}

bool all_word_chars(std::string_view s) noexcept {
  for (char c : s) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

// The expression text during substitution, with the set of its maximal word
// runs: a name made only of word characters occurs as a whole word exactly
// when it is one of those runs, which a hash lookup answers without scanning.
class Substitution {
 public:
  explicit Substitution(std::string text) : text_(std::move(text)) {}

  const std::string& text() const noexcept { return text_; }

  // Replaces, as whole words, every name of a numeric entry of `names`
  // (other than `skip`) by its number, in one pass over the text: words are
  // looked up directly, names with other characters through the trie, the
  // longest first. The cost is the text's, not the object's. False when the
  // text grew too long.
  bool replace_names(const Object& names, const CalcNames& nonword, std::optional<std::string_view> skip) {
    std::string out;
    bool changed = false;
    const std::size_t n = text_.size();
    std::size_t i = 0;
    while (i < n) {
      const bool boundary = i == 0 || !is_word_char(text_[i - 1]);
      std::size_t len = 0;
      double number = 0;
      if (boundary && !nonword.empty()) {
        len = nonword.longest_match(text_, i, names, number);
        if (len > 0 && skip && std::string_view(text_).substr(i, len) == *skip) len = 0;
      }
      std::size_t next;
      if (len > 0) {
        out += value_to_string(Value(number));
        changed = true;
        next = i + len;
      } else if (is_word_char(text_[i])) {
        next = i + 1;
        while (next < n && is_word_char(text_[next])) ++next;
        const std::string_view word = std::string_view(text_).substr(i, next - i);
        std::optional<double> value;
        if (boundary && (!skip || word != *skip)) {
          value = numeric_value(names.find(word));
        }
        if (value) {
          out += value_to_string(Value(*value));
          changed = true;
        } else {
          out.append(word);
        }
      } else {
        out.push_back(text_[i]);
        next = i + 1;
      }
      if (out.size() + (n - next) > MAX_CALC_RESOLVED_BYTES) return false;
      i = next;
    }
    if (changed) text_ = std::move(out);
    return true;
  }

 private:
  std::string text_;
};

std::string resolved_too_long() {
  std::string out = "resolved expression too long (max ";
  append_int(out, static_cast<std::int64_t>(MAX_CALC_RESOLVED_BYTES));
  out += " bytes)";
  return render_error(ErrorKind::Calc, out);
}

}  // namespace

std::expected<std::vector<Token>, std::string> tokenize_calc(std::string_view text) {
  std::vector<Token> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      tokens.push_back(Token{c == '(' ? Token::Kind::LParen : Token::Kind::RParen, 0.0, 0});
      ++i;
      continue;
    }
    bool number = false;
    if (c == '-') {
      // A minus opens a number where no operand can end before it.
      number = tokens.empty() || tokens.back().kind == Token::Kind::Op ||
               tokens.back().kind == Token::Kind::LParen;
      if (!number) {
        tokens.push_back(Token{Token::Kind::Op, 0.0, c});
        ++i;
        continue;
      }
    } else if (c == '+' || c == '*' || c == '/' || c == '%') {
      tokens.push_back(Token{Token::Kind::Op, 0.0, c});
      ++i;
      continue;
    } else if (c == '.') {
      number = i + 1 < n && is_digit(text[i + 1]);
    } else {
      number = is_digit(c);
    }
    if (!number) {
      std::size_t len = 1;
      std::string msg = "unexpected character: '";
      msg += char_at(text, i, len);
      msg += "' in expression";
      return std::unexpected(calc_error(msg));
    }
    std::size_t j = i + 1;
    while (j < n && (is_digit(text[j]) || text[j] == '.')) ++j;
    const std::string_view lit = text.substr(i, j - i);
    std::optional<double> value = parse_decimal(lit);
    if (!value) {
      std::string msg = "invalid number: '";
      msg += lit;
      msg.push_back('\'');
      return std::unexpected(calc_error(msg));
    }
    tokens.push_back(Token{Token::Kind::Number, *value, 0});
    i = j;
  }
  return tokens;
}

std::expected<double, std::string> ExprParser::expr() {
  // One frame per open parenthesis (plus the outermost level): the sum of the
  // terms so far and the product of the factors of the current term, each
  // with the operator still waiting for its right operand.
  struct Frame {
    double sum = 0.0;
    char add_op = 0;
    double product = 0.0;
    char mul_op = 0;
  };
  std::vector<Frame> frames(1);
  const std::size_t n = tokens_.size();
  auto next_op = [&](std::string_view ops) -> char {
    if (pos_ < n && tokens_[pos_].kind == Token::Kind::Op &&
        ops.find(tokens_[pos_].op) != std::string_view::npos) {
      return tokens_[pos_].op;
    }
    return 0;
  };

  for (;;) {
    // factor: a number, or "(" which opens a frame and asks for a factor again.
    double value;
    for (;;) {
      if (pos_ >= n) return std::unexpected(calc_error("unexpected end of expression"));
      const Token& t = tokens_[pos_];
      if (t.kind == Token::Kind::Number) {
        ++pos_;
        value = t.number;
        break;
      }
      if (t.kind == Token::Kind::LParen) {
        ++pos_;
        frames.emplace_back();
        continue;
      }
      return std::unexpected(calc_error("unexpected token: " + describe(t)));
    }

    // Fold the factor into its term, the term into its sum, and a finished
    // sum into the enclosing frame as a factor, until an operator asks for
    // the next factor.
    for (;;) {
      Frame& f = frames.back();
      const bool outermost = frames.size() == 1;

      if (f.mul_op == 0) {
        f.product = value;
      } else {
        if ((f.mul_op == '/' || f.mul_op == '%') && value == 0.0) {
          return std::unexpected(calc_error("division by zero"));
        }
        if (f.mul_op == '*') {
          f.product *= value;
        } else if (f.mul_op == '/') {
          f.product /= value;
        } else {
          f.product = std::fmod(f.product, value);  // sign of the dividend
        }
      }
      f.mul_op = next_op("*/%");
      if (f.mul_op != 0) {
        ++pos_;
        break;
      }

      if (f.add_op == 0) {
        f.sum = f.product;
      } else if (f.add_op == '+') {
        f.sum += f.product;
      } else {
        f.sum -= f.product;
      }
      f.add_op = next_op("+-");
      if (f.add_op != 0) {
        ++pos_;
        break;
      }

      if (outermost) return f.sum;
      if (pos_ < n && tokens_[pos_].kind == Token::Kind::RParen) {
        ++pos_;
      } else {
        return std::unexpected(calc_error("missing closing parenthesis"));
      }
      value = f.sum;
      frames.pop_back();
    }
  }
}

std::expected<double, std::string> safe_calc(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return 0.0;
  auto tokens = tokenize_calc(trimmed);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (tokens->empty()) return 0.0;
  ExprParser parser(std::move(*tokens));
  auto result = parser.expr();
  if (!result) return result;
  if (parser.position() < parser.size()) {
    std::string msg = "unexpected token at position ";
    append_int(msg, static_cast<std::int64_t>(parser.position()));
    return std::unexpected(calc_error(msg));
  }
  return result;
}

std::string replace_word(std::string_view text, std::string_view word, std::string_view replacement) {
  if (text.size() < word.size() || word.empty()) return std::string(text);
  constexpr std::size_t cap = MAX_WORD_REPLACEMENT_BYTES;
  std::string out;
  out.reserve(std::min(text.size(), cap));
  std::size_t copied = 0;  // text before this has been handled
  std::size_t from = 0;    // where the next occurrence is looked for
  while (true) {
    const std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + word.size();
    const bool starts = at == 0 || !is_word_char(text[at - 1]);
    const bool ends = after == text.size() || !is_word_char(text[after]);
    if (!starts || !ends) {
      from = at + 1;
      continue;
    }
    if (!append_capped(out, text.substr(copied, at - copied), cap)) return out;
    if (!append_capped(out, replacement, cap)) return out;
    copied = from = after;
  }
  append_capped(out, text.substr(copied), cap);
  return out;
}

Value calc_value(std::string_view expression) {
  auto r = safe_calc(expression);
  if (r) return numeric_result(*r);
  return Value(render_error(ErrorKind::Calc, r.error()));
}

CalcNames::CalcNames(const Object& object) {
  terminal_.push_back(-1);
  for (const auto& [name, v] : object) {
    if (name.empty() || all_word_chars(name)) continue;
    std::uint32_t node = 0;
    for (unsigned char ch : name) {
      auto [it, fresh] =
          edges_.try_emplace((std::uint64_t{node} << 8) | ch, static_cast<std::uint32_t>(terminal_.size()));
      if (fresh) terminal_.push_back(-1);
      node = it->second;
    }
    terminal_[node] = static_cast<std::int32_t>(names_.size());
    names_.push_back(name);
  }
}

std::size_t CalcNames::longest_match(std::string_view text, std::size_t pos, const Object& object,
                                     double& number) const {
  std::size_t best = 0;
  std::uint32_t node = 0;
  for (std::size_t k = pos; k < text.size(); ++k) {
    auto it = edges_.find((std::uint64_t{node} << 8) | static_cast<unsigned char>(text[k]));
    if (it == edges_.end()) break;
    node = it->second;
    const std::int32_t name = terminal_[node];
    if (name < 0 || (k + 1 < text.size() && is_word_char(text[k + 1]))) continue;
    const Value* v = object.find(names_[static_cast<std::size_t>(name)]);
    if (auto n = numeric_value(v)) {
      best = k + 1 - pos;
      number = *n;
    }
  }
  return best;
}

std::optional<CalcStep> apply_calc(const Object& object, std::string_view key, const Value& root,
                                   const CalcNames* root_names, const CalcNames* object_names,
                                   std::vector<std::string>* unknown_names) {
  const Value* current = object.find(key);
  if (current == nullptr || !current->is_string()) return std::nullopt;
  const std::string& expression = current->as_string();
  if (expression.size() > MAX_CALC_EXPRESSION_BYTES) {
    std::string out = "expression too long (";
    append_int(out, static_cast<std::int64_t>(expression.size()));
    out += " chars, max ";
    append_int(out, static_cast<std::int64_t>(MAX_CALC_EXPRESSION_BYTES));
    out.push_back(')');
    return CalcStep{Value(render_error(ErrorKind::Calc, out)), true};
  }

  // Names of numeric top-level entries, then of numeric siblings, become
  // their numbers as whole words. Names made of word characters are found
  // by looking up the words of the text; only the rare names holding other
  // characters are searched for in the text one by one.
  Substitution sub{std::string(expression)};
  const auto substitute = [&](const Object& names, const CalcNames* nonword,
                              std::optional<std::string_view> skip) {
    std::optional<CalcNames> computed;
    if (nonword == nullptr) nonword = &computed.emplace(names);
    return sub.replace_names(names, *nonword, skip);
  };
  if (const Object* top = root.if_object()) {
    if (!substitute(*top, root_names, std::nullopt)) return CalcStep{Value(resolved_too_long()), true};
  }
  if (!substitute(object, object_names, key)) return CalcStep{Value(resolved_too_long()), true};

  // Dotted paths ("db.port") name numbers anywhere below the root.
  const std::string& text = sub.text();
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_word_char(text[i])) {
      out.push_back(text[i++]);
    } else {
      std::size_t j = i + 1;
      bool dotted = false;
      while (j < n && (is_word_char(text[j]) || text[j] == '.')) {
        dotted |= text[j] == '.';
        ++j;
      }
      const std::string_view run = std::string_view(text).substr(i, j - i);
      std::optional<double> number;
      if (dotted) {
        number = numeric_value(deep_find(root, run));
      }
      if (number) {
        out += value_to_string(Value(*number));
      } else {
        out.append(run);
        // Only a name that is left over gets here, so the lookups cost
        // nothing on an expression that evaluates.
        if (unknown_names != nullptr && !is_digit(run[0]) && object.find(run) == nullptr &&
            deep_find(root, run) == nullptr) {
          unknown_names->emplace_back(run);
        }
      }
      i = j;
    }
    if (out.size() > MAX_CALC_RESOLVED_BYTES) return CalcStep{Value(resolved_too_long()), true};
  }
  return CalcStep{calc_value(out), false};
}

std::optional<CalcStep> apply_calc(const Object& object, std::string_view key, const Value& root) {
  return apply_calc(object, key, root, nullptr, nullptr);
}

}  // namespace kivo
