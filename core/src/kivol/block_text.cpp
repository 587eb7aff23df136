// The KIVO text of block values: the indented lines below a record line
// that hold its block fields, read back by the KIVO text parser. Every
// choice here follows what that parser reads: which keys can open a key
// line, which scalars need quotes, and how list items keep their keys.
#include "block_text.hpp"

#include <cmath>

#include "internal.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::kivol {

bool block_key_ok(std::string_view name) noexcept {
  if (name.empty()) return false;
  switch (name[0]) {
    case '#':
    case '!':
    case '(':
    case '-':
    case '/':
    case ':':
    case '[':
      return false;
    default:
      return !is_reserved_js_key(name);
  }
}

void append_float(std::string& out, double f) {
  if (!std::isfinite(f)) return;
  const std::size_t at = out.size();
  out += float_to_positional(f);
  if (out.find('.', at) == std::string::npos) out += ".0";
}

std::optional<std::string> kivo_scalar(const Value& v) {
  switch (v.tag()) {
    case Tag::Int: {
      std::string s;
      append_int(s, v.as_int());
      return s;
    }
    case Tag::Float:
      if (!std::isfinite(v.as_float())) return std::string("null");
      {
        std::string s;
        append_float(s, v.as_float());
        return s;
      }
    case Tag::Null:
      return std::string("null");
    case Tag::Bool:
      return std::string(v.as_bool() ? "true" : "false");
    case Tag::Array:
    case Tag::Object:
      return std::nullopt;
    case Tag::String:
    case Tag::Secret:
      break;
  }
  const std::string& t = v.as_string();
  if (contains(t, '\n')) return std::nullopt;
  if (contains(t, " #") || contains(t, " //")) return std::nullopt;
  if (t.empty()) return std::string("\"\"");
  bool quote = has_space_at_ends(t) || t == "|" || t == "|+" || quoted_both_ends(t);
  if (!quote) {
    const ScalarView s = cast_scalar(t);
    quote = !(s.tag == Tag::String && s.text.size() == t.size());
  }
  if (!quote) return t;
  if (!contains(t, '"')) return cat("\"", t, "\"");
  if (!contains(t, '\'')) return cat("'", t, "'");
  return std::nullopt;
}

namespace {

void put_indent(std::string& out, std::size_t n) { out.append(n, ' '); }

// The text after "- key " of an item's head key, or nothing when the value
// cannot stand there: non-string scalars, secrets, non-empty one-line strings
// and empty objects (which get no text) qualify. The item line's text loses a
// " #" or " //" comment before it is split into key and value, so a value
// that starts with '#' or "//" is quoted there.
std::optional<std::string> head_text(const Value& v) {
  switch (v.tag()) {
    case Tag::Array:
      return std::nullopt;
    case Tag::Object:
      if (!v.as_object().empty()) return std::nullopt;
      return std::string();
    case Tag::String:
      if (v.as_string().empty() || contains(v.as_string(), '\n')) return std::nullopt;
      break;
    default:
      break;
  }
  auto s = kivo_scalar(v);
  if (!s) return std::nullopt;
  if (s->starts_with("#") || s->starts_with("//")) {
    const std::string& t = v.as_string();
    if (!contains(t, '"')) return cat("\"", t, "\"");
    if (!contains(t, '\'')) return cat("'", t, "'");
    return std::nullopt;
  }
  return s;
}

// Writes "key |+" and the lines of `text` at indent + 2.
void write_multiline(std::string& out, std::string_view key, std::string_view text, std::size_t indent) {
  put_indent(out, indent);
  out += key;
  out += " |+\n";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    put_indent(out, indent + 2);
    out += text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Writes one key of a block as KIVO text at `indent` spaces. `in_item`: the
// entry is written below an array item, so the next line may be the next
// item ("- ...").
void write_entry(std::string& out, std::string_view key, const Value& v, std::size_t indent, int depth,
                 bool in_item);

// One object item of a list: "- " and its head key on the item line, the
// other keys as child entries below it.
void write_object_item(std::string& out, const Object& o, std::size_t indent, int depth) {
  if (o.empty()) {
    put_indent(out, indent + 2);
    out += "-\n";
    return;
  }
  const auto sorted = o.sorted_entries();
  const Object::Entry* head = nullptr;
  std::optional<std::string> head_value;
  // A key that cannot open a key line ("!x", "#x", "-x", ...) reads
  // back only as the head of the item line, so it is chosen first;
  // items the reader builds have at most one such key.
  for (const bool keyable : {false, true}) {
    for (const Object::Entry* e : sorted) {
      if (block_key_ok(e->first) != keyable) continue;
      head_value = head_text(e->second);
      if (head_value) {
        head = e;
        break;
      }
    }
    if (head) break;
  }
  put_indent(out, indent + 2);
  out += "- ";
  if (!head) {
    // No key has a one-line value: the item line names the first key
    // (which reads back as an empty object) and every key, the first
    // one included, follows as a child entry, replacing it.
    out += sorted.front()->first;
    out += '\n';
    for (const Object::Entry* e : sorted) {
      write_entry(out, e->first, e->second, indent + 4, depth + 2, true);
    }
    return;
  }
  out += head->first;
  if (!head_value->empty()) {
    out += ' ';
    out += *head_value;
  }
  out += '\n';
  // An item line without more-indented lines after it reads back as
  // a plain string, so a lone head key is repeated as a child entry
  // (which sets the same value again). An empty object is not: a key
  // line without value would turn into a list when an item follows;
  // a bare "-" child is skipped when read and still marks children.
  if (sorted.size() == 1) {
    if (head->second.is_object()) {
      put_indent(out, indent + 4);
      out += "-\n";
    } else {
      write_entry(out, head->first, head->second, indent + 4, depth + 2, true);
    }
    return;
  }
  for (const Object::Entry* e : sorted) {
    if (e != head) write_entry(out, e->first, e->second, indent + 4, depth + 2, true);
  }
}

// One scalar item of a list.
void write_scalar_item(std::string& out, const Value& item, std::size_t indent) {
  put_indent(out, indent + 2);
  if (auto s = kivo_scalar(item)) {
    out += "- ";
    out += *s;
  } else {
    // A string item with a line break, a comment sequence or both quote
    // characters has no one-line form; a bare "-" is skipped when read,
    // so the text can never turn into document structure.
    out += '-';
  }
  out += '\n';
}

// A list: the key line (":join" marks an empty one), then one item line each.
void write_list(std::string& out, std::string_view key, const Array& a, std::size_t indent, int depth) {
  put_indent(out, indent);
  out += key;
  if (a.empty()) out += ":join";
  out += '\n';
  if (a.empty() || depth >= kMaxBlockDepth) return;
  for (const Value& item : a) {
    if (const Object* o = item.if_object()) {
      write_object_item(out, *o, indent, depth);
    } else if (item.is_array()) {
      // KIVO text has no list directly inside a list; the item line is
      // skipped when read.
      put_indent(out, indent + 2);
      out += "-\n";
    } else {
      write_scalar_item(out, item, indent);
    }
  }
}

// An object: the key line, then its entries in byte order of the keys.
void write_object(std::string& out, std::string_view key, const Object& o, std::size_t indent, int depth,
                  bool in_item) {
  put_indent(out, indent);
  out += key;
  out += '\n';
  if (o.empty() && in_item) {
    // A key line without value reads as an empty list when the next line
    // is an item; a comment line between keeps it an empty object.
    put_indent(out, indent + 2);
    out += "#\n";
  }
  for (const Object::Entry* e : o.sorted_entries()) {
    write_entry(out, e->first, e->second, indent + 2, depth + 1, in_item);
  }
}

void write_entry(std::string& out, std::string_view key, const Value& v, std::size_t indent, int depth,
                 bool in_item) {
  if (depth > kMaxBlockDepth) return;
  if (v.is_string() && contains(v.as_string(), '\n')) {
    write_multiline(out, key, v.as_string(), indent);
  } else if (const Array* a = v.if_array()) {
    write_list(out, key, *a, indent, depth);
  } else if (const Object* o = v.if_object()) {
    write_object(out, key, *o, indent, depth, in_item);
  } else if (auto s = kivo_scalar(v)) {
    put_indent(out, indent);
    out += key;
    out += ' ';
    out += *s;
    out += '\n';
  } else {
    write_multiline(out, key, v.as_string(), indent);
  }
}

}  // namespace

void write_block_field(std::string& out, std::string_view name, const Value& v) {
  write_entry(out, name, v, 2, 0, false);
}

}  // namespace kivo::kivol
