// KIVO text from values: one key per line, two spaces per nesting level,
// lists as "- " items, multi-line strings as "|" blocks.
//
// The text is read again by the parser, often from untrusted data, so it
// must read back as exactly the value written: data must never become
// structure. Every piece is checked against what the reader does with it:
// a string it would retype ("42", "true", "", "'q'") is quoted, one holding
// a comment marker goes into a block, and a value with no faithful text at
// all is refused with its key path rather than written as something that
// reads back differently (or as extra keys and directives).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/text/cast.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/support/space.hpp"
#include "kivo/support/text_out.hpp"
#include "kivo/text/serialize.hpp"
#include "write_rules.hpp"

namespace kivo {

namespace {

using text::append_block_lines;
using text::append_float_tail;
using text::append_indent;
using text::append_int_tail;
using text::append_string_tail;
using text::Form;
using text::kMaxWriteLevel;
using text::Spot;
using text::string_form;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool document(const Value& v, int depth) {
    const Object* obj = v.if_object();
    if (!obj) return fail(text::kind_name(v.tag()), text::kNotMappingWhy);
    if (!obj->empty() && depth > kMaxWriteLevel) return too_deep();
    if (!entries(*obj, depth, depth)) return false;
    if (out_.size() > MAX_INPUT_BYTES) return too_large();
    if (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) > MAX_INPUT_LINES) {
      return fail(text::kTooLargeWhat, text::kTooManyLinesWhy);
    }
    return true;
  }

  WriteError take_error() { return std::move(*error_); }

 private:
  using Seg = text::PathSeg;

  // ---------------------------------------------------------------- errors

  bool fail(std::string_view what, std::string_view why) {
    error_ = text::write_error(path_, what, why);
    return false;
  }

  bool fail_key(std::string_view key, std::string_view why) { return fail(text::key_subject(key), why); }

  bool too_deep() { return fail(text::kTooDeepWhat, text::kTooDeepWhy); }

  bool too_large() { return fail(text::kTooLargeWhat, text::kTooLargeWhy); }

  // ---------------------------------------------------------------- lines

  // Starts a line at `depth`. A line "- " right after a key line of an empty
  // object would make the reader take that object for a list, so a comment
  // line goes between them.
  void begin_line(int depth, bool item) {
    if (item && empty_object_line_) {
      append_indent(out_, empty_object_depth_);
      out_.append("#\n", 2);
    }
    empty_object_line_ = false;
    append_indent(out_, depth);
  }

  // The checks every key needs. `bare` is true when nothing follows the key
  // on its line, so the line's trimming would take white space off its end.
  bool key_ok(std::string_view key, bool bare) {
    if (const char* why = text::key_problem(key, bare)) return fail_key(key, why);
    if (out_.empty() && key.starts_with(text::kBom)) return fail_key(key, text::kBomReason);
    return true;
  }

  // The text after the key of a scalar: " 42", " 'x'", "(float) nan". False
  // (with nothing written) when the value has no such text: a container, a
  // string that needs a block or has none.
  bool scalar_tail(const Value& v, Spot spot) {
    switch (v.tag()) {
      case Tag::String:
        return append_string_tail(out_, v.as_string(), spot);
      case Tag::Int:
        append_int_tail(out_, v.as_int());
        return true;
      case Tag::Float:
        append_float_tail(out_, v.as_float());
        return true;
      case Tag::Bool:
        out_ += v.as_bool() ? " true" : " false";
        return true;
      case Tag::Null:
        out_ += " null";
        return true;
      case Tag::Secret:
        out_ += " [SECRET]";  // never revealed; reads back as that text
        return true;
      case Tag::Array:
      case Tag::Object:
        return false;
    }
    return false;
  }

  // A key line with everything below it.
  bool entry(std::string_view key, const Value& v, int depth, int level) {
    const bool bare = (v.is_object()) || (v.is_array() && !v.as_array().empty());
    if (!key_ok(key, bare)) return false;
    if (out_.size() > MAX_INPUT_BYTES) return too_large();
    path_.push_back(Seg{key, 0, false});
    begin_line(depth, false);
    const std::size_t line_start = out_.size();
    out_ += key;

    bool ok = true;
    text::StringEntry str;
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (s.size() > MAX_INPUT_BYTES) return too_large();
      str = text::plan_string_entry(s);
      if (str.why != nullptr) return fail(str.what, str.why);
      if (str.header != nullptr) {
        out_ += str.header;
      } else {
        scalar_tail(v, Spot::Line);
      }
    } else if (const Array* arr = v.if_array()) {
      if (arr->empty()) out_ += ":unique";  // opens an empty list; unique keeps it empty
    } else if (const Object* obj = v.if_object()) {
      if (!obj->empty() && level + 1 > kMaxWriteLevel) return too_deep();
    } else {
      scalar_tail(v, Spot::Line);
    }
    if (key[0] == '!' && is_directive_line(std::string_view(out_).substr(line_start))) {
      path_.pop_back();
      return fail_key(key, text::kDirectiveWhy);
    }
    out_.push_back('\n');

    if (str.header != nullptr) {
      append_block_lines(out_, v.as_string(), str.single_line_block, depth + 1);
    } else if (const Array* arr = v.if_array()) {
      ok = list(*arr, depth + 1, level);
    } else if (const Object* obj = v.if_object()) {
      if (obj->empty()) {
        empty_object_line_ = true;
        empty_object_depth_ = depth;
      } else {
        ok = entries(*obj, depth + 1, level + 1);
      }
    }
    if (ok && out_.size() > MAX_INPUT_BYTES) return too_large();
    if (ok) path_.pop_back();
    return ok;
  }

  // The entries of an object, keys in byte-wise order.
  bool entries(const Object& obj, int depth, int level) {
    for (const Object::Entry* e : obj.sorted_entries()) {
      if (!entry(e->first, e->second, depth, level)) return false;
    }
    return true;
  }

  // The items of a list under its key line; "- " at `depth`. Objects in the
  // list are one level below `level`.
  bool list(const Array& items, int depth, int level) {
    if (items.size() > MAX_LIST_ELEMENTS) {
      return fail("a list", text::kLongListWhy);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      path_.push_back(Seg{{}, i, true});
      if (!item(items[i], depth, level)) return false;
      path_.pop_back();
    }
    return true;
  }

  bool item(const Value& v, int depth, int level) {
    switch (v.tag()) {
      case Tag::String: {
        const std::string& s = v.as_string();
        if (s.find('\n') != std::string::npos) {
          return fail("a multi-line string", "a list item holds a single line");
        }
        if (s.size() > MAX_INPUT_BYTES) return too_large();
        const Form form = string_form(s, Spot::Item);
        if (form == Form::None) {
          return fail("a string", "a list item cannot hold ' #' or ' //', which start a comment");
        }
        begin_line(depth, true);
        out_.append("- ", 2);
        if (form == Form::Bare) {
          out_ += s;
        } else {
          out_.push_back('\'');
          out_ += s;
          out_.push_back('\'');
        }
        out_.push_back('\n');
        return true;
      }
      case Tag::Float:
        if (!std::isfinite(v.as_float())) {
          return fail(std::isnan(v.as_float()) ? "NaN" : "an infinite float",
                      "a list item has no spelling for it");
        }
        [[fallthrough]];
      case Tag::Int:
      case Tag::Bool:
      case Tag::Null:
      case Tag::Secret: {
        begin_line(depth, true);
        out_.push_back('-');
        scalar_tail(v, Spot::Item);
        out_.push_back('\n');
        return true;
      }
      case Tag::Array:
        return fail("a list", "a list item cannot be a list");
      case Tag::Object: {
        const Object& obj = v.as_object();
        if (obj.empty()) return fail("an empty object", "a list item cannot be an empty object");
        if (level + 1 > kMaxWriteLevel) return too_deep();
        return item_object(obj, depth, level + 1);
      }
    }
    return false;
  }

  // An object as a list item: "- key value" for its first entry, the others
  // as key lines one step further in. The reader makes the item an object
  // only when a more-indented key line follows, and its first line takes
  // nothing but a scalar or an empty object; so a first entry of another kind
  // is put down as an empty object and written again in full below, and a
  // single entry is written twice. The later line replaces the earlier value
  // in place, so the object reads back with the same entries.
  bool item_object(const Object& obj, int depth, int level) {
    const Object::Entry& lead = obj.entries().front();
    const std::string_view key = lead.first;
    path_.push_back(Seg{key, 0, false});
    begin_line(depth, true);
    out_.append("- ", 2);
    const std::size_t key_at = out_.size();
    out_ += key;
    const bool empty_object = lead.second.is_object() && lead.second.as_object().empty();
    const bool inline_value = empty_object || scalar_tail(lead.second, Spot::Lead);
    // The first line is checked as a key line without its value when that is
    // all it holds; the check's message names the key, not the entry.
    const bool bare = out_.size() == key_at + key.size();
    path_.pop_back();
    if (!key_ok(key, bare)) return false;
    out_.push_back('\n');
    if (!inline_value || obj.size() == 1) {
      if (!entry(key, lead.second, depth + 1, level)) return false;
    }
    for (std::size_t i = 1; i < obj.size(); ++i) {
      const Object::Entry& e = obj.entries()[i];
      if (!entry(e.first, e.second, depth + 1, level)) return false;
    }
    return true;
  }

  std::string& out_;
  std::vector<Seg> path_;
  bool empty_object_line_ = false;
  int empty_object_depth_ = 0;
  std::optional<WriteError> error_;
};

}  // namespace

std::expected<std::string, WriteError> serialize(const Value& v, int depth) {
  std::string out;
  Writer w(out);
  if (!w.document(v, depth)) return std::unexpected(w.take_error());
  return out;
}

std::expected<std::string, WriteError> serialize_after(std::string_view head, const Value& v) {
  std::string out(head);
  Writer w(out);
  if (!w.document(v, 0)) return std::unexpected(w.take_error());
  return out;
}

std::string format_primitive(const Value& v) {
  // The inline form: lists in brackets, nothing quoted. Not a document text;
  // the serialiser above does not use it.
  std::string out;
  std::vector<std::pair<const Array*, std::size_t>> stack;
  auto scalar = [&](const Value& x) {
    switch (x.tag()) {
      case Tag::String:
        out += x.as_string();
        break;
      case Tag::Int:
        append_int(out, x.as_int());
        break;
      case Tag::Float:
        append_float_with_point(out, x.as_float());
        break;
      case Tag::Bool:
        out += x.as_bool() ? "true" : "false";
        break;
      case Tag::Null:
        out += "null";
        break;
      case Tag::Object:
        out += "[Object]";
        break;
      case Tag::Secret:
        out += "[SECRET]";
        break;
      case Tag::Array:
        break;
    }
  };
  if (!v.is_array()) {
    scalar(v);
    return out;
  }
  // Inline lists may nest as deep as the value does; walk them with an
  // explicit stack so no value can exhaust the native one.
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
      scalar(item);
    }
  }
  return out;
}

}  // namespace kivo
