// The constraint checker the engine and the KIVOL reader share: which rule
// a value breaks first, and the text of each violation in both quotings.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "kivo/model/validate.hpp"

namespace kivo {
namespace {

Constraints all_rules() {
  Constraints c;
  c.required = true;
  c.type_name = "string";
  c.enum_values = std::vector<std::string>{"ab", "abcdef", "zz"};
  c.min = 3;
  c.max = 5;
  c.pattern = "^a";
  return c;
}

// Each value breaks the rules from a given one on; the first is reported.
TEST(ConstraintCheck, FirstBrokenRuleInOrder) {
  const struct {
    Value v;
    std::optional<ConstraintRule> rule;
    double measured;
  } cases[] = {
      {Value(nullptr), ConstraintRule::Required, 0}, {Value(""), ConstraintRule::Required, 0},
      {Value(7), ConstraintRule::Type, 0},           {Value("abc"), ConstraintRule::Enum, 0},
      {Value("ab"), ConstraintRule::Min, 2},         {Value("abcdef"), ConstraintRule::Max, 6},
      {Value("zz"), ConstraintRule::Min, 2},
  };
  PatternCache patterns;
  for (const auto& c : cases) {
    auto got = check_constraints(c.v, all_rules(), patterns, "k");
    ASSERT_EQ(got.has_value(), c.rule.has_value()) << value_to_string(c.v);
    if (!got) continue;
    EXPECT_EQ(got->rule, *c.rule) << value_to_string(c.v);
    EXPECT_EQ(got->measured, c.measured) << value_to_string(c.v);
  }
  Constraints pattern_only;
  pattern_only.pattern = "^a";
  auto miss = check_constraints(Value("ba"), pattern_only, patterns, "k");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->rule, ConstraintRule::Pattern);
  EXPECT_FALSE(check_constraints(Value("ab"), pattern_only, patterns, "k"));
  EXPECT_FALSE(check_constraints(Value(5), pattern_only, patterns, "k"));  // only strings are searched
}

// Floats compare in their shortest form against an enumeration; NaN passes
// any bound; an Int passes as a float; unknown type names pass.
TEST(ConstraintCheck, NumbersAndTypes) {
  PatternCache patterns;
  Constraints two;
  two.enum_values = std::vector<std::string>{"2", "true"};
  EXPECT_FALSE(check_constraints(Value(2.0), two, patterns, "k"));
  EXPECT_FALSE(check_constraints(Value(true), two, patterns, "k"));
  EXPECT_TRUE(check_constraints(Value(2.5), two, patterns, "k"));
  Constraints bounds;
  bounds.min = 1;
  bounds.max = 2;
  EXPECT_FALSE(check_constraints(Value(std::nan("")), bounds, patterns, "k"));
  EXPECT_FALSE(check_constraints(Value(true), bounds, patterns, "k"));  // nothing to measure
  Constraints as_float;
  as_float.type_name = "float";
  EXPECT_FALSE(check_constraints(Value(3), as_float, patterns, "k"));
  as_float.type_name = "date";
  EXPECT_FALSE(check_constraints(Value(3), as_float, patterns, "k"));
}

// A pattern too long to apply checks nothing and is recorded under the key
// and line given.
TEST(ConstraintCheck, PatternNotAppliedIsRecorded) {
  PatternCache patterns;
  Constraints c;
  c.pattern = std::string(MAX_PATTERN_BYTES + 1, 'a');
  EXPECT_FALSE(check_constraints(Value("b"), c, patterns, "field", 7));
  ASSERT_EQ(patterns.skipped().size(), 1u);
  EXPECT_EQ(patterns.skipped()[0].key, "field");
  EXPECT_EQ(patterns.skipped()[0].line, 7u);
  EXPECT_EQ(patterns.skipped()[0].reason, PatternSkip::TooLong);
}

TEST(ConstraintCheck, ViolationTextsInBothQuotings) {
  const Constraints c = all_rules();
  const struct {
    ConstraintViolation violation;
    const char* engine;
    const char* kivol;
  } cases[] = {
      {{ConstraintRule::Required}, "'k' is required", "`k` is required"},
      {{ConstraintRule::Type}, "'k' expected type 'string'", "`k` expected type `string`"},
      {{ConstraintRule::Enum}, "'k' must be one of [ab|abcdef|zz]", "`k` must be one of [ab|abcdef|zz]"},
      {{ConstraintRule::Min, 2}, "'k' value 2 is below min 3", "`k` value 2 is below min 3"},
      {{ConstraintRule::Max, 6.5}, "'k' value 6.5 exceeds max 5", "`k` value 6.5 exceeds max 5"},
      {{ConstraintRule::Pattern}, "'k' does not match pattern /^a/", "`k` does not match pattern /^a/"},
  };
  for (const auto& c2 : cases) {
    EXPECT_EQ(violation_text(c2.violation, c, "k", '\''), c2.engine);
    EXPECT_EQ(violation_text(c2.violation, c, "k", '`'), c2.kivol);
  }
}

}  // namespace
}  // namespace kivo
