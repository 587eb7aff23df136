/*
 * Tests the constraint and type checks that turn a bad value into error text in place, and the
 * record a resolution keeps of patterns it did not apply. Most cases build a small object, call
 * validate_constraints with one shared PatternCache, and read the key back: it is either unchanged
 * or replaced by a "CONSTRAINT_ERR:" text. validate_field_constraints and validate_field_types
 * walk a whole tree and check every key named in their map. The last two tests parse and resolve a
 * document, then read both the values and ParseResult::skipped_patterns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/model/validate.hpp"

using kivo::Array;
using kivo::Constraints;
using kivo::Object;
using kivo::Value;

namespace {

// Prefix of every constraint error on the key "k". Each case appends the tail of its message, e.g.
// C + " is required".
const std::string C = "CONSTRAINT_ERR: 'k'";

// Each helper returns a Constraints with one field set and every other field left at its default,
// so a case tests one rule unless it combines them by hand.
Constraints with_min(double v) {
  Constraints c;
  c.min = v;
  return c;
}
Constraints with_max(double v) {
  Constraints c;
  c.max = v;
  return c;
}
Constraints with_type(const char* t) {
  Constraints c;
  c.type_name = t;
  return c;
}
Constraints with_enum(std::vector<std::string> values) {
  Constraints c;
  c.enum_values = std::move(values);
  return c;
}
Constraints with_pattern(std::string p) {
  Constraints c;
  c.pattern = std::move(p);
  return c;
}
Constraints required() {
  Constraints c;
  c.required = true;
  return c;
}

// A chain of `depth` objects under "n", with `leaf` under "port" at the bottom.
Value deep_tree(int depth, Value leaf) {
  // The leaf sits in the bottom object under "port". Each pass wraps the current value under "n",
  // so depth 2 gives {n:{n:{port:leaf}}}.
  Object bottom;
  bottom.insert("port", std::move(leaf));
  Value v(std::move(bottom));
  for (int i = 0; i < depth; ++i) {
    Object o;
    o.insert("n", std::move(v));
    v = Value(std::move(o));
  }
  return v;
}

// Follows "n" exactly `depth` times and then returns "port". It does no null checks, so `root`
// must come from deep_tree with the same depth.
const Value* deep_leaf(const Value& root, int depth) {
  const Value* v = &root;
  for (int i = 0; i < depth; ++i) v = v->as_object().find("n");
  return v->as_object().find("port");
}

}  // namespace

// Each case starts from a fresh object holding "k" and a sibling "other". The check must rewrite
// only "k" and must never add or drop a key.
TEST(EngineValidate, ConstraintMessageTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Constraints req_int = required();
  req_int.type_name = "int";
  // 3 is below the max but not in the list, so it gets the enum message. 20 is in the list but
  // above 5, so it gets the bounds message. Together they show the enum is checked before the
  // bounds.
  Constraints enum_and_max = with_enum({"1", "20"});
  enum_and_max.max = 5;
  // Min 3 above max 1 means no value passes. The value 2 fails both rules and reports min, which
  // shows min is checked first.
  Constraints min_max = with_min(3);
  min_max.max = 1;
  const struct {
    Constraints c;
    Value value;
    Value want;  // the value after the check
  } cases[] = {
      // required: empty text and null fail; zero and false satisfy it.
      {required(), Value(""), Value(C + " is required")},
      {required(), Value(nullptr), Value(C + " is required")},
      {required(), Value(0), Value(0)},
      {required(), Value(false), Value(false)},
      {req_int, Value(""), Value(C + " is required")},  // required is checked first
      // type constraint
      {with_type("float"), Value(3), Value(3)},
      {with_type("int"), Value(1.0), Value(C + " expected type 'int'")},
      {with_type("string"), Value::secret("s"), Value(C + " expected type 'string'")},
      {with_type("bool"), Value("true"), Value(C + " expected type 'bool'")},
      {with_type("uuid"), Value(7), Value(7)},  // unknown names are not checked
      // enumeration, compared as text
      {with_enum({"a", "b"}), Value("c"), Value(C + " must be one of [a|b]")},
      {with_enum({"1", "2"}), Value(2.0), Value(2.0)},
      {with_enum({"2.5"}), Value(2.5), Value(2.5)},
      {with_enum({"true"}), Value(true), Value(true)},
      {with_enum({"-0"}), Value(-0.0), Value(-0.0)},
      {with_enum({""}), Value(Array{}), Value(Array{})},
      {with_enum({}), Value(""), Value(C + " must be one of []")},
      {enum_and_max, Value(3), Value(C + " must be one of [1|20]")},  // enum before bounds
      {enum_and_max, Value(20), Value(C + " value 20 exceeds max 5")},
      // bounds: numbers by value, strings by UTF-8 bytes
      {with_min(3), Value("ab"), Value(C + " value 2 is below min 3")},
      {with_max(10), Value(11), Value(C + " value 11 exceeds max 10")},
      {with_max(3), Value("éé"), Value(C + " value 4 exceeds max 3")},
      {with_max(2), Value("日"), Value(C + " value 3 exceeds max 2")},
      {with_max(3), Value("abc"), Value("abc")},
      {with_min(2.5), Value(1), Value(C + " value 1 is below min 2.5")},
      {with_min(-0.5), Value(-1.25), Value(C + " value -1.25 is below min -0.5")},
      {with_max(-1), Value(-0.0), Value(C + " value -0 exceeds max -1")},
      {with_max(1e21), Value(1e22),
       Value(C + " value 10000000000000000000000 exceeds max 1000000000000000000000")},
      {with_max(0.1), Value(0.30000000000000004), Value(C + " value 0.30000000000000004 exceeds max 0.1")},
      {with_max(1), Value(std::numeric_limits<double>::infinity()), Value(C + " value inf exceeds max 1")},
      {min_max, Value(2), Value(C + " value 2 is below min 3")},  // min first
      {with_min(3), Value(nan), Value(nan)},
      {with_min(nan), Value(1), Value(1)},
      {with_min(5), Value(Array{Value(1)}), Value(Array{Value(1)})},  // lists have no measure
      {with_min(5), Value(true), Value(true)},
  };
  // One cache serves every case, so a pattern compiled for one case may be reused by a later one.
  kivo::PatternCache patterns;
  for (const auto& c : cases) {
    Object obj{{"k", c.value}, {"other", Value(1)}};
    kivo::validate_constraints(obj, "k", c.c, patterns);
    const Value* got = obj.find("k");
    ASSERT_NE(got, nullptr);
    // NaN never compares equal to itself, so a NaN result is checked with isnan rather than
    // EXPECT_EQ.
    if (c.want.is_float() && std::isnan(c.want.as_float())) {
      EXPECT_TRUE(got->is_float() && std::isnan(got->as_float()));
    } else {
      EXPECT_EQ(*got, c.want) << kivo::value_to_string(c.value) << " gave " << kivo::value_to_string(*got);
    }
    // The check replaces the value under "k" and never inserts or erases, so the size stays 2.
    EXPECT_EQ(obj.size(), 2u);
  }
}

// With no "k" present, a min bound has nothing to measure and the object is left alone. Only
// required creates "k", holding the error text.
TEST(EngineValidate, MissingKeyOnlyWhenRequired) {
  kivo::PatternCache patterns;
  Object obj{{"a", Value(1)}};
  kivo::validate_constraints(obj, "k", with_min(3), patterns);
  EXPECT_EQ(obj.size(), 1u);
  kivo::validate_constraints(obj, "k", required(), patterns);
  ASSERT_NE(obj.find("k"), nullptr);
  EXPECT_EQ(*obj.find("k"), Value(C + " is required"));
}

TEST(EngineValidate, PatternSearchAndSkipRules) {
  const std::string fail = C + " does not match pattern /";
  // These two put the length cut between 256 and 257 bytes. The longer pattern is skipped and the
  // shorter one is applied, so it fails on "zzz".
  const std::string long_pattern = "^" + std::string(256, 'x');  // 257 bytes
  const std::string at_limit = "^" + std::string(255, 'x');      // 256 bytes
  const struct {
    std::string pattern;
    Value value;
    Value want;
  } cases[] = {
      {"^[a-z]+$", Value("abc"), Value("abc")},
      {"^[a-z]+$", Value("abc1"), Value(fail + "^[a-z]+$/")},
      {"b", Value("abc"), Value("abc")},  // unanchored search
      {"^é+$", Value("éé"), Value("éé")},
      {"[a-", Value("zzz"), Value("zzz")},                     // does not compile: skipped
      {"a{1001}", Value("zzz"), Value("zzz")},                 // refused by the engine: skipped
      {long_pattern, Value("zzz"), Value("zzz")},              // too long: skipped
      {at_limit, Value("zzz"), Value(fail + at_limit + "/")},  // applied
      {"^x$", Value(5), Value(5)},                             // only strings are matched
      {"^x$", Value::secret("y"), Value::secret("y")},
  };
  kivo::PatternCache patterns;
  // Both rounds must give the same results, so a cached pattern behaves exactly like a freshly
  // compiled one.
  for (int round = 0; round < 2; ++round) {  // the second round runs from the cache
    for (const auto& c : cases) {
      Object obj{{"k", c.value}};
      kivo::validate_constraints(obj, "k", with_pattern(c.pattern), patterns);
      EXPECT_EQ(*obj.find("k"), c.want) << c.pattern;
    }
  }
  // More distinct patterns than the cache keeps are still applied.
  for (int i = 0; i < 200; ++i) {
    // Each pass uses a new pattern that matches the value. The next line uses a pattern that does
    // not match, and the value must turn into an error even after older entries have left the
    // cache.
    Object obj{{"k", Value("v" + std::to_string(i))}};
    kivo::validate_constraints(obj, "k", with_pattern("^v" + std::to_string(i) + "$"), patterns);
    EXPECT_EQ(*obj.find("k"), Value("v" + std::to_string(i)));
    kivo::validate_constraints(obj, "k", with_pattern("^w" + std::to_string(i) + "$"), patterns);
    EXPECT_TRUE(obj.find("k")->as_string().starts_with("CONSTRAINT_ERR:")) << i;
  }
}

TEST(EngineValidate, FieldConstraintsWalkEveryLevel) {
  // Map entries are looked up by key name at any depth, not by path. So "port" is checked at the
  // top, inside "db" and inside objects held in a list.
  kivo::ConstraintMap map{{"port", with_max(100)}, {"name", required()}};
  Value root(Object{
      {"port", Value(80)},
      {"db", Value(Object{{"port", Value(5432)}, {"host", Value("h")}})},
      {"list", Value(Array{Value(Object{{"port", Value(101)}}),
                           Value(Array{Value(Object{{"port", Value(999)}})}), Value(7)})},
      {"prev", Value(Object{{"port", Value("CONSTRAINT_ERR: 'port' earlier")},
                            {"name", Value("TYPE_ERR: 'name' earlier")}})},
  });
  kivo::PatternCache patterns;
  kivo::validate_field_constraints(root, map, patterns);
  const Object& top = root.as_object();
  EXPECT_EQ(*top.find("port"), Value(80));
  EXPECT_EQ(*top.find("db")->as_object().find("port"),
            Value("CONSTRAINT_ERR: 'port' value 5432 exceeds max 100"));
  const Array& list = top.find("list")->as_array();
  EXPECT_EQ(*list[0].as_object().find("port"), Value("CONSTRAINT_ERR: 'port' value 101 exceeds max 100"));
  EXPECT_EQ(*list[1].as_array()[0].as_object().find("port"), Value(999));  // nested lists are not entered
  // Values that already hold error text from an earlier stage stay as written.
  EXPECT_EQ(*top.find("prev")->as_object().find("port"), Value("CONSTRAINT_ERR: 'port' earlier"));
  EXPECT_EQ(*top.find("prev")->as_object().find("name"), Value("TYPE_ERR: 'name' earlier"));
  EXPECT_EQ(top.find("name"), nullptr);  // absent keys are not reported by the walk
}

TEST(EngineValidate, FieldTypesTable) {
  const struct {
    const char* hint;
    Value value;
    const char* got;  // nullptr: accepted
  } cases[] = {
      {"int", Value(1), nullptr},
      {"int", Value(1.0), "float"},
      {"float", Value(1), nullptr},
      {"float", Value("1.5"), "string"},
      {"bool", Value(false), nullptr},
      {"bool", Value(nullptr), "null"},
      {"string", Value("s"), nullptr},
      {"string", Value::secret("s"), nullptr},
      {"string", Value(1), "int"},
      {"array", Value(Array{}), nullptr},
      {"array", Value::empty_object(), "object"},
      {"object", Value::empty_object(), nullptr},
      {"object", Value(Array{}), "array"},
      {"int", Value::secret("1"), "secret"},
      {"uuid", Value(1), nullptr},
      {"Int", Value("x"), nullptr},  // unknown hints
      // Earlier errors are not exempt unless the hint is string.
      {"int", Value("CONSTRAINT_ERR: 'k' is required"), "string"},
      {"string", Value("CONSTRAINT_ERR: 'k' is required"), nullptr},
  };
  for (const auto& c : cases) {
    kivo::TypeHintMap hints{{"k", c.hint}};
    // The same value goes both at the top and inside "inner", so one case checks that the hint
    // applies at both levels.
    Value root(Object{{"k", c.value}, {"inner", Value(Object{{"k", c.value}})}});
    kivo::validate_field_types(root, hints);
    Value want =
        c.got ? Value(std::string("TYPE_ERR: 'k' expected ") + c.hint + " but got " + c.got) : c.value;
    EXPECT_EQ(*root.as_object().find("k"), want) << c.hint;
    EXPECT_EQ(*root.as_object().find("inner")->as_object().find("k"), want) << c.hint;
  }
}

TEST(EngineValidate, DeepTreesAreWalkedWithoutRecursion) {
  // A walk that recursed once per level would likely exhaust the stack at 200,000 levels. These
  // checks must reach the leaf iteratively.
  const int depth = 200000;
  Value a = deep_tree(depth, Value(5000));
  kivo::PatternCache patterns;
  kivo::validate_field_constraints(a, kivo::ConstraintMap{{"port", with_max(100)}}, patterns);
  EXPECT_EQ(*deep_leaf(a, depth), Value("CONSTRAINT_ERR: 'port' value 5000 exceeds max 100"));
  Value b = deep_tree(depth, Value("x"));
  kivo::validate_field_types(b, kivo::TypeHintMap{{"port", "int"}});
  EXPECT_EQ(*deep_leaf(b, depth), Value("TYPE_ERR: 'port' expected int but got string"));
  // The tree's own destructor is recursive; take it apart from the bottom.
  for (Value* v : {&a, &b}) {
    std::vector<Value> chain;
    Value cur = std::move(*v);
    // Each step moves the child out before the parent goes into `chain`. Every stored object then
    // holds only a moved-from "n", so destroying the vector frees one shallow object at a time.
    while (Value* next = cur.if_object() ? cur.as_object().find("n") : nullptr) {
      Value taken = std::move(*next);
      chain.push_back(std::move(cur));
      cur = std::move(taken);
    }
  }
}

TEST(EngineValidate, ResolutionCompilesPatternsWithinAnAllowance) {
  // A hundred distinct patterns of about 134,000 program instructions each
  // took 15 s to resolve; compilation now stops at the resolution's
  // allowance, and the patterns left out are recorded.
  std::string text = "!active\n";
  for (int i = 0; i < 100; ++i) {
    // The trailing number makes every pattern distinct, so no compilation can be reused from the
    // cache.
    text += "k" + std::to_string(i) + "[pattern:(\\pL|\\pN){100}" + std::to_string(i) + "] v\n";
  }
  kivo::ParseResult r = kivo::parse_with(text, true, true);
  kivo::resolve(r, {});
  std::size_t failed = 0;
  for (const auto& [key, v] : r.root.as_object()) {
    failed += v.is_string() && v.as_string().starts_with("CONSTRAINT_ERR");
  }
  // Only a few patterns compile before the allowance runs out. Those that do are applied, and "v"
  // does not match them, so each of those keys turns into an error.
  EXPECT_GE(failed, 3u);
  EXPECT_LE(failed, 5u);
  // Every pattern not applied must be recorded, so applied plus skipped adds up to all 100.
  ASSERT_EQ(r.skipped_patterns.size(), 100 - failed);
  for (const auto& s : r.skipped_patterns) EXPECT_EQ(s.reason, kivo::PatternSkip::OverBudget) << s.key;
}

TEST(EngineValidate, ResolutionRecordsPatternsItDoesNotApply) {
  // Patterns that cannot be applied check nothing, as before; the result
  // lists them under the key path (and, from the final walk, the key name).
  const std::string long_pattern(300, 'x');
  const std::string text =
      "!active\nname[pattern:(] x\ndb\n  port[pattern:" + long_pattern + "] y\n  host[pattern:^h$] z\n";
  kivo::ParseResult r = kivo::parse_with(text, true, true);
  kivo::resolve(r, {});
  EXPECT_EQ(*r.root.as_object().find("name"), Value("x"));
  const Object& db = r.root.as_object().find("db")->as_object();
  EXPECT_EQ(*db.find("port"), Value("y"));
  EXPECT_EQ(*db.find("host"), Value("CONSTRAINT_ERR: 'host' does not match pattern /^h$/"));
  // A skipped pattern that was too long is recorded cut to MAX_PATTERN_BYTES, not in full.
  const std::string kept = long_pattern.substr(0, kivo::MAX_PATTERN_BYTES);
  using kivo::PatternSkip;
  using kivo::SkippedPattern;
  std::vector<SkippedPattern> got = r.skipped_patterns;
  // The test does not rely on the order of recording, so entries are sorted by key before
  // comparing.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  // The long pattern on db.port appears twice: once under its path "db.port" and once under its
  // bare name "port", which comes from the final walk.
  EXPECT_EQ(got, (std::vector<SkippedPattern>{{"db.port", 0, kept, PatternSkip::TooLong},
                                              {"name", 0, "(", PatternSkip::Invalid},
                                              {"port", 0, kept, PatternSkip::TooLong}}));
}
