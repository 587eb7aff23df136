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

namespace kivo {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The deepest level at which an object may hold entries. The reader keeps at
// most MAX_STACK_ENTRIES (128) open containers, the root among them, and
// every object at a key or in a list takes one; lists take none.
constexpr int kMaxLevel = static_cast<int>(MAX_STACK_ENTRIES) - 1;

// Keys and strings quoted in messages are cut to this many bytes: a message
// names the place, it need not repeat a megabyte of hostile text.
constexpr std::size_t kMaxQuotedBytes = 64;

inline bool has_comment_marker(std::string_view s) noexcept {
  return s.find(" #") != std::string_view::npos || s.find(" //") != std::string_view::npos;
}

// True when the reader types the text as something other than this string.
inline bool retyped(std::string_view s) noexcept {
  const ScalarView v = cast_scalar(s);
  return v.tag != Tag::String || v.text.size() != s.size();
}

// Where a one-line string is written, which decides how the reader takes it:
// - Line: after "key " on a key line: spaces and tabs before the value are
//   skipped, white space after it trimmed, a comment cut, and a value "|" or
//   "|+" opens a block;
// - Lead: after "- key " on the first line of a list item object: the same,
//   but "|" is just text there, and a comment may start right at the value;
// - Item: after "- ": white space trimmed at both ends, a comment cut.
enum class Spot { Line, Lead, Item };

enum class Form { Bare, Quoted, Block, None };

// How the one-line string `s` reads back as itself at `spot`. Quoting is
// "'" + s + "'": the reader takes the text between two equal quotes as it
// is, so any string without a line feed survives it unless it holds " #" or
// " //", which end the value before the closing quote. Those need a block,
// which only a key line has, and whose line is trimmed.
Form string_form(std::string_view s, Spot spot) noexcept {
  if (has_comment_marker(s)) {
    if (spot != Spot::Line || s.size() > MAX_BLOCK_BYTES) return Form::None;
    return !s.empty() && trim(s).size() == s.size() ? Form::Block : Form::None;
  }
  if (s.empty()) return Form::Quoted;
  // A list item's text loses a comment before its key is split off, so at
  // the lead the space after the key counts: "- k #x" reads as "- k".
  if (spot == Spot::Lead && (s[0] == '#' || s.starts_with("//"))) return Form::Quoted;
  const bool edges = spot == Spot::Item ? trim(s).size() == s.size()
                                        : s[0] != ' ' && s[0] != '\t' && trim_back(s).size() == s.size();
  const bool opens_block = spot == Spot::Line && (s == "|" || s == "|+");
  return edges && !opens_block && !retyped(s) ? Form::Bare : Form::Quoted;
}

// How a multi-line string goes into a block, or why it cannot. A block line
// is trimmed at its end ("|" trims both ends; "|+" keeps what lies beyond the
// first line's indentation), blank lines are skipped, and the text may not
// exceed MAX_BLOCK_BYTES.
struct BlockPlan {
  bool ok = false;
  bool preserve = false;  // "|+"
  const char* why = nullptr;
};

BlockPlan plan_block(std::string_view s) noexcept {
  if (s.size() > MAX_BLOCK_BYTES) return {false, false, "a block holds at most 1048576 bytes"};
  if (s.back() == '\n') {
    return {false, false, "it ends with a line feed, and a block cannot end with an empty line"};
  }
  bool preserve = false;
  bool first = true;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    const std::string_view line = s.substr(start, nl - start);
    if (trim(line).empty()) return {false, false, "it holds an empty or blank line, which a block skips"};
    if (trim_back(line).size() != line.size()) {
      return {false, false, "a line ends with white space or a carriage return, which a block trims"};
    }
    if (leading_space(line) != 0) {
      if (first) return {false, false, "its first line starts with white space, which a block drops"};
      preserve = true;
    }
    first = false;
    start = nl + 1;
  }
  return {true, preserve, nullptr};
}

void append_quoted(std::string& out, std::string_view s) {
  std::string_view shown = s.substr(0, std::min(s.size(), kMaxQuotedBytes));
  if (shown.size() < s.size()) shown = shown.substr(0, char_boundary(s, shown.size()));
  append_json_string(out, shown);
  if (shown.size() < s.size()) out.insert(out.size() - 1, "...");
}

// A key that needs no quoting in a path.
bool plain_key(std::string_view k) noexcept {
  if (k.empty()) return false;
  for (char c : k) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word) return false;
  }
  return true;
}

const char* kind_name(const Value& v) noexcept {
  switch (v.tag()) {
    case Tag::String:
      return "a string";
    case Tag::Int:
      return "an integer";
    case Tag::Float:
      return "a float";
    case Tag::Bool:
      return "a boolean";
    case Tag::Null:
      return "null";
    case Tag::Array:
      return "a list";
    case Tag::Object:
      return "an object";
    case Tag::Secret:
      return "a secret";
  }
  return "a value";
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  bool document(const Value& v, int depth) {
    const Object* obj = v.if_object();
    if (!obj) return fail(kind_name(v), "a document is a mapping of keys to values");
    if (!obj->empty() && depth > kMaxLevel) return too_deep();
    if (!entries(*obj, depth, depth)) return false;
    if (out_.size() > MAX_INPUT_BYTES) return too_large();
    if (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) > MAX_INPUT_LINES) {
      return fail("the value",
                  "the document would have more than 2000000 lines, past which the reader stops");
    }
    return true;
  }

  WriteError take_error() { return std::move(*error_); }

 private:
  struct Seg {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };

  // ---------------------------------------------------------------- errors

  std::string path_text() const {
    std::string p;
    for (const Seg& s : path_) {
      if (s.is_index) {
        p += "[" + std::to_string(s.index) + "]";
      } else if (plain_key(s.key)) {
        if (!p.empty()) p.push_back('.');
        p += s.key;
      } else {
        p.push_back('[');
        append_quoted(p, s.key);
        p.push_back(']');
      }
    }
    return p;
  }

  bool fail(std::string_view what, std::string_view why) {
    WriteError e;
    e.path = path_text();
    e.message = "cannot write ";
    e.message += what;
    e.message += " at ";
    e.message += e.path.empty() ? std::string("the top level") : e.path;
    e.message += ": ";
    e.message += why;
    error_ = std::move(e);
    return false;
  }

  bool fail_key(std::string_view key, std::string_view why) {
    std::string what = "the key ";
    append_quoted(what, key);
    return fail(what, why);
  }

  bool too_deep() {
    return fail("an object with entries", "objects more than 127 levels deep do not read back");
  }

  bool too_large() {
    return fail("the value", "the document would exceed 16777216 bytes, past which the reader stops");
  }

  // ---------------------------------------------------------------- lines

  // Starts a line at `depth`. A line "- " right after a key line of an empty
  // object would make the reader take that object for a list, so a comment
  // line goes between them.
  void begin_line(int depth, bool item) {
    if (item && empty_object_line_) {
      indent(empty_object_depth_);
      out_.append("#\n", 2);
    }
    empty_object_line_ = false;
    indent(depth);
  }

  void indent(int depth) {
    if (depth > 0) out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // The checks every key needs. `bare` is true when nothing follows the key
  // on its line, so the line's trimming would take white space off its end.
  bool key_ok(std::string_view key, bool bare) {
    if (key.empty()) return fail_key(key, "a key cannot be empty");
    if (is_reserved_js_key(key)) return fail_key(key, "the reader drops this key");
    if (opens_no_key_line(key[0])) {
      return fail_key(key, "a key cannot start with '#', '(', '-', '/', ':' or '['");
    }
    if (leading_space(key) != 0) return fail_key(key, "a key cannot start with white space");
    for (char c : key) {
      switch (c) {
        case '\n':
          return fail_key(key, "a key cannot hold a line feed");
        case ' ':
          return fail_key(key, "a key cannot hold a space");
        case '\t':
          return fail_key(key, "a key cannot hold a tab");
        case '(':
        case ':':
        case '[':
          return fail_key(key, "a key cannot hold '(', ':' or '['");
        default:
          break;
      }
    }
    if (bare && trim_back(key).size() != key.size()) {
      return fail_key(key, "a key ending in white space needs a value on its line");
    }
    if (out_.empty() && key.starts_with(kBom)) {
      return fail_key(key, "the reader skips a byte-order mark at the start of a document");
    }
    return true;
  }

  // The text after the key of a scalar: " 42", " 'x'", "(float) nan". False
  // (with nothing written) when the value has no such text: a container, a
  // string that needs a block or has none.
  bool scalar_tail(const Value& v, Spot spot) {
    switch (v.tag()) {
      case Tag::String: {
        const std::string& s = v.as_string();
        if (s.find('\n') != std::string::npos) return false;
        const Form form = string_form(s, spot);
        if (form == Form::Bare) {
          out_.push_back(' ');
          out_ += s;
        } else if (form == Form::Quoted) {
          out_.append(" '", 2);
          out_ += s;
          out_.push_back('\'');
        } else {
          return false;
        }
        return true;
      }
      case Tag::Int:
        out_.push_back(' ');
        append_int(out_, v.as_int());
        return true;
      case Tag::Float: {
        const double f = v.as_float();
        if (std::isfinite(f)) {
          out_.push_back(' ');
          append_float_with_point(out_, f);
        } else {
          // Only the "float" hint reads NaN and the infinities.
          out_ += "(float) ";
          if (std::signbit(f)) out_.push_back('-');
          out_ += std::isnan(f) ? "nan" : "inf";
        }
        return true;
      }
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
    const char* block = nullptr;  // block header when the value is a block
    bool preserve = false;
    bool single_block = false;
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (s.size() > MAX_INPUT_BYTES) return too_large();
      if (s.find('\n') != std::string::npos) {
        const BlockPlan plan = plan_block(s);
        if (!plan.ok) return fail("a multi-line string", plan.why);
        preserve = plan.preserve;
        block = preserve ? " |+" : " |";
      } else {
        switch (string_form(s, Spot::Line)) {
          case Form::Block:
            block = " |";
            single_block = true;
            break;
          case Form::None:
            if (s.size() > MAX_BLOCK_BYTES) {
              return fail("a string",
                          "it holds ' #' or ' //' (which start a comment), so it needs a "
                          "block, and a block holds at most 1048576 bytes");
            }
            return fail("a string",
                        "it holds ' #' or ' //' (which start a comment) and starts or ends "
                        "with white space, which a block would trim");
          default:
            scalar_tail(v, Spot::Line);
            break;
        }
      }
      if (block) out_ += block;
    } else if (const Array* arr = v.if_array()) {
      if (arr->empty()) out_ += ":unique";  // opens an empty list; unique keeps it empty
    } else if (const Object* obj = v.if_object()) {
      if (!obj->empty() && level + 1 > kMaxLevel) return too_deep();
    } else {
      scalar_tail(v, Spot::Line);
    }
    if (key[0] == '!' && is_directive_line(std::string_view(out_).substr(line_start))) {
      path_.pop_back();
      return fail_key(key, "its line would read as a directive");
    }
    out_.push_back('\n');

    if (block) {
      const std::string& s = v.as_string();
      if (single_block) {
        indent(depth + 1);
        out_ += s;
        out_.push_back('\n');
      } else {
        std::size_t start = 0;
        while (start <= s.size()) {
          std::size_t nl = s.find('\n', start);
          if (nl == std::string::npos) nl = s.size();
          indent(depth + 1);
          out_.append(s, start, nl - start);
          out_.push_back('\n');
          start = nl + 1;
        }
      }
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
      return fail("a list", "it has more than 1048576 items, past which the reader drops them");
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
        if (level + 1 > kMaxLevel) return too_deep();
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
