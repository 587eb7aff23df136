// KIVOL readers, projections and writer on arbitrary bytes. Checks, beyond
// "no crash": the in-memory stream and (for UTF-8 input) the file stream
// yield exactly what the whole-document parse gives, the direct projections
// write the bytes of the document projections, a parsed document has a
// KIVOL rendering, and that rendering reads back as the same records.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/file_io.hpp"
#include "kivo/kivol.hpp"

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
                           const std::optional<KivolError>& step_error,
                           std::vector<KivolRecord>& records,
                           const std::vector<Diagnostic>& trailing) {
  if (!doc) {
    check(open_error ? *open_error == doc.error() : step_error && *step_error == doc.error());
    return;
  }
  check(!open_error && !step_error);
  check(records.size() == doc->records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    check(records[i].values == doc->records[i] || normalized(records[i].values) == normalized(doc->records[i]));
    check(records[i].line == doc->record_lines[i]);
    check(records[i].field_list == doc->record_field_lists[i]);
    check(records[i].index == i);
  }
  check(all_diagnostics(records, trailing) == doc->diagnostics);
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
    auto s = KivolStream::open(std::string(text), validate);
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
    return 0;
  }
  check(*json == doc->to_json());
  check(*ndjson == doc->to_ndjson());

  // The writer: a parsed document renders, and reads back the same. Its
  // refusals (Unwritable) are allowed only where the data has no faithful
  // rendering: the reader ends a field name only at a space, tab or
  // delimiter, so a name may hold other white space (a form feed, U+00A0);
  // values with a carriage return, or that need quotes but hold both quote
  // characters, are promoted to a block, which fails when that leaves no
  // inline field that can open the line; and under a name that cannot be a
  // block key such a value stays inline, where written bare it may read back
  // as a comment, a directive or a quoted part.
  auto written = doc->to_kivol();
  if (!written) {
    check(written.error().kind == KivolErrorKind::Unwritable);
    const std::string& m = written.error().message;
    const bool both_quotes =
        text.find('"') != std::string_view::npos && text.find('\'') != std::string_view::npos;
    check(m.find("excludes; it would read back") != std::string::npos ||
          (m.starts_with("every field would have to be promoted") &&
           (text.find('\r') != std::string_view::npos || both_quotes)) ||
          (m.find("needs quotes but holds both quote characters") != std::string::npos && both_quotes));
    return 0;
  }
  auto again = parse_lines_with(*written, false);
  check(again.has_value());
  check(again->records.size() == doc->records.size());
  bool faithful = true;
  for (std::size_t i = 0; i < doc->records.size(); ++i) {
    if (has_unrenderable_string(doc->records[i])) {
      faithful = false;
      continue;
    }
    check(normalized(again->records[i]) == normalized(doc->records[i]));
  }
  // And writing is stable from there on.
  auto rewritten = again->to_kivol();
  check(rewritten.has_value());
  check(!faithful || *rewritten == *written);
  return 0;
}
