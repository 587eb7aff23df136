/*
 * Checks how parse_constraints leniently reads a comma-separated list of flags and name:value
 * pairs into Constraints. It also checks how check_constraints reports what that reading skipped,
 * with each problem's where view pointing into the original text. Given a PatternCache,
 * check_constraints also reports a pattern it cannot use.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kivo/model/pattern.hpp"
#include "kivo/text/constraint_syntax.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(Constraints, Parses) {
  using Enum = std::vector<std::string>;
  // Names are case-sensitive, and unknown names are dropped, as are flags given a value. A bad
  // number clears the field even after a good one ("min:5, min:x" has no min), while a later value
  // of any field wins. Enum splits on '|', keeping spaces and empty pieces. A pattern is trimmed
  // and ends at the next comma, so "a,b" keeps only "a". Empty parts and spaces around parts are
  // skipped.
  const struct {
    const char* text;
    Constraints want;
  } cases[] = {
      {"", {}},
      {"min:1, max:10", {.min = 1.0, .max = 10.0}},
      {"min: 1e3", {.min = 1000.0}},
      {"min:-inf , max: +.5", {.min = -kInf, .max = 0.5}},
      {"min:abc", {}},
      {"min:5, min:x", {}},
      {"min:x, min:5", {.min = 5.0}},
      {"required,readonly", {.required = true, .readonly = true}},
      {" required , , readonly ", {.required = true, .readonly = true}},
      {"Required", {}},
      {"required:yes", {}},
      {"enum:red|green|blue", {.enum_values = Enum{"red", "green", "blue"}}},
      {"enum:a | b", {.enum_values = Enum{"a ", " b"}}},
      {"enum:", {.enum_values = Enum{""}}},
      {"enum:a||b|", {.enum_values = Enum{"a", "", "b", ""}}},
      {"pattern:^[a-z]+$", {.pattern = "^[a-z]+$"}},
      {"pattern:a,b", {.pattern = "a"}},
      {"pattern: x:y ", {.pattern = "x:y"}},
      {"type:int, foo:bar, baz", {.type_name = "int"}},
      {"type : string", {.type_name = "string"}},
      {"type:int, type:float", {.type_name = "float"}},
      {"Min:1, MAX:2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_constraints(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(Constraints, EnumKeepsAtMost4096Values) {
  std::string text = "enum:";
  // The 5000 numbers plus the trailing '|' give 5001 pieces, the last one empty; only the first
  // 4096, "0" through "4095", are kept.
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "|";
  Constraints c = parse_constraints(text);
  ASSERT_TRUE(c.enum_values.has_value());
  ASSERT_EQ(c.enum_values->size(), 4096u);
  EXPECT_EQ(c.enum_values->front(), "0");
  EXPECT_EQ(c.enum_values->back(), "4095");
}

// What the lenient reading skips, named with the part of the text concerned.
TEST(Constraints, ProblemsNameWhatIsSkipped) {
  const std::string text = "min:1, mxa:2, type:Int, max:x, readonly:no, pattern:(, enum:a|b, required";
  // Gives a problem's position as the offset of its view from the start of text, then its length;
  // for example, "7+3" is the three bytes "mxa" after "min:1, ".
  const auto where = [&text](const ConstraintProblem& p) {
    return std::to_string(p.where.data() - text.data()) + "+" + std::to_string(p.where.size());
  };
  // Without a cache there are four problems: the unknown name, the type value "Int", the
  // unreadable max and the valued readonly flag. The pattern "(" is not reported.
  const std::vector<ConstraintProblem> without_patterns = check_constraints(text, nullptr);
  ASSERT_EQ(without_patterns.size(), 4u);
  EXPECT_EQ(where(without_patterns[0]), "7+3");  // "mxa"
  EXPECT_EQ(without_patterns[0].message, "unknown constraint 'mxa'; it is ignored (did you mean 'max'?)");
  EXPECT_EQ(where(without_patterns[1]), "19+3");   // "Int"
  EXPECT_EQ(where(without_patterns[2]), "24+5");   // "max:x"
  EXPECT_EQ(where(without_patterns[3]), "31+11");  // "readonly:no"

  PatternCache patterns;
  // With a cache, a fifth and last problem names the "(" at offset 52.
  const std::vector<ConstraintProblem> with_patterns = check_constraints(text, &patterns);
  ASSERT_EQ(with_patterns.size(), 5u);
  EXPECT_EQ(where(with_patterns[4]), "52+1");  // "("
  EXPECT_NE(with_patterns[4].message.find("the check is skipped"), std::string::npos);
  // The reading itself is unchanged by the check.
  EXPECT_EQ(parse_constraints(text), (Constraints{.min = 1.0,
                                                  .type_name = "Int",
                                                  .required = true,
                                                  .pattern = "(",
                                                  .enum_values = std::vector<std::string>{"a", "b"}}));
}
