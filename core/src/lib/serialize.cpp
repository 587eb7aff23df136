// KIVO text from values: one key per line, two spaces per nesting level,
// lists as "- " items, multi-line strings as "|" blocks. Scalars are written
// bare, so the text reads back into the same shape but not always the same
// types (a string "42" comes back as an integer).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/writers.hpp"

namespace kivo {

namespace {

constexpr std::string_view kMaxDepthLine = "[kivo:max-depth]\n";

void append_float(std::string& out, double f) {
  std::string s = float_to_positional(f);
  out += s;
  if (s.find('.') == std::string::npos) out.append(".0", 2);
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.tag()) {
    case Tag::String:
      out += v.as_string();
      return;
    case Tag::Int:
      append_int(out, v.as_int());
      return;
    case Tag::Float:
      append_float(out, v.as_float());
      return;
    case Tag::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Tag::Null:
      out += "null";
      return;
    case Tag::Object:
      out += "[Object]";
      return;
    case Tag::Secret:
      out += "[SECRET]";
      return;
    case Tag::Array:
      return;  // handled by append_primitive
  }
}

// Inline lists may nest as deep as the value does; walk them with an explicit
// stack so no value can exhaust the native one.
void append_primitive(std::string& out, const Value& v) {
  if (!v.is_array()) {
    append_scalar(out, v);
    return;
  }
  std::vector<std::pair<const Array*, std::size_t>> stack;
  stack.emplace_back(&v.as_array(), 0);
  out.push_back('[');
  while (!stack.empty()) {
    auto& [arr, i] = stack.back();
    if (i == arr->size()) {
      out.push_back(']');
      stack.pop_back();
      continue;
    }
    if (i) out.append(", ", 2);
    const Value& item = (*arr)[i++];
    if (item.is_array()) {
      out.push_back('[');
      stack.emplace_back(&item.as_array(), 0);  // `arr`/`i` are not used after this
    } else {
      append_scalar(out, item);
    }
  }
}

void append_indent(std::string& out, int depth) {
  if (depth > 0) out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Writes the lines of a multi-line string below its "key |" line: split at
// line feeds, a carriage return before a line feed dropped, and no extra line
// for a final line feed.
void append_block(std::string& out, std::string_view s, int depth) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t stop = nl == std::string_view::npos ? s.size() : nl;
    std::size_t line_end = stop;
    if (nl != std::string_view::npos && line_end > start && s[line_end - 1] == '\r') --line_end;
    append_indent(out, depth);
    out.append("  ", 2);
    out.append(s.substr(start, line_end - start));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void serialize_into(std::string& out, const Value& v, int depth) {
  if (depth > MAX_WRITE_DEPTH) {
    out += kMaxDepthLine;
    return;
  }
  const Object* obj = v.if_object();
  if (!obj) {
    append_primitive(out, v);
    return;
  }
  for (const Object::Entry* e : obj->sorted_entries()) {
    const std::string& key = e->first;
    const Value& val = e->second;
    if (val.is_string() && val.as_string().find('\n') != std::string::npos) {
      append_indent(out, depth);
      out += key;
      out.append(" |\n", 3);
      append_block(out, val.as_string(), depth);
    } else if (const Array* arr = val.if_array()) {
      append_indent(out, depth);
      out += key;
      out.push_back('\n');
      for (const Value& item : *arr) {
        if (const Object* io = item.if_object()) {
          // Entries of a list item keep the object's own (insertion) order.
          bool first = true;
          for (const auto& [k, iv] : *io) {
            append_indent(out, depth);
            out.append(first ? "  - " : "    ", 4);
            first = false;
            out += k;
            out.push_back(' ');
            append_primitive(out, iv);
            out.push_back('\n');
          }
        } else {
          append_indent(out, depth);
          out.append("  - ", 4);
          append_primitive(out, item);
          out.push_back('\n');
        }
      }
    } else if (val.is_object()) {
      append_indent(out, depth);
      out += key;
      out.push_back('\n');
      serialize_into(out, val, depth + 1);
    } else {
      append_indent(out, depth);
      out += key;
      out.push_back(' ');
      append_primitive(out, val);
      out.push_back('\n');
    }
  }
}

}  // namespace

std::string serialize(const Value& v, int depth) {
  std::string out;
  serialize_into(out, v, depth);
  return out;
}

std::string format_primitive(const Value& v) {
  std::string out;
  append_primitive(out, v);
  return out;
}

}  // namespace kivo
