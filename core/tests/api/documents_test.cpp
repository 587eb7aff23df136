#include <gtest/gtest.h>

#include <string>

#include "kivo/api/documents.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/kivob/image.hpp"

using namespace kivo;

namespace {

// Records the scalars put into the root as "key=value" lines; containers
// are refused, so the parser drops what would go into them.
class RootScalars final : public TreeSink {
 public:
  std::string lines;

  Handle root() override { return this; }
  void put_scalar(Handle obj, std::string_view key, const ScalarView& v) override {
    if (obj != this) return;
    lines += key;
    lines += '=';
    switch (v.tag) {
      case Tag::String:
        lines += v.text;
        break;
      case Tag::Int:
        lines += std::to_string(v.i);
        break;
      default:
        lines += '?';
    }
    lines += '\n';
  }
  Handle put_object(Handle, std::string_view, std::size_t) override { return nullptr; }
  void put_array(Handle, std::string_view) override {}
  void put_block(Handle, std::string_view, std::string) override {}
  Handle list_array(Handle, std::string_view) override { return nullptr; }
  std::size_t array_size(Handle) override { return 0; }
  void append_scalar(Handle, const ScalarView&) override {}
  Handle append_object(Handle, std::size_t) override { return nullptr; }
  Handle item_object(Handle, std::string_view, std::size_t) override { return nullptr; }
};

}  // namespace

TEST(Documents, ParseRootKeepsOnlyTheRootUnresolved) {
  Object root = parse_root("!active\n!include x.kivo\nb:env 2\na 1");
  EXPECT_EQ(to_canonical_json(Value(root)), R"({"a":1,"b":2})");
  EXPECT_TRUE(parse_root("").empty());
}

TEST(Documents, RootParsesAgreeOnDirectivesAndHints) {
  const std::string text = "!active\n!include x.kivo\nb:env 2\na 1\nn(int) 7\nk v\n";
  RootScalars sink;
  parse_root_into(text, sink);
  // Directive lines make no keys; markers stay unresolved; hints cast.
  EXPECT_EQ(sink.lines, "b=2\na=1\nn=7\nk=v\n");
  EXPECT_EQ(parse_root_to_json(text), to_canonical_json(Value(parse_root(text))));
  EXPECT_EQ(parse_root_to_json(text), R"({"a":1,"b":2,"k":"v","n":7})");
  EXPECT_EQ(parse_root_to_json(""), "{}");

  // Random hints are on: the text gives way to a drawn bool.
  const std::string drawn = "r(random:bool) text\n";
  RootScalars random_sink;
  parse_root_into(drawn, random_sink);
  EXPECT_EQ(random_sink.lines, "r=?\n");
  const std::string json = parse_root_to_json(drawn);
  EXPECT_TRUE(json == R"({"r":true})" || json == R"({"r":false})") << json;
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
