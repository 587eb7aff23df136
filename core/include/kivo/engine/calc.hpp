// Arithmetic of the "calc" marker: numbers, + - * / %, parentheses, and the
// substitution of other keys' numbers into the expression text. Nothing is
// executed; the evaluator knows no names of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo/model/value.hpp"

namespace kivo {

// An expression longer than this is refused before any substitution.
inline constexpr std::size_t MAX_CALC_EXPRESSION_BYTES = 4096;
// The expression text may not grow beyond this during substitution.
inline constexpr std::size_t MAX_CALC_RESOLVED_BYTES = 65536;
// Output cap of one replace_word call.
inline constexpr std::size_t MAX_WORD_REPLACEMENT_BYTES = 4194304;

struct Token {
  enum class Kind : std::uint8_t { Number, Op, LParen, RParen };
  Kind kind = Kind::Number;
  double number = 0.0;  // Number
  char op = 0;          // Op: one of + - * / %
};

// Splits an expression into tokens. A "-" right after an operator, an opening
// parenthesis or at the start belongs to the number that follows. Errors are
// the evaluator's messages ("KIVO :calc — ...").
std::expected<std::vector<Token>, std::string> tokenize_calc(std::string_view text);

// Recursive-descent grammar, evaluated as it is read:
//   expr   := term (("+" | "-") term)*
//   term   := factor (("*" | "/" | "%") factor)*
//   factor := Number | "(" expr ")"
// The descent is carried out with an explicit stack of open parentheses, so
// nesting depth is bounded by the token count, not by the call stack. Each
// operation reads from the current position and advances it; an error leaves
// the position where the problem was found.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::expected<double, std::string> expr() { return run(Level::Expr); }
  std::expected<double, std::string> term() { return run(Level::Term); }
  std::expected<double, std::string> factor() { return run(Level::Factor); }

  // Index of the next token to read.
  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return tokens_.size(); }

 private:
  enum class Level : std::uint8_t { Expr, Term, Factor };
  std::expected<double, std::string> run(Level outer);

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Evaluates an expression: white space around it is ignored, an empty text is
// 0, tokens left over after a complete expression are an error. Division or
// remainder by zero is an error; overflow gives an infinity.
std::expected<double, std::string> safe_calc(std::string_view text);

// Replaces every whole-word occurrence of `word` in `text` (the neighbours
// are not ASCII letters, digits or "_"). The output stops at
// MAX_WORD_REPLACEMENT_BYTES, cut at a character boundary. An empty word
// changes nothing.
std::string replace_word(std::string_view text, std::string_view word, std::string_view replacement);

// safe_calc of `expression` as a stored value: a number by the numeric result
// rule (Int when integral and below 2^63 in magnitude, else Float), or the
// Calc error text of the evaluator's message. Used by the arithmetic tail of
// "ref".
Value calc_value(std::string_view expression);

// Outcome of the calc marker for one key.
struct CalcStep {
  Value value;               // to store under the key
  bool ends_processing = false;  // the two length errors end the key's markers
};

// The calc marker: `object` holds `key`, `root` is the document root (it may
// be the same object). Numeric top-level entries, then numeric siblings, are
// substituted as whole words, then dotted paths naming numbers in the root;
// the result is evaluated. nullopt when the key is missing or its value is
// not a String (the marker then does nothing). Reads only.
// The keys of an object that hold a character other than ASCII letters,
// digits and "_", in a trie: the names calc cannot find by looking up the
// words of the text. An object's keys stay fixed while its markers run, so
// the resolver builds this once per object rather than once per calc key.
class CalcNames {
 public:
  CalcNames() = default;
  explicit CalcNames(const Object& object);
  bool empty() const noexcept { return names_.empty(); }
  // Length of the longest listed name that starts at text[pos] and ends
  // before a non-word character or the end, with a numeric value in
  // `object`; its number goes to `number`. 0 when there is none.
  std::size_t longest_match(std::string_view text, std::size_t pos, const Object& object,
                            double& number) const;

 private:
  struct EdgeHash {
    std::size_t operator()(std::uint64_t k) const noexcept { return static_cast<std::size_t>(k * 0x9E3779B97F4A7C15ULL >> 16); }
  };
  std::vector<std::string> names_;
  std::vector<std::int32_t> terminal_;  // per trie node: index into names_, or -1
  std::unordered_map<std::uint64_t, std::uint32_t, EdgeHash> edges_;  // (node << 8 | byte) -> node
};
inline CalcNames calc_names(const Object& object) { return CalcNames(object); }

// `root_names` and `object_names` are calc_names of the root object and of
// `object`, or null to compute them here.
std::optional<CalcStep> apply_calc(const Object& object, std::string_view key, const Value& root,
                                   const CalcNames* root_names = nullptr,
                                   const CalcNames* object_names = nullptr);

}  // namespace kivo
