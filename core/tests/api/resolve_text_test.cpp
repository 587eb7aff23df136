// resolve_text: one parse, the resolution of an active document and the
// result shape each binding function asks for.
#include <gtest/gtest.h>

#include <string>

#include "kivo/api/documents.hpp"
#include "kivo/json/writer.hpp"

using namespace kivo;

namespace {

// Creates the optional env map before inserting, so the returned Options carries an env holding
// exactly this one pair.
Options with_env(std::string key, std::string value) {
  Options options;
  options.env.emplace();
  options.env->emplace(std::move(key), std::move(value));
  return options;
}

}  // namespace

TEST(ApiResolveText, ResolvesOnlyActiveDocumentsInEachShape) {
  const Options env = with_env("HOST", "db");
  struct Case {
    const char* text;
    ResultShape shape;
    const char* json;
  };
  // Empty text gives {} in the Root shape but a null tool with empty params in the Tool shape. A
  // !schema document becomes a tools list in name order ("a" before "b"), each entry's params
  // holding that key's value.
  const Case cases[] = {
      {"!active\nh:env HOST\nn:calc 2 * 3", ResultShape::Root, R"({"h":"db","n":6})"},
      // A static document keeps its markers as written.
      {"h:env HOST\nn:calc 2 * 3", ResultShape::Root, R"({"h":"HOST","n":"2 * 3"})"},
      {"", ResultShape::Root, "{}"},
      {"!tool\nsearch\n  q x", ResultShape::Tool, R"({"params":{"q":"x"},"tool":"search"})"},
      // Resolution comes before the reshaping.
      {"!tool\n!active\nsearch\n  q:env HOST", ResultShape::Tool, R"({"params":{"q":"db"},"tool":"search"})"},
      {"", ResultShape::Tool, R"({"params":{},"tool":null})"},
      {"!tool\n!schema\nb\n  x 1\na 2", ResultShape::Tool,
       R"({"tools":[{"name":"a","params":2},{"name":"b","params":{"x":1}}]})"},
  };
  // Each case goes through both entry points, resolve_text followed by canonical JSON and
  // resolve_text_to_json, so the two must give the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_canonical_json(resolve_text(c.text, env, c.shape)), c.json);
    EXPECT_EQ(resolve_text_to_json(c.text, env, c.shape), c.json);
  }
}

// The same text is resolved under two option sets, so HOST has to be read from the options of each
// call.
TEST(ApiResolveText, EnvironmentComesFromTheOptions) {
  const std::string text = "!active\nh:env HOST";
  EXPECT_EQ(resolve_text_to_json(text, with_env("HOST", "a"), ResultShape::Root), R"({"h":"a"})");
  EXPECT_EQ(resolve_text_to_json(text, with_env("HOST", "b"), ResultShape::Root), R"({"h":"b"})");
}

TEST(ApiJsonToKivo, ConvertsOrNamesTheFailure) {
  auto text = kivo_text_from_json(R"({"b":[1,2],"a":{"k":"v"}})");
  ASSERT_TRUE(text.has_value());
  // The expected text lists keys in sorted order, nests with two spaces and writes list items as
  // "- ".
  EXPECT_EQ(*text, "a\n  k v\nb\n  - 1\n  - 2\n");

  auto bad_json = kivo_text_from_json("{");
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_TRUE(std::holds_alternative<JsonError>(bad_json.error()));
  // For unparsable JSON, error_message must give exactly the JsonError's own message().
  EXPECT_EQ(error_message(bad_json.error()), std::get<JsonError>(bad_json.error()).message());

  // A top-level list has no KIVO document text.
  auto unwritable = kivo_text_from_json("[1]");
  ASSERT_FALSE(unwritable.has_value());
  // "[1]" parses as JSON, so the failure is the writing step, reported as a WriteError with a
  // non-empty message.
  ASSERT_TRUE(std::holds_alternative<WriteError>(unwritable.error()));
  EXPECT_EQ(error_message(unwritable.error()), std::get<WriteError>(unwritable.error()).message);
  EXPECT_FALSE(error_message(unwritable.error()).empty());
}
