// Module JSON: the text a marker module receives for a document value. It
// differs from canonical JSON in two ways modules depend on: members keep
// their object's order, and \b and \f have their short escapes.
#include "kivo/json/writer.hpp"
#include "kivo/support/number_text.hpp"

namespace kivo {

namespace {

void write_module_value(std::string& out, const Value& v, int depth) {
  // Beyond MAX_WRITE_DEPTH a subtree is replaced by null, so the text stays well-formed however
  // deep the value is.
  if (depth > MAX_WRITE_DEPTH) {
    out += "null";
    return;
  }
  switch (v.tag()) {
    case Tag::Null:
      out += "null";
      return;
    case Tag::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Tag::Int:
      append_int(out, v.as_int());
      return;
    case Tag::Float:
      append_json_float(out, v.as_float());
      return;
    case Tag::String:
      append_module_json_string(out, v.as_string());
      return;
    case Tag::Secret:
      // Secret contents are never written; every secret becomes the same text.
      out += "\"[SECRET]\"";
      return;
    case Tag::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_module_value(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Tag::Object: {
      out.push_back('{');
      bool first = true;
      // Members come out in the object's own order, not sorted.
      for (const auto& [key, val] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_module_json_string(out, key);
        out.push_back(':');
        write_module_value(out, val, depth + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Bytes needing no escape are copied in runs; bytes 0x80 and above pass through untouched, so the
// UTF-8 is kept exactly as given.
void append_module_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out += "u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  // Copies the tail after the last escaped byte; with no escapes this is the whole string.
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

void append_module_json(std::string& out, const Value& v) { write_module_value(out, v, 0); }

std::string module_json(const Value& v) {
  std::string out;
  write_module_value(out, v, 0);
  return out;
}

}  // namespace kivo
