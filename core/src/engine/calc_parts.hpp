// The pieces of the calc marker behind kivo/engine/calc.hpp: the tokenizer,
// the evaluator, and the table of names the driver builds once per object.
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

#include "kivo/engine/calc.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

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
// nesting depth is bounded by the token count, not by the call stack. An
// error leaves the position where the problem was found.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Reads one expression from the start, stopping before the first token
  // that cannot continue it.
  std::expected<double, std::string> expr();

  // Index of the next token to read.
  std::size_t position() const noexcept { return pos_; }
  std::size_t size() const noexcept { return tokens_.size(); }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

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
    std::size_t operator()(std::uint64_t k) const noexcept {
      return static_cast<std::size_t>(k * 0x9E3779B97F4A7C15ULL >> 16);
    }
  };
  std::vector<std::string> names_;
  std::vector<std::int32_t> terminal_;  // per trie node: index into names_, or -1
  std::unordered_map<std::uint64_t, std::uint32_t, EdgeHash> edges_;  // (node << 8 | byte) -> node
};

// apply_calc with the CalcNames of the root object and of `object` built
// beforehand; null ones are built here. With `unknown_names`, every name
// left in the expression that is no key of the document (not at the top,
// not beside the key, not a dotted path from the root) is added there; a
// word that starts with a digit is a number, not a name.
std::optional<CalcStep> apply_calc(const Object& object, std::string_view key, const Value& root,
                                   const CalcNames* root_names, const CalcNames* object_names,
                                   std::vector<std::string>* unknown_names = nullptr);

}  // namespace kivo
