/*
 * Table-driven cases check reshape_tool_output in both of its modes. With false, an object root
 * becomes {"tool", "params"}: the tool is the key that sorts first by bytes, and params is that
 * key's value when it is an object and an empty object otherwise. An empty root gives a null tool.
 * With true, every key becomes a {"name", "params"} entry under "tools", in byte order, with its
 * value kept as it is. A root that is not an object comes back unchanged in both modes, and the
 * last test checks that editing a result does not reach the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/show.hpp"
#include "kivo/text/tool.hpp"

using namespace kivo;

namespace {

// Wraps an entry list into an object Value, so nested cases read as literals.
Value obj(std::initializer_list<Object::Entry> entries) { return Value(Object(entries)); }

}  // namespace

TEST(ReshapeTool, CallForm) {
  const struct {
    const char* name;
    Value root;
    Value want;
  } cases[] = {
      {"one tool with parameters", obj({{"search", obj({{"query", "cats"}, {"limit", 5}})}}),
       obj({{"tool", "search"}, {"params", obj({{"query", "cats"}, {"limit", 5}})}})},
      {"smallest key wins, others dropped", obj({{"b", obj({{"x", 1}})}, {"a", obj({{"y", 2}})}}),
       obj({{"tool", "a"}, {"params", obj({{"y", 2}})}})},
      {"byte order: upper case before lower case", obj({{"a", obj({})}, {"Z", obj({{"z", 1}})}}),
       obj({{"tool", "Z"}, {"params", obj({{"z", 1}})}})},
      {"scalar under the tool key", obj({{"ping", 1}}), obj({{"tool", "ping"}, {"params", obj({})}})},
      {"list under the tool key", obj({{"ping", Value(Array{1})}}),
       obj({{"tool", "ping"}, {"params", obj({})}})},
      {"empty document", obj({}), obj({{"tool", nullptr}, {"params", obj({})}})},
      {"non-object root is copied", Value(Array{1, "x"}), Value(Array{1, "x"})},
  };
  for (const auto& c : cases) {
    Value got = reshape_tool_output(c.root, false);
    EXPECT_EQ(got, c.want) << c.name << ": " << kivo::test::show_value(got);
  }
}

TEST(ReshapeTool, SchemaForm) {
  const struct {
    const char* name;
    Value root;
    Value want;
  } cases[] = {
      {"keys in byte order, values of any kind",
       obj({{"b", obj({{"q", "x"}})}, {"a", 5}, {"B", Value(Array{1})}}),
       obj({{"tools", Value(Array{obj({{"name", "B"}, {"params", Value(Array{1})}}),
                                  obj({{"name", "a"}, {"params", 5}}),
                                  obj({{"name", "b"}, {"params", obj({{"q", "x"}})}})})}})},
      {"empty document", obj({}), obj({{"tools", Value(Array{})}})},
      {"non-object root is copied", Value("text"), Value("text")},
  };
  for (const auto& c : cases) {
    Value got = reshape_tool_output(c.root, true);
    EXPECT_EQ(got, c.want) << c.name << ": " << kivo::test::show_value(got);
  }
}

// Both results are edited in place, then the root is compared with its earlier copy; any storage
// the results shared with the input would show up as a difference.
TEST(ReshapeTool, InputIsLeftUnchanged) {
  Value root = obj({{"t", obj({{"k", "v"}})}});
  const Value before = root;
  Value call = reshape_tool_output(root, false);
  call.as_object().find("params")->as_object().insert(std::string_view("k"), Value("changed"));
  Value schema = reshape_tool_output(root, true);
  schema.as_object().find("tools")->as_array()[0].as_object().insert(std::string_view("params"), Value(0));
  EXPECT_EQ(root, before);
}
