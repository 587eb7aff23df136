// The canonical KIVOL writer: field-list checks, block promotion, the
// `!fields` line, inline records and the read-back check of every written
// group; the KIVO text of block fields is block_text.cpp's.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "block_text.hpp"
#include "internal.hpp"
#include "kivo/kivol/writer.hpp"

namespace kivo {

using namespace kivol;

namespace {

std::unexpected<KivolError> unwritable(std::string message) {
  return std::unexpected(KivolError{KivolErrorKind::Unwritable, 0, std::move(message)});
}

// The first character of a field name that would read back as a different
// schema, or an empty view.
std::string_view bad_name_char(std::string_view name) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c == '(' || c == ':' || c == ';' || c == '[') return name.substr(i, 1);
    if (std::size_t l = space_len_front(p + i, name.size() - i)) return name.substr(i, l);
    ++i;
  }
  return {};
}

// Escaped form of one character for messages.
std::string escaped_char(std::string_view ch) {
  if (ch.size() == 1) {
    const auto c = static_cast<unsigned char>(ch[0]);
    if (c == '\t') return "\\t";
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16);
      return cat("\\u{", std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), "}");
    }
    return std::string(ch);
  }
  // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000-200A, ... are all
  // non-printable or invisible, so show them by code point.
  const auto* p = reinterpret_cast<const unsigned char*>(ch.data());
  unsigned cp = 0;
  if (ch.size() == 2)
    cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  else
    cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  if (cp == 0xA0 || cp == 0x3000 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
      cp == 0x1680) {
    // Printable (if blank) white space: shown as itself.
    return std::string(ch);
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  return cat("\\u{", std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), "}");
}

// A string value's text (String or Secret payload), or nothing.
const std::string* text_of(const Value& v) noexcept {
  return v.is_string() || v.is_secret() ? &v.as_string() : nullptr;
}

// Looks a field up in a record, trying the position of the same field first:
// records read from KIVOL text hold their fields in declaration order.
const Value* field_value(const Object& obj, std::size_t i, std::string_view name) noexcept {
  const auto& e = obj.entries();
  if (i < e.size() && e[i].first == name) return &e[i].second;
  return obj.find(name);
}

// Whether every ']' closes an earlier '[' and none stays open.
bool brackets_balanced(std::string_view s) noexcept {
  std::size_t depth = 0;
  for (char c : s) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth == 0) return false;
      --depth;
    }
  }
  return depth == 0;
}

bool is_nonfinite(const Value& v) noexcept { return v.is_float() && !std::isfinite(v.as_float()); }

// Nesting beyond which a read-back comparison gives up (as unequal): the
// block writer stops at depth 128.
constexpr int kMaxCompareDepth = 2 * kMaxBlockDepth + 8;

// Whether `read` is what reading back `written` must give: the same value,
// where a Secret reads back as the String of its payload and NaN as NaN.
bool same_read_back(const Value& written, const Value& read, int depth = 0) {
  if (depth > kMaxCompareDepth) return false;
  if (written.is_secret()) return read.is_string() && read.as_string() == written.as_string();
  if (written.tag() != read.tag()) return false;
  switch (written.tag()) {
    case Tag::Float:
      if (std::isnan(written.as_float())) return std::isnan(read.as_float());
      return written.as_float() == read.as_float();
    case Tag::Array: {
      const Array& a = written.as_array();
      const Array& b = read.as_array();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_read_back(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case Tag::Object: {
      const Object& a = written.as_object();
      const Object& b = read.as_object();
      if (a.size() != b.size()) return false;
      for (const auto& [key, v] : a) {
        const Value* other = b.find(key);
        if (!other || !same_read_back(v, *other, depth + 1)) return false;
      }
      return true;
    }
    default:
      return written == read;
  }
}

// Whether an inline text must be quoted so that it reads back as the same
// String under the field's declared type (or none).
bool inline_needs_quote(std::string_view text, std::optional<std::string_view> declared_type) {
  if (text.empty() || has_space_at_ends(text) || contains(text, ';')) return true;
  const char c = text[0];
  if (c == '#' || c == '!' || c == '"' || c == '\'' || text.starts_with("//")) return true;
  const std::optional<ScalarView> v =
      declared_type ? cast_typed_checked_view(text, *declared_type) : cast_inline_view(text);
  // Only a String of the same bytes is the text itself; the casts return
  // views of their input, so equal length means equal bytes.
  return !v || v->tag != Tag::String || v->text.size() != text.size();
}

// Whether a text that needs quotes reads back as itself when written bare
// (the writer's last resort for a text holding both quote characters),
// `first` when it opens the record line. Mirrors the reader: the line must
// not turn into a comment or directive, the part must run to the next ';'
// instead of closing at a quote, and the cast must give the text back.
bool bare_reads_back(std::string_view t, std::optional<std::string_view> type, bool first) {
  if (t.empty() || has_space_at_ends(t) || contains(t, ';') || contains(t, '\n')) return false;
  if (first && (t[0] == '#' || t[0] == '!' || t.starts_with("//"))) return false;
  // A part that opens with a quote is quoted when its closing quote ends
  // it; the text has no space at its end, so that is its last byte.
  if ((t[0] == '"' || t[0] == '\'') && t.find(t[0], 1) == t.size() - 1) return false;
  const std::optional<ScalarView> v = type ? cast_typed_checked_view(t, *type) : cast_inline_view(t);
  return v && v->tag == Tag::String && v->text.size() == t.size();
}

// Whether a string has an inline rendering: bare, quoted, or (holding both
// quote characters) bare again where that reads back the same.
bool inline_writable(std::string_view t, std::optional<std::string_view> type, bool first) {
  if (!contains(t, '"') || !contains(t, '\'') || !inline_needs_quote(t, type)) return true;
  return bare_reads_back(t, type, first);
}

// ---------------------------------------------------------------------------
// Groups and documents.

std::string_view no_faithful_rendering() { return "; the data has no faithful KIVOL rendering"; }

// Reads a written group back and compares it with what was written: the
// same field names, as many records, and in each object record every
// field's value (a missing one as null). The rules above cover what the
// format can carry; this check makes sure that whatever they miss (a line
// break inside a key, a list inside a list, a string the block text cannot
// hold) is refused instead of written as different data, or as more
// records than were given.
std::expected<void, KivolError> check_reads_back(std::string_view group, std::span<const FieldDecl> fields,
                                                 std::span<const Value> records) {
  std::string text;
  text.reserve(9 + group.size());
  text += "!kivol 1\n";
  text += group;
  auto core = ReaderCore::start(text, false);
  if (!core) {
    return unwritable(
        cat("the written text would not read back (", core.error().display(), ")", no_faithful_rendering()));
  }
  static const Value kNull;
  std::size_t k = 0;
  for (;; ++k) {
    auto item = core->next_item(text);
    if (!item) {
      return unwritable(cat("the written text would not read back (", item.error().display(), ")",
                            no_faithful_rendering()));
    }
    if (!*item) break;
    if (k >= records.size()) {
      return unwritable(cat("the written text would read back as more than ", records.size(), " record(s)",
                            no_faithful_rendering()));
    }
    const Object* obj = records[k].if_object();
    if (!obj) continue;  // written as ";", which is all a non-object can be
    const Object* back = (*item)->values.if_object();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Value* v = field_value(*obj, i, fields[i].name);
      const Value* b = back ? back->find(fields[i].name) : nullptr;
      if (!b || !same_read_back(v ? *v : kNull, *b)) {
        return unwritable(cat("record ", k, ", field `", el(fields[i].name),
                              "`: the value would read back as a different value", no_faithful_rendering()));
      }
    }
  }
  if (k != records.size()) {
    return unwritable(cat("the written text would read back as ", k, " record(s) instead of ", records.size(),
                          no_faithful_rendering()));
  }
  const auto& lists = core->field_lists();
  bool same_names = lists.size() == 1 && lists[0].fields.size() == fields.size() && !core->in_block_comment();
  for (std::size_t i = 0; same_names && i < fields.size(); ++i) {
    same_names = lists[0].fields[i].name == fields[i].name;
  }
  if (!same_names) {
    return unwritable(cat("the written field list would read back differently", no_faithful_rendering()));
  }
  return {};
}

// The field list's own checks: at least one field, within the limits, each
// name non-empty, free of characters that would read back as a different
// schema, and declared once.
std::expected<void, KivolError> check_fields(std::span<const FieldDecl> fields) {
  if (fields.empty()) {
    return unwritable(
        "a field list must declare at least one field (\xC2\xA7"
        "5.3.4); an empty one reads back "
        "as a malformed field list");
  }
  if (fields.size() > MAX_KIVOL_FIELDS) {
    return unwritable(cat("field list declares ", fields.size(), " fields, over the ", MAX_KIVOL_FIELDS,
                          " limit (\xC2\xA7"
                          "13)"));
  }
  std::unordered_set<std::string_view> seen;
  for (const FieldDecl& f : fields) {
    if (f.name.empty())
      return unwritable(
          "field name is empty (\xC2\xA7"
          "5.1.1)");
    if (f.name.size() > MAX_KIVOL_FIELD_NAME_BYTES) {
      return unwritable(cat("field name `", el(f.name), "` is ", f.name.size(), " bytes, over the ",
                            MAX_KIVOL_FIELD_NAME_BYTES,
                            " byte limit (\xC2\xA7"
                            "13)"));
    }
    if (std::string_view bad = bad_name_char(f.name); !bad.empty()) {
      return unwritable(cat("field name `", el(f.name), "` contains `", escaped_char(bad),
                            "`, which \xC2\xA7"
                            "5.1.1 excludes; it would read back as a "
                            "different schema"));
    }
    if (!seen.insert(f.name).second) {
      return unwritable(cat("field name `", el(f.name),
                            "` is declared twice (\xC2\xA7"
                            "5.1.4)"));
    }
  }
  return {};
}

// Whether a declared inline field must become a block field: one of its
// values has no inline form.
bool needs_block(const FieldDecl& f, std::size_t i, std::span<const Value> records) {
  const auto type = f.declared_type();
  // A name that KIVO text cannot hold as a key would lose a block value
  // on reading; such a field keeps strings that have an inline rendering
  // inline.
  const bool keyable = block_key_ok(f.name);
  for (const Value& r : records) {
    const Object* obj = r.if_object();
    if (!obj) continue;
    const Value* v = field_value(*obj, i, f.name);
    if (!v) continue;
    if (v->is_array() || v->is_object()) return true;
    if (const std::string* t = text_of(*v)) {
      if (contains(*t, '\n') || (keyable && (contains(*t, '\r') || (contains(*t, '"') && contains(*t, '\'') &&
                                                                    inline_needs_quote(*t, type))))) {
        return true;
      }
    }
  }
  return false;
}

// Whether a promoted field can stay the only inline field: its values then
// open the record line.
bool can_stay_inline(const FieldDecl& f, std::size_t i, std::span<const Value> records) {
  for (const Value& r : records) {
    const Object* obj = r.if_object();
    if (!obj) continue;
    const Value* v = field_value(*obj, i, f.name);
    if (!v) continue;
    if (v->is_array() || v->is_object()) return false;
    if (const std::string* t = text_of(*v)) {
      if (contains(*t, '\n') || contains(*t, '\r') || contains(*t, ';')) return false;
      // One that can be neither quoted nor written bare there rules it out.
      if (!inline_writable(*t, f.declared_type(), true)) return false;
    }
  }
  return true;
}

// Block promotion: which fields are written as block fields (declared ones
// and those whose values have no inline form). When that would leave no
// inline field, the first promoted field that can stay inline does.
std::expected<std::vector<char>, KivolError> block_fields(std::span<const FieldDecl> fields,
                                                          std::span<const Value> records) {
  const std::size_t n = fields.size();
  std::vector<char> block(n);
  for (std::size_t i = 0; i < n; ++i) {
    block[i] = fields[i].block || needs_block(fields[i], i, records);
  }
  if (std::any_of(block.begin(), block.end(), [](char b) { return b == 0; })) return block;
  for (std::size_t i = 0; i < n; ++i) {
    if (!fields[i].block && can_stay_inline(fields[i], i, records)) {
      block[i] = 0;
      return block;
    }
  }
  return unwritable(
      "every field would have to be promoted to a block, which leaves the field list at "
      "arity 0 (\xC2\xA7"
      "5.3.4); the value has no KIVOL rendering");
}

// The attributes between a field's brackets. The reader finds the closing
// bracket by counting nested ones, so texts with unmatched brackets
// (possible when a declaration held pieces that are not attributes) would
// end the declaration early; with `skip_bracketed` they are left out.
std::string field_attributes(const FieldDecl& f, bool block, bool skip_bracketed) {
  const Constraints& c = f.constraints;
  std::string inner;
  const auto attr = [&](std::string_view a, std::string_view b, bool free_text) {
    if (skip_bracketed && free_text && (contains(b, '[') || contains(b, ']'))) return;
    if (!inner.empty()) inner += ", ";
    inner += a;
    inner += b;
  };
  if (!block && c.type_name) attr("type:", *c.type_name, true);
  if (c.required) attr("required", {}, false);
  if (c.readonly) attr("readonly", {}, false);
  if (c.min) attr("min:", float_to_positional(*c.min), false);
  if (c.max) attr("max:", float_to_positional(*c.max), false);
  if (c.pattern) attr("pattern:", *c.pattern, true);
  if (c.enum_values) {
    std::string joined;
    for (std::size_t k = 0; k < c.enum_values->size(); ++k) {
      if (k) joined += '|';
      joined += (*c.enum_values)[k];
    }
    attr("enum:", joined, true);
  }
  if (block) attr("block", {}, false);
  return inner;
}

// The `!fields` line.
void write_fields_line(std::string& out, std::span<const FieldDecl> fields, const std::vector<char>& block) {
  out += "!fields ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDecl& f = fields[i];
    if (i) out += "; ";
    out += f.name;
    if (!block[i] && f.type_hint) {
      out += '(';
      out += *f.type_hint;
      out += ')';
    }
    std::string inner = field_attributes(f, block[i], false);
    if (!brackets_balanced(inner)) inner = field_attributes(f, block[i], true);
    if (!inner.empty()) {
      out += '[';
      out += inner;
      out += ']';
    }
  }
  out += '\n';
}

// The record line: the inline fields' values joined by "; ", or ";" alone
// for a record without any inline value.
std::expected<void, KivolError> write_record_line(std::string& out, std::span<const FieldDecl> fields,
                                                  const std::vector<char>& block,
                                                  const std::vector<std::optional<std::string_view>>& types,
                                                  const Object* obj) {
  const std::size_t n = fields.size();
  bool any = false;
  if (obj) {
    for (std::size_t i = 0; i < n && !any; ++i) {
      if (block[i]) continue;
      const Value* v = field_value(*obj, i, fields[i].name);
      any = v && !v->is_null() && !is_nonfinite(*v);
    }
  }
  if (!any) {
    out += ";\n";
    return {};
  }
  bool sep = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (block[i]) continue;
    const bool first = !sep;
    if (sep) out += "; ";
    sep = true;
    const Value* v = field_value(*obj, i, fields[i].name);
    if (!v) continue;
    switch (v->tag()) {
      case Tag::Int:
        append_int(out, v->as_int());
        break;
      case Tag::Float:
        append_float(out, v->as_float());
        break;
      case Tag::Bool:
        out += v->as_bool() ? "true" : "false";
        break;
      case Tag::String:
      case Tag::Secret: {
        const std::string& t = v->as_string();
        if (!inline_needs_quote(t, types[i])) {
          out += t;
        } else if (!contains(t, '"')) {
          out += '"';
          out += t;
          out += '"';
        } else if (!contains(t, '\'')) {
          out += '\'';
          out += t;
          out += '\'';
        } else if (bare_reads_back(t, types[i], first)) {
          out += t;
        } else {
          // Only a field whose name cannot be a block key gets here:
          // every other field holding such a text was promoted.
          return unwritable(cat("value `", el(t), "` of field `", el(fields[i].name),
                                "` needs quotes but holds both quote characters, and the "
                                "field name cannot be a block key; the value has no KIVOL "
                                "rendering"));
        }
        break;
      }
      default:
        break;
    }
  }
  out += '\n';
  return {};
}

// Appends one `!fields` line and the records: each as one inline line plus
// indented KIVO text for its block fields. On failure `out` holds partial
// output, which the caller discards.
std::expected<void, KivolError> write_group(std::string& out, std::span<const FieldDecl> fields,
                                            std::span<const Value> records) {
  if (auto checked = check_fields(fields); !checked) return checked;
  auto block = block_fields(fields, records);
  if (!block) return std::unexpected(std::move(block.error()));

  out.reserve(out.size() + 64 * records.size() + 64);
  const std::size_t group_start = out.size();
  write_fields_line(out, fields, *block);

  const std::size_t n = fields.size();
  std::vector<std::optional<std::string_view>> types(n);
  for (std::size_t i = 0; i < n; ++i) types[i] = fields[i].declared_type();
  for (const Value& r : records) {
    const Object* obj = r.if_object();
    if (auto line = write_record_line(out, fields, *block, types, obj); !line) return line;
    if (!obj) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(*block)[i]) continue;
      const Value* v = field_value(*obj, i, fields[i].name);
      if (v && !v->is_null()) write_block_field(out, fields[i].name, *v);
    }
  }
  return check_reads_back(std::string_view(out).substr(group_start), fields, records);
}

// Keys a message names at most; a record of thousands of undeclared keys
// would otherwise make a message as long as the record.
constexpr std::size_t kExtraKeysNamed = 8;

// Unwritable for the first object record holding a key that no field
// declares: its index and its undeclared keys in the record's own order.
std::expected<void, KivolError> check_no_extra_keys(std::span<const FieldDecl> fields,
                                                    std::span<const Value> records) {
  std::unordered_set<std::string_view> names;
  names.reserve(fields.size());
  for (const FieldDecl& f : fields) names.insert(f.name);
  // Records in declaration order (those read from KIVOL text, and most
  // written from dicts built for the list) match by position, unhashed.
  const auto declared = [&](const Object& obj, std::size_t j) {
    const std::string& key = obj.entries()[j].first;
    return (j < fields.size() && fields[j].name == key) || names.contains(key);
  };
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Object* obj = records[k].if_object();
    if (!obj) continue;
    std::size_t j = 0;
    while (j < obj->size() && declared(*obj, j)) ++j;
    if (j == obj->size()) continue;
    std::string listed;
    std::size_t extra = 0;
    for (; j < obj->size(); ++j) {
      if (declared(*obj, j)) continue;
      if (++extra > kExtraKeysNamed) continue;
      listed += cat(extra > 1 ? ", `" : "`", el(obj->entries()[j].first), "`");
    }
    if (extra > kExtraKeysNamed) listed += cat(" and ", extra - kExtraKeysNamed, " more");
    return unwritable(cat("record ", k, " has ", extra, " key(s) that no field declares: ", listed));
  }
  return {};
}

// The prologue, then each maximal run of records sharing a field list
// written as one group; a document without records writes its first field
// list.
std::expected<std::string, KivolError> write_document(const KivolDocument& doc) {
  std::string out = "!kivol 1\n";
  const auto fields_of = [&](std::size_t list) -> std::span<const FieldDecl> {
    if (list < doc.field_lists.size()) return doc.field_lists[list].fields;
    return {};
  };
  if (doc.records.empty()) {
    if (!doc.field_lists.empty()) {
      if (auto r = write_group(out, fields_of(0), {}); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  const std::size_t count = doc.records.size();
  std::size_t start = 0;
  while (start < count) {
    const std::size_t list = start < doc.record_field_lists.size() ? doc.record_field_lists[start] : 0;
    std::size_t end = start + 1;
    while (end < count && end < doc.record_field_lists.size() && doc.record_field_lists[end] == list) ++end;
    auto r =
        write_group(out, fields_of(list), std::span<const Value>(doc.records.data() + start, end - start));
    if (!r) return std::unexpected(std::move(r.error()));
    start = end;
  }
  return out;
}

}  // namespace

std::expected<FieldDecl, KivolError> declare_field(std::string name, bool block,
                                                   std::optional<std::string> type_hint) {
  if (block && type_hint) {
    return std::unexpected(
        KivolError{KivolErrorKind::BlockWithType, 0, cat("field `", name, "` combines `block` with a type")});
  }
  FieldDecl f;
  f.name = std::move(name);
  f.type_hint = std::move(type_hint);
  f.block = block;
  return f;
}

std::expected<std::string, KivolError> write_lines(std::span<const FieldDecl> fields,
                                                   std::span<const Value> records, ExtraKeys extra) {
  if (extra == ExtraKeys::Refuse) {
    if (auto checked = check_fields(fields); !checked) return std::unexpected(std::move(checked.error()));
    if (auto checked = check_no_extra_keys(fields, records); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  std::string out = "!kivol 1\n";
  if (auto r = write_group(out, fields, records); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<std::string, KivolError> write_lines(std::span<const Value> records) {
  std::vector<FieldDecl> fields;
  // Views into the records' keys, which stay put meanwhile.
  std::unordered_set<std::string_view> seen;
  for (const Value& rec : records) {
    const Object* obj = rec.if_object();
    if (!obj) continue;
    for (const auto& [key, _] : *obj) {
      if (!seen.insert(key).second) continue;
      FieldDecl& f = fields.emplace_back();
      f.name = key;
    }
  }
  return write_lines(fields, records);
}

std::expected<std::string, KivolError> KivolDocument::to_kivol() const { return write_document(*this); }

}  // namespace kivo
