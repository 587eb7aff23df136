/*
 * Tests diff over two Objects: which keys count as unchanged or changed, and how diff_to_value
 * sorts every key into added, changed, removed or unchanged. Equality here keeps tags apart and
 * compares floats as IEEE numbers, so NaN never equals itself while 0.0 equals -0.0.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "kivo/diff/diff.hpp"
#include "kivo/json/writer.hpp"

using namespace kivo;

// A key is unchanged exactly when its two values are equal: tags must match,
// floats compare as IEEE numbers, objects regardless of entry order.
TEST(Diff, ValueEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Value a, b;
    bool equal;
  } cases[] = {
      {"int and float differ", 1, 1.0, false},
      {"string and secret differ", "x", Value::secret("x"), false},
      {"NaN differs from itself", nan, nan, false},
      {"zero and negative zero", 0.0, -0.0, true},
      {"nulls", Value(), Value(), true},
      {"entry order plays no part", Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}),
       true},
      {"extra key", Value(Object{{"a", 1}}), Value(Object{{"a", 1}, {"b", 2}}), false},
      {"list order matters", Value(Array{1, 2}), Value(Array{2, 1}), false},
      {"list lengths", Value(Array{1}), Value(Array{1, 1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is diffed both ways round under the single key "k", so a case passes only if
    // equality is symmetric and the key lands in exactly one group.
    for (const auto& [x, y] : {std::pair{&c.a, &c.b}, std::pair{&c.b, &c.a}}) {
      const DiffResult r = diff(Object{{"k", *x}}, Object{{"k", *y}});
      EXPECT_EQ(r.unchanged.size(), c.equal ? 1u : 0u);
      EXPECT_EQ(r.changed.size(), c.equal ? 0u : 1u);
    }
  }
}

TEST(Diff, GroupsEveryKeyOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // z and a match (unchanged), b is only in first (removed) and c only in second (added). n holds
  // NaN on both sides and m is 1 against 1.0 (both changed). deep differs at x.y, while its
  // reordered k stays equal.
  const Object first{{"z", 1},   {"a", 1}, {"b", 2},
                     {"n", nan}, {"m", 1}, {"deep", Value(Object{{"x", Value(Object{{"y", 1}})}, {"k", 0}})}};
  const Object second{{"a", 1},   {"c", 3},
                      {"z", 1},   {"n", nan},
                      {"m", 1.0}, {"deep", Value(Object{{"k", 0}, {"x", Value(Object{{"y", 2}})}})}};
  const Value v = diff_to_value(diff(first, second));
  // NaN shows as null, and unchanged is a sorted list of names.
  EXPECT_EQ(
      to_canonical_json(v),
      R"({"added":{"c":3},"changed":{"deep":{"from":{"k":0,"x":{"y":1}},"to":{"k":0,"x":{"y":2}}},)"
      R"("m":{"from":1,"to":1.0},"n":{"from":null,"to":null}},"removed":{"b":2},"unchanged":["a","z"]})");
  // Empty inputs still produce all four groups, each empty.
  EXPECT_EQ(to_canonical_json(diff_to_value(diff(Object{}, Object{}))),
            R"({"added":{},"changed":{},"removed":{},"unchanged":[]})");
}
