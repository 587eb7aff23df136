// Tool documents come in two shapes: one call ({"tool", "params"}) or a set
// of schemas ({"tools": [{"name", "params"}, ...]}). Only the schema flag
// picks the shape; keys are taken in byte order so the result never depends
// on how the document happened to list them.
#include "kivo/text/tool.hpp"

namespace kivo {

using namespace std::string_view_literals;

Value reshape_tool_output(const Value& root, bool schema) {
  const Object* obj = root.if_object();
  if (!obj) return root;

  if (schema) {
    Array tools;
    tools.reserve(obj->size());
    for (const Object::Entry* e : obj->sorted_entries()) {
      Object tool;
      tool.insert("name"sv, Value(e->first));
      tool.insert("params"sv, e->second);
      tools.emplace_back(std::move(tool));
    }
    Object out;
    out.insert("tools"sv, Value(std::move(tools)));
    return Value(std::move(out));
  }

  Object out;
  if (obj->empty()) {
    out.insert("tool"sv, Value());
    out.insert("params"sv, Value::empty_object());
    return Value(std::move(out));
  }
  const Object::Entry* first = &*obj->begin();
  for (const auto& e : *obj) {
    if (e.first < first->first) first = &e;
  }
  out.insert("tool"sv, Value(first->first));
  out.insert("params"sv, first->second.is_object() ? first->second : Value::empty_object());
  return Value(std::move(out));
}

}  // namespace kivo
