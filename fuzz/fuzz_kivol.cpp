// KIVOL readers, projections and writer on arbitrary bytes. Checks, beyond
// "no crash": the in-memory stream and (for UTF-8 input) the file stream
// yield exactly what the whole-document parse gives, the direct projections
// write the bytes of the document projections, a parsed document has a
// KIVOL rendering (or a refusal where the data has no faithful one), and
// that rendering reads back as the same records. The same bytes also make
// records directly, which the writer must refuse or render faithfully.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/support/file_io.hpp"
#include "kivo/kivol/kivol.hpp"

namespace {

using namespace kivo;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Non-finite floats have no KIVOL rendering and are written as nothing.
Value normalized(const Value& v) {
  if (v.is_float() && !std::isfinite(v.as_float())) return Value();
  if (const Array* a = v.if_array()) {
    Array out;
    for (const Value& x : *a) out.push_back(normalized(x));
    return Value(std::move(out));
  }
  if (const Object* o = v.if_object()) {
    Object out;
    for (const auto& [k, x] : *o) out.insert(std::string_view(k), normalized(x));
    return Value(std::move(out));
  }
  return v;
}

bool is_space_byte(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// A string with white space at an end needs quotes inline and loses that
// space in a multi-line block: with both quote characters, a line break or a
// comment sequence (" #", " //") in it, it has no faithful rendering. Nor
// has an object key that ends in white space.
bool has_unrenderable_string(const Value& v) {
  if (v.is_string()) {
    const std::string& t = v.as_string();
    if (t.empty()) return false;
    const auto edge = [](unsigned char c) { return is_space_byte(static_cast<char>(c)) || c >= 0x80; };
    if (!edge(static_cast<unsigned char>(t.front())) && !edge(static_cast<unsigned char>(t.back()))) {
      return false;
    }
    return (t.find('"') != std::string::npos && t.find('\'') != std::string::npos) ||
           t.find('\n') != std::string::npos || t.find(" #") != std::string::npos ||
           t.find(" //") != std::string::npos;
  }
  if (const Array* a = v.if_array()) {
    for (const Value& x : *a) {
      if (has_unrenderable_string(x)) return true;
    }
  }
  if (const Object* o = v.if_object()) {
    for (const auto& [k, x] : *o) {
      // Keys cannot be quoted: one with white space at an end (a form feed
      // before a type hint, say) loses it when its line is trimmed.
      if (!k.empty() && (is_space_byte(k.back()) || static_cast<unsigned char>(k.back()) >= 0x80)) {
        return true;
      }
      if (has_unrenderable_string(x)) return true;
    }
  }
  return false;
}

std::vector<Diagnostic> all_diagnostics(std::vector<KivolRecord>& records,
                                        const std::vector<Diagnostic>& trailing) {
  std::vector<Diagnostic> out;
  for (auto& r : records) out.insert(out.end(), r.diagnostics.begin(), r.diagnostics.end());
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

void compare_with_document(const std::expected<KivolDocument, KivolError>& doc,
                           const std::optional<KivolError>& open_error,
                           const std::optional<KivolError>& step_error, std::vector<KivolRecord>& records,
                           const std::vector<Diagnostic>& trailing) {
  if (!doc) {
    check(open_error ? *open_error == doc.error() : step_error && *step_error == doc.error());
    return;
  }
  check(!open_error && !step_error);
  check(records.size() == doc->records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    check(records[i].values == doc->records[i] ||
          normalized(records[i].values) == normalized(doc->records[i]));
    check(records[i].line == doc->record_lines[i]);
    check(records[i].field_list == doc->record_field_lists[i]);
    check(records[i].index == i);
  }
  check(all_diagnostics(records, trailing) == doc->diagnostics);
}

// Reads the fuzz bytes as choices; past the end every choice is 0.
struct Choices {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t i = 0;
  unsigned next() { return i < n ? p[i++] : 0u; }
};

// Texts over the characters that the line format, the block text and the
// casts give meaning to, with multi-byte white space now and then.
std::string gen_text(Choices& c, std::size_t max_len) {
  static constexpr std::string_view kChars = " \t\n\r\f;#!\"'-:[](){}|/,.+0123456789aeflnrsutxyz&*~";
  std::string s;
  const std::size_t len = c.next() % (max_len + 1);
  for (std::size_t k = 0; k < len; ++k) {
    const unsigned b = c.next();
    if (b >= 250)
      s += b % 2 ? "\xC2\xA0" : "\xC3\xA9";
    else
      s += kChars[b % kChars.size()];
  }
  return s;
}

Value gen_value(Choices& c, int depth) {
  switch (c.next() % 11) {
    case 0:
      return Value();
    case 1:
      return Value(c.next() % 2 == 1);
    case 2: {
      static constexpr std::int64_t kInts[] = {
          0, 1, -1, 7, 42, -9223372036854775807 - 1, 9223372036854775807};
      const unsigned b = c.next();
      return Value(b < 7 * 32 ? kInts[b % 7] : static_cast<std::int64_t>(b) * 1000003);
    }
    case 3: {
      static constexpr double kFloats[] = {0.5, -0.0, 5.0, 1e300, -2.5e-7, 1e22, 0.1};
      const unsigned b = c.next();
      if (b == 255) return Value(std::nan(""));
      if (b >= 252) return Value(b % 2 ? HUGE_VAL : -HUGE_VAL);
      return Value(kFloats[b % 7]);
    }
    case 4:
      return Value::secret(gen_text(c, 6));
    case 5:
    case 6:
      if (depth < 4) {
        Array a;
        const unsigned len = c.next() % 4;
        for (unsigned k = 0; k < len; ++k) a.push_back(gen_value(c, depth + 1));
        return Value(std::move(a));
      }
      return Value(gen_text(c, 6));
    case 7:
      if (depth < 4) {
        Object o;
        const unsigned len = c.next() % 4;
        for (unsigned k = 0; k < len; ++k) {
          std::string key = c.next() % 2 ? gen_text(c, 5) : "k" + std::to_string(k);
          o.insert(std::string_view(key), gen_value(c, depth + 1));
        }
        return Value(std::move(o));
      }
      return Value(gen_text(c, 6));
    default:
      return Value(gen_text(c, 8));
  }
}

// Equality of a written value and its read-back: a Secret reads back as
// the String of its payload.
bool same_read_back(const Value& written, const Value& read) {
  if (written.is_secret()) return read.is_string() && read.as_string() == written.as_string();
  if (written.tag() != read.tag()) return false;
  if (const Array* a = written.if_array()) {
    const Array& b = read.as_array();
    if (a->size() != b.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!same_read_back((*a)[i], b[i])) return false;
    }
    return true;
  }
  if (const Object* o = written.if_object()) {
    const Object& b = read.as_object();
    if (o->size() != b.size()) return false;
    for (const auto& [k, v] : *o) {
      const Value* other = b.find(k);
      if (!other || !same_read_back(v, *other)) return false;
    }
    return true;
  }
  return written == read;
}

void write_generated(const std::uint8_t* data, std::size_t size) {
  Choices c{data, size};
  std::vector<FieldDecl> fields(c.next() % 4 + 1);
  static constexpr std::string_view kTypes[] = {"int", "bool", "float", "string", "str"};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const unsigned b = c.next();
    fields[i].name = b % 4 == 0 ? gen_text(c, 4) : "f" + std::to_string(i);
    if (b % 8 == 1) fields[i].type_hint = std::string(kTypes[(b / 8) % 5]);
    if (b % 16 == 2) fields[i].block = true;
  }
  std::vector<Value> records(c.next() % 4 + 1);
  for (Value& r : records) {
    Object o;
    for (const FieldDecl& f : fields) {
      if (c.next() % 5 != 0) o.insert(std::string_view(f.name), gen_value(c, 0));
    }
    r = Value(std::move(o));
  }
  auto written = write_lines(fields, records);
  if (!written) {
    check(written.error().kind == KivolErrorKind::Unwritable && written.error().line == 0);
    return;
  }
  auto back = parse_lines_with(*written, false);
  check(back.has_value());
  check(back->records.size() == records.size());
  check(back->field_lists.size() == 1 && back->field_lists[0].fields.size() == fields.size());
  static const Value kNull;
  for (std::size_t i = 0; i < fields.size(); ++i)
    check(back->field_lists[0].fields[i].name == fields[i].name);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Object& want = records[k].as_object();
    const Object* got = back->records[k].if_object();
    check(got != nullptr);
    for (const FieldDecl& f : fields) {
      const Value* v = want.find(f.name);
      const Value* b = got->find(f.name);
      check(b != nullptr && same_read_back(v ? *v : kNull, *b));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool validate = size % 2 == 1;
  const auto doc = parse_lines_with(text, validate);

  // The in-memory stream.
  {
    std::optional<KivolError> open_error, step_error;
    std::vector<KivolRecord> records;
    std::vector<Diagnostic> trailing;
    auto s = KivolStream::open(text, validate);
    if (!s) {
      open_error = s.error();
    } else {
      for (;;) {
        auto r = s->next();
        if (!r) {
          step_error = r.error();
          auto after = s->next();
          check(after && !*after);
          break;
        }
        if (!*r) break;
        records.push_back(std::move(**r));
      }
      trailing = s->trailing_diagnostics();
    }
    compare_with_document(doc, open_error, step_error, records, trailing);
  }

  // The file stream reads the same lines when the text is UTF-8.
  if (is_valid_utf8(text)) {
    static const std::string path = "/tmp/fuzz_kivol_" + std::to_string(::getpid()) + ".kivol";
    check(write_file(path, text).has_value());
    std::optional<KivolError> open_error, step_error;
    std::vector<KivolRecord> records;
    std::vector<Diagnostic> trailing;
    auto s = KivolFileStream::open(path, validate);
    if (!s) {
      check(!s.error().is_io());
      open_error = *s.error().kivol();
    } else {
      for (;;) {
        auto r = s->next();
        if (!r) {
          check(!r.error().is_io());
          step_error = *r.error().kivol();
          break;
        }
        if (!*r) break;
        records.push_back(std::move(**r));
      }
      trailing = s->trailing_diagnostics();
    }
    compare_with_document(doc, open_error, step_error, records, trailing);
  }

  // Projections.
  auto json = kivol_text_to_json(text, validate);
  auto ndjson = kivol_text_to_ndjson(text, !validate);
  check(json.has_value() == doc.has_value() && ndjson.has_value() == doc.has_value());
  if (!doc) {
    check(json.error() == doc.error() && ndjson.error() == doc.error());
    write_generated(data, size);
    return 0;
  }
  check(*json == doc->to_json());
  check(*ndjson == doc->to_ndjson());

  // The writer: a parsed document renders and reads back the same. Its
  // refusals (Unwritable) are allowed only where the data has no faithful
  // rendering: the reader ends a field name only at a space, tab or
  // delimiter, so a name may hold other white space (a form feed, U+00A0);
  // values with a carriage return, or that need quotes but hold both quote
  // characters, are promoted to a block, which fails when that leaves no
  // inline field that can open the line; under a name that cannot be a block
  // key such a value stays inline, where written bare it may read back as a
  // comment, a directive or a quoted part; and a string or key that the
  // block text cannot hold (white space at an end with a line break, both
  // quotes or a comment sequence) would read back as other data.
  auto written = doc->to_kivol();
  if (!written) {
    check(written.error().kind == KivolErrorKind::Unwritable);
    const std::string& m = written.error().message;
    const bool both_quotes =
        text.find('"') != std::string_view::npos && text.find('\'') != std::string_view::npos;
    bool unrenderable = false;
    for (const Value& r : doc->records) unrenderable = unrenderable || has_unrenderable_string(r);
    check(m.find("excludes; it would read back") != std::string::npos ||
          (m.starts_with("every field would have to be promoted") &&
           (text.find('\r') != std::string_view::npos || both_quotes)) ||
          (m.find("needs quotes but holds both quote characters") != std::string::npos && both_quotes) ||
          (m.ends_with("no faithful KIVOL rendering") && unrenderable));
  } else {
    auto again = parse_lines_with(*written, false);
    check(again.has_value());
    check(again->records.size() == doc->records.size());
    for (std::size_t i = 0; i < doc->records.size(); ++i) check(again->records[i] == doc->records[i]);
    // And writing is stable from there on.
    auto rewritten = again->to_kivol();
    check(rewritten.has_value() && *rewritten == *written);
  }

  // Generated values: records built from the same bytes (strings over the
  // characters that matter to the format, numbers including non-finite
  // ones, secrets, nested lists and maps, odd keys) are written, and either
  // refused as Unwritable or read back as the same values.
  write_generated(data, size);
  return 0;
}
