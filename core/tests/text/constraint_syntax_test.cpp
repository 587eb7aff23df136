#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kivo/text/constraint_syntax.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(Constraints, Parses) {
  using Enum = std::vector<std::string>;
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
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "|";
  Constraints c = parse_constraints(text);
  ASSERT_TRUE(c.enum_values.has_value());
  ASSERT_EQ(c.enum_values->size(), 4096u);
  EXPECT_EQ(c.enum_values->front(), "0");
  EXPECT_EQ(c.enum_values->back(), "4095");
}
