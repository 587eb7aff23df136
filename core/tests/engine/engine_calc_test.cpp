#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "kivo/engine/calc.hpp"
#include "kivo/support/file_io.hpp"
#include "common/time_budget.hpp"

using kivo::Array;
using kivo::Object;
using kivo::Tag;
using kivo::Value;

namespace {

// The evaluator's messages, and the values the marker stores for them.
const std::string M = "KIVO :calc — ";
const std::string E = "CALC_ERR: " + M;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The stored result of the calc marker for `key` in `object` under `root`.
Value calc_in(const Object& object, const Value& root, const std::string& key = "k") {
  auto step = kivo::apply_calc(object, key, root);
  EXPECT_TRUE(step.has_value());
  return step ? step->value : Value();
}

}  // namespace

TEST(EngineCalc, GrammarPrecedenceAndNumericResult) {
  struct Case {
    const char* expr;
    Value want;
  };
  const Case cases[] = {
      {"2 + 3 * 4", Value(14)},
      {"(2 + 3) * 4", Value(20)},
      {"7 / 2", Value(3.5)},
      {"7 % 3", Value(1)},
      {"-7 % 3", Value(-1)},
      {"7.5 % 2", Value(1.5)},
      {"2 * -3", Value(-6)},
      {"5 - -3", Value(8)},
      {"1.5 + 1.5", Value(3)},
      {"10 - 2 - 3", Value(5)},
      {"100 / 10 / 5", Value(2)},
      {"2 * (3 + 4) % 5", Value(4)},
      {"(-2) * ((1 + 1))", Value(-4)},
      {"", Value(0)},
      {" \t ", Value(0)},
      {"\n 1 + 1 \xE3\x80\x80", Value(2)},  // white space around, Unicode included
      {".5 + .5", Value(1)},
      {"3.", Value(3)},
      {"-0", Value(0)},
  };
  for (const Case& c : cases) {
    Value got = kivo::calc_value(c.expr);
    EXPECT_EQ(got, c.want) << c.expr << " gave " << kivo::value_to_string(got);
  }
  // Overflow is an infinity, kept as a Float; 2^63 no longer fits an Int.
  Value inf = kivo::calc_value("1" + std::string(400, '0') + " * 10");
  ASSERT_TRUE(inf.is_float());
  EXPECT_TRUE(std::isinf(inf.as_float()));
  Value big = kivo::calc_value("9223372036854775808");
  ASSERT_TRUE(big.is_float());
  EXPECT_EQ(kivo::calc_value("9223372036854775807 - 1024").tag(), Tag::Int);
}

TEST(EngineCalc, EvaluatorErrors) {
  const std::pair<const char*, std::string> cases[] = {
      {"1 / 0", E + "division by zero"},
      {"1 % -0", E + "division by zero"},
      {"4 / (2 - 2)", E + "division by zero"},
      {"2 +", E + "unexpected end of expression"},
      {"(", E + "unexpected end of expression"},
      {"(1 + 2", E + "missing closing parenthesis"},
      {"((1) * 2", E + "missing closing parenthesis"},
      {"(1 2)", E + "missing closing parenthesis"},
      {"1 2", E + "unexpected token at position 1"},
      {"(1))", E + "unexpected token at position 3"},
      {"* 2", E + "unexpected token: Op('*')"},
      {"1 + + 2", E + "unexpected token: Op('+')"},
      {")", E + "unexpected token: RParen"},
      {"()", E + "unexpected token: RParen"},
      {"-(1)", E + "invalid number: '-'"},
      {"1.2.3", E + "invalid number: '1.2.3'"},
      {"1e3", E + "unexpected character: 'e' in expression"},
      {"1 . 2", E + "unexpected character: '.' in expression"},
      {"2 × 3", E + "unexpected character: '×' in expression"},
      {"1\n+1", E + "unexpected character: '\n' in expression"},
  };
  for (const auto& [expr, want] : cases) {
    EXPECT_EQ(kivo::calc_value(expr), Value(want)) << expr;
  }
  // A NUL byte or invalid UTF-8 is reported without breaking the message text.
  Value nul = kivo::calc_value(std::string("1 \0 2", 5));
  EXPECT_EQ(nul, Value(E + std::string("unexpected character: '\0' in expression", 39)));
  Value bad = kivo::calc_value("1 \xFF");
  ASSERT_TRUE(bad.is_string());
  EXPECT_TRUE(kivo::is_valid_utf8(bad.as_string())) << bad.as_string();
  // The first problem in reading order is the one reported.
  EXPECT_EQ(kivo::calc_value("1 / 0 + )"), Value(E + "division by zero"));
  EXPECT_EQ(kivo::calc_value("1 + ) / 0"), Value(E + "unexpected token: RParen"));
}

// Each level of the grammar ends where its operators end: a factor before
// "*", a term before "+", a parenthesised expression at its ")", and an
// expression with tokens left over is refused at the first of them.
TEST(EngineCalc, GrammarLevelsEndAtTheirOperators) {
  const struct {
    const char* expr;
    double want;
  } values[] = {
      {"2 * 3 + 4", 10.0}, {"2 + 3 * 4", 14.0}, {"(1 + 2) * 3", 9.0}, {"3 * (1 + 2)", 9.0},
      {"8 - 2 - 1", 5.0},  {"8 / 2 / 2", 2.0},  {"7 % 4 * 2", 6.0},   {"-2 * (2 + 3)", -10.0},
  };
  for (const auto& c : values) {
    auto r = kivo::safe_calc(c.expr);
    ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.expr;
  }
  const struct {
    const char* expr;
    const char* position;
  } leftovers[] = {{"(1 + 2) 3", "5"}, {"2 * 3 4", "3"}, {"1 2 + 3", "1"}};
  for (const auto& c : leftovers) {
    auto r = kivo::safe_calc(c.expr);
    ASSERT_FALSE(r.has_value()) << c.expr;
    EXPECT_EQ(r.error(), M + "unexpected token at position " + c.position) << c.expr;
  }
}

TEST(EngineCalc, HostileNestingNeitherOverflowsTheStackNorStalls) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t deep = 1000000;
  EXPECT_EQ(kivo::calc_value(std::string(deep, '(') + "7" + std::string(deep, ')')), Value(7));
  EXPECT_EQ(kivo::calc_value(std::string(deep, '(')), Value(E + "unexpected end of expression"));
  EXPECT_EQ(kivo::calc_value(std::string(deep, '(') + "1"), Value(E + "missing closing parenthesis"));
  EXPECT_EQ(kivo::calc_value(repeat("(1+", deep / 10) + "1" + std::string(deep / 10, ')')),
            Value(static_cast<std::int64_t>(deep / 10 + 1)));
  EXPECT_EQ(kivo::calc_value(repeat("-1*(", deep / 10) + "2" + std::string(deep / 10, ')')), Value(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 * kivo::test::kTimeScale));
}

TEST(EngineCalc, ReplaceWordOnlyWholeWords) {
  const struct {
    const char* text;
    const char* word;
    const char* want;
  } cases[] = {
      {"x*2", "x", "5*2"},       {"(x)", "x", "(5)"},
      {"x x", "x", "5 5"},       {"x2", "x", "x2"},
      {"2x", "x", "2x"},         {"max", "x", "max"},
      {"x_y", "x", "x_y"},       {"x", "xx", "x"},
      {"aaa", "aa", "aaa"},      {"aa aaa aa", "aa", "5 aaa 5"},
      {"éx", "x", "é5"},         {"a-b*2", "a-b", "5*2"},
      {"x-b*2", "a-b", "x-b*2"}, {"abc", "", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivo::replace_word(c.text, c.word, "5"), c.want) << c.text << " / " << c.word;
  }
  // The output stops at 4 MiB, cut at a character boundary.
  std::string text = repeat("x ", 1500000);
  std::string out = kivo::replace_word(text, "x", "éé");
  EXPECT_LE(out.size(), kivo::MAX_WORD_REPLACEMENT_BYTES);
  EXPECT_GE(out.size(), kivo::MAX_WORD_REPLACEMENT_BYTES - 3);
  EXPECT_TRUE(kivo::is_valid_utf8(out));
  EXPECT_EQ(out.substr(0, 10), "éé éé ");
}

TEST(EngineCalc, MarkerSubstitutesRootSiblingAndDottedNames) {
  Value root(Object{{"price", Value(10)},
                    {"qty", Value(3)},
                    {"x", Value(1)},
                    {"a-b", Value(4)},
                    {"db", Value(Object{{"port", Value(8000)}, {"host", Value("h")}})},
                    {"k", Value("")}});
  const Object& top = root.as_object();
  const struct {
    const char* expr;
    Value want;
  } at_top[] = {
      {"price * qty", Value(30)},    {"price2", Value(E + "unexpected character: 'p' in expression")},
      {"db.port + 80", Value(8080)}, {"db.host + 1", Value(E + "unexpected character: 'd' in expression")},
      {"a-b * 2", Value(8)},         {"price/4", Value(2.5)},
  };
  for (const auto& c : at_top) {
    Object obj = top;
    obj.insert("k", Value(c.expr));
    Value r(obj);
    EXPECT_EQ(calc_in(r.as_object(), r), c.want) << c.expr;
  }

  // In a nested object the root's names come first, then the siblings'.
  Object nested{{"x", Value(2)}, {"y", Value(5)}, {"k", Value("x * 100 + y")}};
  EXPECT_EQ(calc_in(nested, root), Value(105));

  // The step runs only on a String; a length error ends the key, an
  // evaluator error does not.
  Object other{{"k", Value(7)}};
  EXPECT_FALSE(kivo::apply_calc(other, "k", root).has_value());
  EXPECT_FALSE(kivo::apply_calc(other, "missing", root).has_value());
  Object failing{{"k", Value("1/0")}};
  auto step = kivo::apply_calc(failing, "k", root);
  ASSERT_TRUE(step.has_value());
  EXPECT_FALSE(step->ends_processing);
}

TEST(EngineCalc, MarkerLengthLimits) {
  const Value empty_root = Value::empty_object();
  const std::string long_expr = "1" + repeat("+1", 2048);  // 4097 bytes
  Object too_long{{"k", Value(long_expr)}};
  auto step = kivo::apply_calc(too_long, "k", empty_root);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->value, Value("CALC_ERR: expression too long (4097 chars, max 4096)"));
  EXPECT_TRUE(step->ends_processing);
  Object at_limit{{"k", Value(long_expr.substr(0, 4095))}};
  EXPECT_EQ(calc_in(at_limit, empty_root), Value(2048));

  const Value too_long_resolved("CALC_ERR: resolved expression too long (max 65536 bytes)");
  // A sibling worth 1e300 written 300 times is over 90,000 bytes.
  std::string xs = "x";
  for (int i = 1; i < 300; ++i) xs += "+x";
  Object by_sibling{{"x", Value(1e300)}, {"k", Value(xs)}};
  step = kivo::apply_calc(by_sibling, "k", empty_root);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->value, too_long_resolved);
  EXPECT_TRUE(step->ends_processing);

  // The same through dotted paths, which are expanded in a later pass.
  Value root(Object{{"a", Value(Object{{"b", Value(1e300)}})}});
  std::string paths = "a.b";
  for (int i = 1; i < 300; ++i) paths += "+a.b";
  Object by_path{{"k", Value(paths)}};
  step = kivo::apply_calc(by_path, "k", root);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->value, too_long_resolved);

  // 200 of them fit (60,200 bytes) and evaluate.
  Object fits{{"x", Value(1e300)}, {"k", Value(xs.substr(0, 399))}};
  Value sum = calc_in(fits, empty_root);
  ASSERT_TRUE(sum.is_float());
  EXPECT_DOUBLE_EQ(sum.as_float(), 2e302);
}

TEST(EngineCalc, ManyNumericKeysStayFast) {
  // Every root entry is tried against the text; names that are not in it
  // must cost no scan of the text.
  Object big;
  for (int i = 0; i < 200000; ++i) big.insert("key" + std::to_string(i), Value(i));
  big.insert("k", Value(repeat("key7+", 800) + "key199999"));
  Value root(std::move(big));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(calc_in(root.as_object(), root), Value(7 * 800 + 199999));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1 * kivo::test::kTimeScale));
}
