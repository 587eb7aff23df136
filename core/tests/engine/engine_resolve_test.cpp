// The resolution driver underneath the Python API: what a parse result looks
// like afterwards, the nesting limit, path lookup, placeholder caps, and the
// typing of marker texts and computed numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "kivo/engine/calc.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"
#include "common/time_budget.hpp"

namespace kivo {
namespace {

TEST(Resolve, StaticDocumentIsUntouched) {
  ParseResult r = parse_with("!use @a/pkg\na:env HOME\nb {a}\n", true, true);
  ParseResult before = r;
  resolve(r, Options{});
  EXPECT_EQ(r.root, before.root);
  EXPECT_EQ(r.uses, before.uses);
}

TEST(Resolve, UsesConsumedIncludesAndMetadataKept) {
  ParseResult r = parse_with("!active\n!use @a/none\n!include none.kivo\na:env X\n", true, true);
  MetaMap meta = r.metadata;
  auto includes = r.includes;
  Options o;
  o.env.emplace();
  o.base_path = "/nonexistent-kivo-base";
  resolve(r, o);
  EXPECT_TRUE(r.uses.empty());
  EXPECT_EQ(r.includes, includes);
  EXPECT_EQ(r.metadata, meta);
  EXPECT_TRUE(r.root.as_object().find("a")->is_null());
}

// A tree deeper than any parsed text can be: objects at depth 512 have their
// values replaced, their keys kept.
TEST(Resolve, NestingLimit) {
  ParseResult r;
  r.mode = Mode::Active;
  Value leaf = Value(Object{{"x", Value(1)}, {"y", Value("t")}});
  Value tree = leaf;
  for (int i = 0; i < 512; ++i) tree = Value(Object{{"n", std::move(tree)}});
  r.root = Value(Object{{"top", std::move(tree)}});
  resolve(r, Options{});
  const Value* cur = &r.root;
  for (int depth = 0; depth < 512; ++depth) {
    const Object& o = cur->as_object();
    cur = o.find(depth == 0 ? "top" : "n");
    ASSERT_NE(cur, nullptr) << depth;
  }
  // `cur` is the object at depth 512.
  const Object& deep = cur->as_object();
  ASSERT_TRUE(deep.find("n")->is_string());
  EXPECT_EQ(deep.find("n")->as_string(), "NESTING_ERR: maximum object nesting depth exceeded");
}

TEST(Resolve, DeepGetPrefersTheWholeDottedKey) {
  Value doc(Object{{"a.b", Value(1)}, {"a", Value(Object{{"b", Value(2)}})}});
  ASSERT_NE(deep_find(doc, "a.b"), nullptr);
  EXPECT_EQ(*deep_find(doc, "a.b"), Value(1));
  Value nested(Object{{"a", Value(Object{{"b", Value(2)}})}});
  ASSERT_NE(deep_find(nested, "a.b"), nullptr);
  EXPECT_EQ(*deep_find(nested, "a.b"), Value(2));
  EXPECT_EQ(deep_find(nested, "a.c"), nullptr);
  EXPECT_EQ(deep_find(Value(Object{}), ""), nullptr);
  Value list(Object{{"l", Value(Array{Value(1)})}});
  EXPECT_EQ(deep_find(list, "l.0"), nullptr);
}

// Placeholders that expand into themselves stop at 4 MiB.
TEST(Resolve, InterpolationIsCapped) {
  std::string body = "!active\na " + std::string(1 << 20, 'x') + "\n";
  body += "b {a}{a}{a}{a}{a}{a}\n";
  ParseResult r = parse_with(body, true, true);
  resolve(r, Options{});
  const Value* b = r.root.as_object().find("b");
  ASSERT_TRUE(b->is_string());
  EXPECT_EQ(b->as_string().size(), 4194304u);
}

TEST(Resolve, ManyKeysResolveInLinearTime) {
  // Every key carries markers and reads the root: a per-key copy of the
  // root, a per-key pattern compile or a per-key scan of the root's names
  // would make this quadratic.
  std::string body = "!active\nbase 1\n";
  for (int i = 0; i < 100000; ++i) {
    std::string n = std::to_string(i);
    body += "k" + n + "[pattern:^[a-z0-9]+$]:default:v" + n + "\n";
    body += "r" + n + ":calc base + " + n + "\n";
    body += "d-" + n + " " + n + "\n";  // names calc must find as text
  }
  ParseResult r = parse_with(body, true, true);
  auto t0 = std::chrono::steady_clock::now();
  resolve(r, Options{});
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(*r.root.as_object().find("r99999"), Value(100000));
  EXPECT_EQ(*r.root.as_object().find("k5"), Value("v5"));
  // About half a second on an idle machine; a quadratic walk takes minutes.
  EXPECT_LT(ms, 10000 * test::kTimeScale);
}

TEST(Resolve, ManyPrivateKeysGoInLinearTime) {
  std::string body = "!active\nkept 1\n";
  for (int i = 0; i < 200000; ++i) body += "_p" + std::to_string(i) + " " + std::to_string(i) + "\n";
  body += "last 2\nheir:inherit _p7\n";
  ParseResult r = parse_with(body, true, true);
  auto t0 = std::chrono::steady_clock::now();
  resolve(r, Options{});
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const Object& root = r.root.as_object();
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.entries()[0].first, "kept");
  EXPECT_EQ(root.entries()[1].first, "last");
  EXPECT_EQ(*root.find("last"), Value(2));
  EXPECT_TRUE(root.find("heir")->is_object());
  // Milliseconds when linear; one erase per key would take minutes.
  EXPECT_LT(ms, 5000 * test::kTimeScale);
}

// Texts that markers produce are typed like literals: quoted texts stay
// texts, integers that fit are Int, other decimals Float.
TEST(Engine, MarkerTextsAreTyped) {
  const struct {
    const char* text;
    Value want;
  } cases[] = {
      {"+7", Value(7)},
      {"-0", Value(0)},
      {"007", Value(7)},
      {"1e3", Value(1000.0)},
      {".5", Value(0.5)},
      {"3.", Value(3.0)},
      {"'x'", Value("x")},
      {"\"\"", Value("")},
      {"+", Value("+")},
      {"null", Value(nullptr)},
      {"True", Value("True")},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
  };
  const auto resolved = [](const char* text) {
    ParseResult r = parse_with("!active\nk:env V\n", true, true);
    Options o;
    o.env.emplace();
    o.env->emplace("V", text);
    resolve(r, o);
    return *r.root.as_object().find("k");
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.text), c.want) << c.text;
  Value nan = resolved("NaN");
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

// A computed number is an Int when integral and below 2^63 in magnitude.
TEST(Engine, NumericResult) {
  EXPECT_EQ(calc_value("3.0"), Value(3));
  EXPECT_EQ(calc_value("-0.0"), Value(0));
  EXPECT_EQ(calc_value("2.5"), Value(2.5));
  EXPECT_EQ(calc_value("9223372036854775808.0"), Value(9223372036854775808.0));
  EXPECT_TRUE(calc_value("1" + std::string(400, '0') + " * 10").is_float());
  EXPECT_EQ(value_to_string(Value(3.0)), "3");
  EXPECT_EQ(value_to_string(Value(-0.0)), "0");
}

// Placeholder names are made of Unicode letters and numbers (and "." and
// "_"): a name with any other character is left as written.
TEST(Engine, PlaceholderNameCharacters) {
  const struct {
    const char* name;
    bool filled;
  } cases[] = {
      {"z", true},  {"é", true},  {"٣", true},                    // Arabic-Indic digit three
      {"漢", true}, {"-", false}, {"€", false}, {"\xFF", false},  // an invalid byte decodes as U+FFFD
  };
  for (const auto& c : cases) {
    ParseResult r;
    r.mode = Mode::Active;
    const std::string placeholder = std::string("{") + c.name + "}";
    r.root = Value(Object{{c.name, Value(1)}, {"s", Value(placeholder)}});
    resolve(r, Options{});
    EXPECT_EQ(*r.root.as_object().find("s"), Value(c.filled ? "1" : placeholder)) << c.name;
  }
}

}  // namespace
}  // namespace kivo
