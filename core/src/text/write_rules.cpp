#include "write_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kivo/support/number_text.hpp"
#include "kivo/support/space.hpp"
#include "kivo/support/text_out.hpp"
#include "kivo/text/cast.hpp"

namespace kivo::text {

namespace {

// Keys and strings quoted in messages are cut to this many bytes: a message
// names the place, it need not repeat a megabyte of hostile text.
constexpr std::size_t kMaxQuotedBytes = 64;

// One pass over the string's spaces: most values hold few or none.
inline bool has_comment_marker(std::string_view s) noexcept {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const void* space = std::memchr(p, ' ', static_cast<std::size_t>(end - p));
    if (space == nullptr) return false;
    p = static_cast<const char*>(space) + 1;
    if (p < end && (*p == '#' || (*p == '/' && p + 1 < end && p[1] == '/'))) return true;
  }
  return false;
}

// True when the reader types the text as something other than this string.
inline bool retyped(std::string_view s) noexcept {
  const ScalarView v = cast_scalar(s);
  return v.tag != Tag::String || v.text.size() != s.size();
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

}  // namespace

// Quoting is "'" + s + "'": the reader takes the text between two equal
// quotes as it is, so any string without a line feed survives it unless it
// holds " #" or " //", which end the value before the closing quote. Those
// need a block, which only a key line has, and whose line is trimmed.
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

// A block line is trimmed at its end ("|" trims both ends; "|+" keeps what
// lies beyond the first line's indentation), blank lines are skipped, and the
// text may not exceed MAX_BLOCK_BYTES.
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

const char* key_problem(std::string_view key, bool bare) noexcept {
  if (key.empty()) return "a key cannot be empty";
  if (is_reserved_js_key(key)) return "the reader drops this key";
  if (opens_no_key_line(key[0])) return "a key cannot start with '#', '(', '-', '/', ':' or '['";
  if (leading_space(key) != 0) return "a key cannot start with white space";
  for (char c : key) {
    switch (c) {
      case '\n':
        return "a key cannot hold a line feed";
      case ' ':
        return "a key cannot hold a space";
      case '\t':
        return "a key cannot hold a tab";
      case '(':
      case ':':
      case '[':
        return "a key cannot hold '(', ':' or '['";
      default:
        break;
    }
  }
  if (bare && trim_back(key).size() != key.size())
    return "a key ending in white space needs a value on its line";
  return nullptr;
}

bool append_string_tail(std::string& out, std::string_view s, Spot spot) {
  if (s.find('\n') != std::string_view::npos) return false;
  const Form form = string_form(s, spot);
  if (form == Form::Bare) {
    out.push_back(' ');
    out += s;
  } else if (form == Form::Quoted) {
    out.append(" '", 2);
    out += s;
    out.push_back('\'');
  } else {
    return false;
  }
  return true;
}

void append_float_tail(std::string& out, double f) {
  if (std::isfinite(f)) {
    out.push_back(' ');
    append_float_with_point(out, f);
  } else {
    // Only the "float" hint reads NaN and the infinities.
    out += "(float) ";
    if (std::signbit(f)) out.push_back('-');
    out += std::isnan(f) ? "nan" : "inf";
  }
}

void append_int_tail(std::string& out, std::int64_t i) {
  out.push_back(' ');
  append_int(out, i);
}

StringEntry plan_string_entry(std::string_view s) noexcept {
  StringEntry e;
  if (s.find('\n') != std::string_view::npos) {
    const BlockPlan plan = plan_block(s);
    if (!plan.ok) {
      e.what = "a multi-line string";
      e.why = plan.why;
      return e;
    }
    e.header = plan.preserve ? " |+" : " |";
    return e;
  }
  switch (string_form(s, Spot::Line)) {
    case Form::Block:
      e.header = " |";
      e.single_line_block = true;
      break;
    case Form::None:
      e.what = "a string";
      e.why = s.size() > MAX_BLOCK_BYTES
                  ? "it holds ' #' or ' //' (which start a comment), so it needs a "
                    "block, and a block holds at most 1048576 bytes"
                  : "it holds ' #' or ' //' (which start a comment) and starts or ends "
                    "with white space, which a block would trim";
      break;
    default:
      break;
  }
  return e;
}

void append_block_lines(std::string& out, std::string_view s, bool single_line, int depth) {
  if (single_line) {
    append_indent(out, depth);
    out += s;
    out.push_back('\n');
    return;
  }
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    append_indent(out, depth);
    out.append(s, start, nl - start);
    out.push_back('\n');
    start = nl + 1;
  }
}

WriteError write_error(const std::vector<PathSeg>& path, std::string_view what, std::string_view why) {
  WriteError e;
  for (const PathSeg& s : path) {
    if (s.is_index) {
      e.path += "[" + std::to_string(s.index) + "]";
    } else if (plain_key(s.key)) {
      if (!e.path.empty()) e.path.push_back('.');
      e.path += s.key;
    } else {
      e.path.push_back('[');
      append_quoted(e.path, s.key);
      e.path.push_back(']');
    }
  }
  e.message = "cannot write ";
  e.message += what;
  e.message += " at ";
  e.message += e.path.empty() ? std::string("the top level") : e.path;
  e.message += ": ";
  e.message += why;
  return e;
}

std::string key_subject(std::string_view key) {
  std::string what = "the key ";
  append_quoted(what, key);
  return what;
}

const char* kind_name(Tag tag) noexcept {
  switch (tag) {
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

}  // namespace kivo::text
