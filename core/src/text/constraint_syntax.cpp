/*
 * Reads constraint text clause by clause through for_each_constraint_clause, and either builds a
 * Constraints value or lists the problems in it as readable messages. parse_constraints keeps what
 * it can use and drops the rest silently. check_constraints walks the same clauses and reports a
 * missing ':', an unknown name, a bound that is not a number, an unchecked type, or a pattern the
 * PatternCache would not apply. Both read bounds with parse_decimal, so a bound the checker
 * accepts is one the parser sets.
 */
#include "kivo/text/constraint_syntax.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kivo/model/finding.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/support/number_text.hpp"
#include "finding_text.hpp"

namespace kivo {

Constraints parse_constraints(std::string_view text) {
  Constraints c;
  for_each_constraint_clause(text, [&c](const ConstraintClause& clause) {
    if (!clause.has_colon) {
      // Bare words other than exactly required and readonly are dropped here; check_constraints
      // reports them.
      if (clause.piece == "required") c.required = true;
      if (clause.piece == "readonly") c.readonly = true;
      return;
    }
    const std::string_view name = clause.name;
    const std::string_view arg = clause.argument;
    if (name == "min") {
      // A later clause of the same name overwrites an earlier one; an unreadable number leaves the
      // bound empty.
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
      // Splits on '|' into at most 4096 values and drops text past the last. Example: a||b yields
      // a, an empty value and b; an empty argument yields one empty value.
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
  });
  return c;
}

namespace {

using text::did_you_mean;
using text::quote;

constexpr std::array<std::string_view, 7> kClauseNames = {"min",  "max",      "type",    "pattern",
                                                          "enum", "required", "readonly"};
constexpr std::array<std::string_view, 4> kCheckedTypes = {"int", "float", "bool", "string"};

// Messages quote the pattern, except TooLong, which gives its byte length instead; OverBudget and
// an unknown reason share the generic text.
std::string skipped_pattern_message(std::string_view pattern, std::optional<PatternSkip> reason) {
  const std::string named = "pattern " + quote(pattern);
  if (!reason) return named + " cannot be applied; the check is skipped";
  switch (*reason) {
    case PatternSkip::TooLong:
      return "pattern is " + std::to_string(pattern.size()) + " bytes long, past the limit of " +
             std::to_string(MAX_PATTERN_BYTES) + "; the check is skipped";
    case PatternSkip::Invalid:
      return named + " is not a regular expression the engine accepts; the check is skipped";
    case PatternSkip::TooLarge:
      return named + " compiles to a program too large to apply; the check is skipped";
    case PatternSkip::OverBudget:
      break;
  }
  return named + " cannot be applied; the check is skipped";
}

// Why `pattern` is not applied, when it is not: nothing for a pattern the
// cache applies or could not try within its allowance.
std::optional<std::optional<PatternSkip>> pattern_refusal(std::string_view pattern, PatternCache& cache) {
  // Counted before the search, so a skip recorded by this search shows as growth of the list.
  const std::size_t before = cache.skipped().size();
  if (cache.search(pattern, {}, pattern)) return std::nullopt;
  const auto& skipped = cache.skipped();
  std::optional<PatternSkip> reason;
  if (skipped.size() > before) {
    reason = skipped.back().reason;
  } else {
    // Met before: the cache records a pattern once.
    const std::string_view cut =
        pattern.substr(0, char_boundary(pattern, std::min(pattern.size(), MAX_PATTERN_BYTES)));
    for (const SkippedPattern& s : skipped) {
      if (s.pattern == cut) {
        reason = s.reason;
        break;
      }
    }
  }
  // An outer nullopt means nothing to report. An inner nullopt means a refusal whose reason was
  // not found in the list, and it gets the generic message.
  if (reason == PatternSkip::OverBudget) return std::nullopt;
  return reason;
}

}  // namespace

std::vector<ConstraintProblem> check_constraints(std::string_view text, PatternCache* patterns) {
  std::vector<ConstraintProblem> problems;
  for_each_constraint_clause(text, [&](const ConstraintClause& clause) {
    if (!clause.has_colon) {
      if (clause.piece == "required" || clause.piece == "readonly") return;
      // "min 1", "min=1": a known name and its argument without the ':'.
      const std::size_t space = clause.piece.find_first_of(" \t=");
      const std::string_view head = clause.piece.substr(0, space);
      if (space != std::string_view::npos &&
          std::find(kClauseNames.begin(), kClauseNames.end(), head) != kClauseNames.end()) {
        problems.push_back({clause.piece, "constraint " + quote(clause.piece) + " needs ':' after " +
                                              quote(head) + "; it is ignored"});
        return;
      }
      problems.push_back({clause.piece, "unknown constraint " + quote(clause.piece) + "; it is ignored" +
                                            did_you_mean(clause.piece, kClauseNames)});
      return;
    }
    const std::string_view name = clause.name;
    const std::string_view arg = clause.argument;
    if (name == "min" || name == "max") {
      // The same parse_decimal as parse_constraints, so inf and nan pass here, and any text
      // rejected here is a bound the parser leaves unset.
      if (!parse_decimal(arg)) {
        problems.push_back({clause.piece, "constraint " + quote(name) + " needs a number, not " + quote(arg) +
                                              "; the bound is not set"});
      }
    } else if (name == "type") {
      if (std::find(kCheckedTypes.begin(), kCheckedTypes.end(), arg) == kCheckedTypes.end()) {
        // An empty type has no text of its own to point at, so the whole clause is used.
        problems.push_back({arg.empty() ? clause.piece : arg,
                            "constraint 'type' names " + (arg.empty() ? std::string("no type") : quote(arg)) +
                                ", which is not checked (int, float, bool or string)" +
                                did_you_mean(arg, kCheckedTypes)});
      }
    } else if (name == "pattern") {
      // Without a cache, patterns are not checked at all.
      if (patterns != nullptr) {
        if (auto refusal = pattern_refusal(arg, *patterns)) {
          problems.push_back({arg.empty() ? clause.piece : arg, skipped_pattern_message(arg, *refusal)});
        }
      }
    } else if (name != "enum") {
      std::string message = "unknown constraint " + quote(name) + "; it is ignored";
      if (name == "required" || name == "readonly") {
        message = "constraint " + quote(name) + " takes no argument; " + quote(clause.piece) + " is ignored";
      } else {
        message += did_you_mean(name, kClauseNames);
      }
      // The whole clause is pointed at when the name is empty or when an argument was given to one
      // of the flags.
      const bool whole = name.empty() || name == "required" || name == "readonly";
      problems.push_back({whole ? clause.piece : name, std::move(message)});
    }
  });
  return problems;
}

}  // namespace kivo
