/*
 * Tests the Value type and its Object map: the integer behind each tag, equality across kinds,
 * deep copies and assignment from a value's own child, and Object's insertion-ordered storage with
 * in-place replacement, erasure and byte-ordered sorting. Each test builds values through the
 * public constructors and accessors only, and keys_of turns an Object's iteration order into a
 * plain vector so that order can be compared directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kivo/model/value.hpp"

using kivo::Array;
using kivo::Object;
using kivo::Tag;
using kivo::Value;

namespace {

// Reads keys in the Object's iteration order, which the tests below treat as insertion order.
std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

}  // namespace

// The tags are compared as plain integers, so reordering Tag's enumerators fails this test even if
// every name stays the same.
TEST(Value, TagsFollowTheDeclaredOrder) {
  EXPECT_EQ(static_cast<int>(Value("s").tag()), 0);
  EXPECT_EQ(static_cast<int>(Value(1).tag()), 1);
  EXPECT_EQ(static_cast<int>(Value(1.5).tag()), 2);
  EXPECT_EQ(static_cast<int>(Value(true).tag()), 3);
  EXPECT_EQ(static_cast<int>(Value().tag()), 4);
  EXPECT_EQ(static_cast<int>(Value::empty_array().tag()), 5);
  EXPECT_EQ(static_cast<int>(Value::empty_object().tag()), 6);
  EXPECT_EQ(static_cast<int>(Value::secret("x").tag()), 7);
}

// Int 1 and Float 1.0 differ by tag alone; NaN never equals itself while 0.0 equals -0.0; a secret
// never equals a plain string with the same text; objects ignore insertion order but not the tag
// of a member's value.
TEST(Value, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    bool equal;
  } cases[] = {
      {Value(1), Value(1.0), false},  // tags differ
      {Value(1), Value(1), true},
      {Value(nan), Value(nan), false},
      {Value(0.0), Value(-0.0), true},
      {Value("x"), Value::secret("x"), false},
      {Value::secret("x"), Value::secret("x"), true},
      {Value(), Value(), true},
      {Value(true), Value(false), false},
      {Value(Array{1, "a"}), Value(Array{1, "a"}), true},
      {Value(Array{1, "a"}), Value(Array{1}), false},
      {Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}), true},
      {Value(Object{{"a", 1}}), Value(Object{{"a", 1}, {"b", 2}}), false},
      {Value(Object{{"a", 1}}), Value(Object{{"a", 1.0}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << static_cast<int>(c.a.tag()) << " vs " << static_cast<int>(c.b.tag());
  }
}

// Changing x in the copy leaves the original's x at 1, so the copy shares no nested object with v.
TEST(Value, CopiesAreDeepAndAssignmentFromAChildIsSafe) {
  Value v(Object{{"inner", Value(Object{{"x", 1}})}, {"list", Value(Array{1, 2})}});
  Value copy = v;
  copy.as_object().find("inner")->as_object().insert("x", 2);
  EXPECT_EQ(v.as_object().find("inner")->as_object().find("x")->as_int(), 1);

  // Replacing a value by one of its own children must not read freed memory.
  v = *v.as_object().find("inner");
  EXPECT_EQ(v, Value(Object{{"x", 1}}));
  Value w(Array{Value(Array{7})});
  w = std::move(w.as_array()[0]);
  EXPECT_EQ(w, Value(Array{7}));
}

TEST(Object, KeepsInsertionOrderAndReplacesInPlace) {
  // Keys go in from k(n-1) down to k0, so k(n-1) is first and k0 last; reinserting both changes
  // their values without moving them and leaves the size at n, e.g. for n = 3 the order stays k2,
  // k1, k0.
  for (int n : {3, 8, 9, 100, 5000}) {  // below and above the hash index threshold
    Object o;
    for (int i = n - 1; i >= 0; --i) o.insert("k" + std::to_string(i), i);
    o.insert("k0", "last");  // replacement keeps the position at the end
    o.insert(std::string("k") + std::to_string(n - 1), "first");
    ASSERT_EQ(o.size(), static_cast<std::size_t>(n));
    auto keys = keys_of(o);
    EXPECT_EQ(keys.front(), "k" + std::to_string(n - 1));
    EXPECT_EQ(keys.back(), "k0");
    EXPECT_EQ(o.find("k0")->as_string(), "last");
    EXPECT_EQ(o.find(std::string("k") + std::to_string(n - 1))->as_string(), "first");
    for (int i = 0; i < n; ++i) ASSERT_TRUE(o.contains("k" + std::to_string(i))) << n << " " << i;
    EXPECT_FALSE(o.contains("missing"));
  }
}

// Erasing every even key leaves the odd ones in order; for n = 5 that is k1, k3 with size 5 / 2 =
// 2. A second erase of k0 reports false, and a later insert lands at the end.
TEST(Object, EraseKeepsTheOrderOfTheRestAndLookupsWork) {
  for (int n : {5, 50}) {
    Object o;
    for (int i = 0; i < n; ++i) o.insert("k" + std::to_string(i), i);
    for (int i = 0; i < n; i += 2) ASSERT_TRUE(o.erase("k" + std::to_string(i)));
    EXPECT_FALSE(o.erase("k0"));
    ASSERT_EQ(o.size(), static_cast<std::size_t>(n / 2));
    auto keys = keys_of(o);
    for (std::size_t j = 0; j < keys.size(); ++j) EXPECT_EQ(keys[j], "k" + std::to_string(2 * j + 1));
    for (int i = 1; i < n; i += 2) EXPECT_EQ(o.find("k" + std::to_string(i))->as_int(), i);
    o.insert("new", true);
    EXPECT_EQ(keys_of(o).back(), "new");
  }
}

// Keys sort by raw byte value: 'B' (0x42) before '_' (0x5F) before 'a' and 'b', and the two-byte
// key whose first byte is 0xC3 comes last.
TEST(Object, SortedEntriesCompareKeyBytes) {
  Object o{{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}, {"\xc3\xa9", 5}};
  std::vector<std::string> sorted;
  for (const auto* e : o.sorted_entries()) sorted.push_back(e->first);
  EXPECT_EQ(sorted, (std::vector<std::string>{"B", "_", "a", "b", "\xc3\xa9"}));
}
