// Diffs of two documents given as values or texts.
#include <gtest/gtest.h>

#include <string>

#include "kivo/api/compare.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/json/writer.hpp"

using namespace kivo;

// The loop checks that diff_texts_to_json equals the canonical JSON of diff_mappings over the two
// parsed roots, with an empty text on either side. The final expectation fixes the output shape:
// "a" is in both texts, "b" goes from 2 to 5, "c" is only in the first and "d" only in the second.
// So "a" is listed under unchanged, "b" under changed with from 2 and to 5, "c" under removed and
// "d" under added.
TEST(ApiCompare, DiffOfTextsMatchesDiffOfTheirRoots) {
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"a 1\nb 2\nc 3", "a 1\nb 5\nd 4"},
      {"", "x 1"},
      {"x 1", ""},
      // Texts are parsed, not resolved: markers compare as written.
      {"!active\nn:calc 1 + 1", "!active\nn:calc 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    const std::string json = diff_texts_to_json(c.a, c.b);
    EXPECT_EQ(json, to_canonical_json(diff_mappings(Value(parse_root(c.a)), Value(parse_root(c.b)))));
  }
  EXPECT_EQ(diff_texts_to_json("a 1\nb 2\nc 3", "a 1\nb 5\nd 4"),
            R"({"added":{"d":4},"changed":{"b":{"from":2,"to":5}},"removed":{"c":3},"unchanged":["a"]})");
}

TEST(ApiCompare, ValuesThatAreNotMappingsCountAsEmpty) {
  Object one;
  one.insert("k", Value(std::int64_t{1}));
  const Value mapping(std::move(one));
  const Value empty = Value::empty_object();
  // An integer, an empty list, null and a string each diff like an empty object, whichever side
  // they are on.
  for (const Value& other : {Value(std::int64_t{7}), Value(Array{}), Value(nullptr), Value("s")}) {
    EXPECT_EQ(to_canonical_json(diff_mappings(other, mapping)),
              to_canonical_json(diff_mappings(empty, mapping)));
    EXPECT_EQ(to_canonical_json(diff_mappings(mapping, other)),
              to_canonical_json(diff_mappings(mapping, empty)));
  }
  // When neither side is a mapping, all four groups are empty.
  EXPECT_EQ(to_canonical_json(diff_mappings(Value(std::int64_t{1}), Value("x"))),
            R"({"added":{},"changed":{},"removed":{},"unchanged":[]})");
}
