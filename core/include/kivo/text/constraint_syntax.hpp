// The bracket syntax of constraint declarations, "[min:1, max:65535,
// required]", shared by the KIVO line parser and the KIVOL field reader:
// reading it, and naming what a reading skips.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/document.hpp"
#include "kivo/support/space.hpp"

namespace kivo {

class PatternCache;

// One comma-separated item of a constraint text, trimmed. Views into the text.
struct ConstraintClause {
  std::string_view piece;
  // The trimmed text before the first ':', and after it; for an item without
  // ':' the name is the whole item and the argument is empty.
  std::string_view name;
  std::string_view argument;
  bool has_colon = false;
};

// Calls `visit(const ConstraintClause&)` for each non-empty item of the text
// between the brackets, in order. Items are split at every ',' (there is no
// quoting, so no argument holds a comma).
template <class Visit>
void for_each_constraint_clause(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;
    ConstraintClause clause{piece, piece, {}, false};
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      clause.name = trim(piece.substr(0, colon));
      clause.argument = trim(piece.substr(colon + 1));
      clause.has_colon = true;
    }
    visit(clause);
  }
}

// The text between the brackets: comma-separated items, each "required",
// "readonly" or "name:argument" with the names min, max (read by
// parse_decimal; unreadable leaves the bound unset), type, pattern and enum
// (values separated by '|', at most 4096). Lenient: white space around items,
// names and arguments is ignored, and unknown or malformed items are skipped.
// A later item replaces an earlier one of the same name.
Constraints parse_constraints(std::string_view text);

// What parse_constraints skips or cannot apply in one constraint text.
struct ConstraintProblem {
  // The part of the text concerned (a view into it).
  std::string_view where;
  // Lower-case, no final period, ending in "(did you mean '...'?)" when a
  // known name is close.
  std::string message;
};

// The problems of the text between the brackets, in order: an item with an
// unknown name, an item without ':' other than "required" and "readonly", a
// min or max that does not read as a number, a type other than int, float,
// bool and string, and, when `patterns` is given, a pattern the engine would
// not apply (too long, refused by the regular-expression engine, or too large
// to compile), whose check is then skipped. A pattern that only passes the
// cache's compile allowance is not named: whether it is applied depends on
// the other patterns of the resolution.
std::vector<ConstraintProblem> check_constraints(std::string_view text, PatternCache* patterns);

}  // namespace kivo
