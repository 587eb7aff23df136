#include <gtest/gtest.h>

#include <string>

#include "kivo/api/documents.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/kivob/image.hpp"

using namespace kivo;

TEST(Documents, ParseRootKeepsOnlyTheRootUnresolved) {
  Object root = parse_root("!active\n!include x.kivo\nb:env 2\na 1");
  EXPECT_EQ(to_canonical_json(Value(root)), R"({"a":1,"b":2})");
  EXPECT_TRUE(parse_root("").empty());
}

TEST(Documents, CompileResolvesOnlyWhenAsked) {
  const std::string text = "!active\nn:calc 2 * 3\n";
  auto as_written = decode_image(compile(text, false));
  auto resolved = decode_image(compile(text, true));
  ASSERT_TRUE(as_written && resolved);
  EXPECT_EQ(to_canonical_json(as_written->root), R"({"n":"2 * 3"})");
  EXPECT_FALSE(as_written->metadata.empty());
  EXPECT_EQ(to_canonical_json(resolved->root), R"({"n":6})");
  EXPECT_TRUE(resolved->metadata.empty());
  // A static text takes the writer's own path and gives the same image.
  EXPECT_EQ(compile("a 1\n", true), compile(parse_with("a 1\n", true, true), true));
}
