// The KIVOL line layer and record builder through the whole-document parse
// and the in-memory stream: hard errors with kind, line and message, inline
// splitting and casting, blocks, diagnostics and the validating mode.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include "kivo/kivol/kivol.hpp"
#include "kivo/json/writer.hpp"

namespace kivo {
namespace {

// Parses with parse_lines_with. On failure it records a non-fatal failure that shows the text and
// the error's display, then returns an empty KivolDocument, so later checks on records or
// diagnostics fail instead of touching a missing value.
KivolDocument parse_ok(std::string_view text, bool validate = false) {
  auto doc = parse_lines_with(text, validate);
  EXPECT_TRUE(doc.has_value()) << text << "\n" << (doc ? "" : doc.error().display());
  return doc ? std::move(*doc) : KivolDocument{};
}

// Uses the non-validating parse and renders every record as one JSON array, so two texts can be
// compared by output alone.
std::string json_of(std::string_view text) { return parse_ok(text).to_json(); }

// Quoted input in messages is cut to 48 bytes at a character boundary.
TEST(KivolModel, ElideAndDisplay) {
  // Puts the given line right after the prologue, where a line starting with an unknown `!` word
  // is an UnknownDirective error. It then takes the quoted text from the message: the message
  // opens with a backtick at byte 0, so the text runs from byte 1 up to "` is neither". On an
  // unexpected success it returns an empty string, so the comparison fails visibly.
  const auto quoted = [](const std::string& line) {
    auto doc = parse_lines_with("!kivol 1\n" + line + "\n", false);
    EXPECT_FALSE(doc);
    if (doc) return std::string();
    EXPECT_EQ(doc.error().kind, KivolErrorKind::UnknownDirective);
    const std::string& m = doc.error().message;
    return m.substr(1, m.find("` is neither") - 1);
  };
  // Exactly 48 bytes, one `!` and 47 `a`, is kept whole. Adding a 49th byte cuts back to 48 bytes
  // followed by the three-byte marker.
  const std::string s48 = "!" + std::string(47, 'a');
  EXPECT_EQ(quoted(s48), s48);
  EXPECT_EQ(quoted(s48 + "b"), s48 + "\xE2\x80\xA6");
  // Byte 48 inside a two-byte character: cut before it.
  const std::string mb = "!" + std::string(46, 'a') + "\xC3\xA9" + "zz";
  // One `!` and 46 `a` make 47 bytes, so the two-byte character sits at bytes 48 and 49. Cutting
  // at 48 would split it, so the quote stops at 47 bytes before the marker.
  EXPECT_EQ(quoted(mb), "!" + std::string(46, 'a') + "\xE2\x80\xA6");
  // display() formats as "KIVOL <kind> at line <line>: <message>", with the kind's name spelled
  // out.
  const KivolError e{KivolErrorKind::LimitExceeded, 7, "too many"};
  EXPECT_EQ(e.display(), "KIVOL LimitExceeded at line 7: too many");
  EXPECT_EQ(diagnostic_kind_name(DiagnosticKind::RecordTruncated), "RecordTruncated");
}

// One text that must fail to parse, with the exact kind, the 1-based line and the full message it
// must fail with.
struct ErrorCase {
  std::string text;
  KivolErrorKind kind;
  std::size_t line;
  std::string message;
};

TEST(KivolLineLayer, HardErrors) {
  const std::string F = "!kivol 1\n";
  const ErrorCase cases[] = {
      {"", KivolErrorKind::MissingPrologue, 1, "document has no `!kivol <version>` prologue"},
      {"# a\n\n", KivolErrorKind::MissingPrologue, 2, "document has no `!kivol <version>` prologue"},
      {"!kivol 2", KivolErrorKind::UnsupportedVersion, 1,
       "KIVOL version `2` is not supported (this build implements 1)"},
      {"\n!kivol 007", KivolErrorKind::UnsupportedVersion, 2,
       "KIVOL version `007` is not supported (this build implements 1)"},
      {"!kivol 99999999999", KivolErrorKind::UnsupportedVersion, 1,
       "KIVOL version `99999999999` is not supported (this build implements 1)"},
      {"!kivol +1", KivolErrorKind::MissingPrologue, 1,
       "prologue version must be a decimal integer, found `+1`"},
      {"!kivol 1.0", KivolErrorKind::MissingPrologue, 1,
       "prologue version must be a decimal integer, found `1.0`"},
      {"!kivol 1 x", KivolErrorKind::MissingPrologue, 1,
       "prologue version must be a decimal integer, found `1 x`"},
      {"!kivol1", KivolErrorKind::MissingPrologue, 1, "expected `!kivol <version>`, found `!kivol1`"},
      {"!kivol   ", KivolErrorKind::MissingPrologue, 1, "expected `!kivol <version>`, found `!kivol`"},
      {"a; b", KivolErrorKind::MissingPrologue, 1, "expected `!kivol <version>`, found `a; b`"},
      {F + "1; 2", KivolErrorKind::NoFieldList, 2, "record line with no `!fields` in effect"},
      {F + "!fieldsx a", KivolErrorKind::UnknownDirective, 2,
       "`!fieldsx a` is neither a prologue nor a field list; a record starting with `!` must quote it"},
      {F + "!fields", KivolErrorKind::MalformedFieldList, 2, "`!fields` declares no fields"},
      {F + "!fields a; b;", KivolErrorKind::MalformedFieldList, 2, "empty field declaration"},
      {F + "!fields (int)", KivolErrorKind::MalformedFieldList, 2, "field declaration `(int)` has no name"},
      {F + "!fields a(int", KivolErrorKind::MalformedFieldList, 2,
       "unterminated `(` in field declaration `a(int`"},
      {F + "!fields a[min:1, [x]", KivolErrorKind::MalformedFieldList, 2,
       "unterminated `[` in field declaration `a[min:1, [x]`"},
      {F + "!fields a (int)", KivolErrorKind::MalformedFieldList, 2,
       "trailing `(int)` in field declaration `a (int)`"},
      {F + "!fields a(int) [block]", KivolErrorKind::MalformedFieldList, 2,
       "trailing `[block]` in field declaration `a(int) [block]`"},
      {F + "!fields a:env", KivolErrorKind::MarkerChain, 2,
       "marker chain `:env` is not allowed in a field declaration"},
      {F + "!fields a(random)", KivolErrorKind::NonDeterministicHint, 2,
       "non-deterministic type hint `random` on field `a`"},
      {F + "!fields a(int)[type:random:int]", KivolErrorKind::NonDeterministicHint, 2,
       "non-deterministic type hint `random:int` on field `a`"},
      {F + "!fields a(int)[block]", KivolErrorKind::BlockWithType, 2,
       "field `a` combines `block` with a type"},
      {F + "!fields a[type:int, block]", KivolErrorKind::BlockWithType, 2,
       "field `a` combines `block` with a type"},
      {F + "!fields a; b; a", KivolErrorKind::DuplicateField, 2, "duplicate field name `a`"},
      {F + "!fields tags[block]", KivolErrorKind::ZeroArity, 2,
       "field list has arity 0 \xE2\x80\x94 every field is declared [block]; at least one inline "
       "field is required"},
      {F + "!fields " + std::string(256, 'n'), KivolErrorKind::LimitExceeded, 2,
       "field name is 256 bytes, limit is 255"},
      {F + "!fields a\n1\n!kivol 9", KivolErrorKind::UnsupportedVersion, 4,
       "KIVOL version `9` is not supported (this build implements 1)"},
      {F + "!fields a\n1\n!kivol", KivolErrorKind::MissingPrologue, 4,
       "expected `!kivol <version>`, found `!kivol`"},
  };
  // Each case must fail. ASSERT_FALSE stops the loop before r.error() is read on a success.
  for (const auto& c : cases) {
    auto r = parse_lines_with(c.text, false);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(KivolLineLayer, FieldCountLimits) {
  // Builds exactly 4096 declarations, f0 through f4095, the most one list accepts. One more name
  // makes the whole list a LimitExceeded error.
  std::string decl = "!fields f0";
  for (int i = 1; i < 4096; ++i) decl += "; f" + std::to_string(i);
  EXPECT_EQ(parse_ok("!kivol 1\n" + decl).field_lists.at(0).fields.size(), 4096u);
  auto r = parse_lines_with("!kivol 1\n" + decl + "; extra", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KivolErrorKind::LimitExceeded);
  EXPECT_EQ(r.error().message, "more than 4096 fields in one field list");
}

TEST(KivolLineLayer, PrologueSearchAndLineNumbers) {
  // The prologue search skips a byte order mark, blank lines, `#` and `//` comments, and a `###`
  // block comment whose hidden line would otherwise be an error. An indented "!kivol 01" still
  // counts as version 1. A repeated "!kivol 1" mid-document is accepted, and the CR of a CRLF
  // ending is dropped from the last record.
  const std::string text =
      "\xEF\xBB\xBF\n# comment\n// also\n###\nanything !x\n###\n  !kivol 01\n"
      "!fields a(int)\n\n7\n!kivol 1\n8\r\n";
  const KivolDocument doc = parse_ok(text);
  EXPECT_EQ(doc.version, 1u);
  EXPECT_EQ(doc.to_json(), R"([{"a":7},{"a":8}])");
  EXPECT_EQ(doc.record_lines, (std::vector<std::size_t>{10, 12}));
  EXPECT_EQ(doc.field_lists.at(0).line, 8u);

  // A bare prologue with no line feed and nothing after it is a valid, empty document.
  const KivolDocument empty = parse_ok("!kivol 1");
  EXPECT_TRUE(empty.records.empty());
  EXPECT_TRUE(empty.field_lists.empty());
}

TEST(KivolLineLayer, FieldDeclarations) {
  // Spaces inside `( )` and `[ ]` are trimmed, and `n()` declares an empty hint.
  const KivolDocument doc = parse_ok(
      "!kivol 1\n!fields id( int )[required, min:1]; name[type:string, enum:a|b]; tags[ block ]; "
      "n()\n");
  const FieldList& l = doc.field_lists.at(0);
  // Arity counts only inline fields: four declarations, one of them `[block]`, give 3.
  EXPECT_EQ(l.arity, 3u);
  ASSERT_EQ(l.fields.size(), 4u);
  EXPECT_EQ(l.fields[0].type_hint, "int");
  EXPECT_TRUE(l.fields[0].constraints.required);
  EXPECT_EQ(l.fields[0].constraints.min, 1.0);
  // declared_type() takes the type from the `type:` constraint when no parenthesised hint is
  // given.
  EXPECT_EQ(l.fields[1].declared_type(), "string");
  EXPECT_EQ(l.fields[1].constraints.enum_values, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(l.fields[2].block);
  EXPECT_EQ(l.fields[3].type_hint, "");
}

// A declared type the reader has no cast for (in parentheses or as a
// `type:` constraint) reads untyped and is reported once per declaration, at
// the `!fields` line, under the index of the next record.
TEST(KivolLineLayer, UnknownFieldTypes) {
  const std::string untyped = "; its values are read untyped";
  struct Case {
    std::string decl;
    std::vector<std::string> messages;
  };
  // Near misses get a suggestion, and an unrelated name like `date` gets none. A type given both
  // ways is reported once per unknown spelling, in declaration order. Two known but differing
  // types raise nothing. A 60-byte name is quoted as 48 bytes and the marker.
  const Case cases[] = {
      {"s(flaot)", {"unknown type `flaot` on field `s`" + untyped + " (did you mean `float`?)"}},
      {"s[type:itn, min:1]", {"unknown type `itn` on field `s`" + untyped + " (did you mean `int`?)"}},
      {"s(Bool)", {"unknown type `Bool` on field `s`" + untyped + " (did you mean `bool`?)"}},
      {"s(date)", {"unknown type `date` on field `s`" + untyped}},
      {"s(int)[type:strng]", {"unknown type `strng` on field `s`" + untyped + " (did you mean `string`?)"}},
      {"s(x)[type:y]",
       {"unknown type `x` on field `s`" + untyped, "unknown type `y` on field `s`" + untyped}},
      {"s(" + std::string(60, 'q') + ")",
       {"unknown type `" + std::string(48, 'q') + "\xE2\x80\xA6` on field `s`" + untyped}},
      {"s()", {}},
      {"s( float )", {}},
      {"s[type:string]", {}},
      {"s(int)[type:float]", {}},
  };
  for (const auto& c : cases) {
    const KivolDocument doc = parse_ok("!kivol 1\n# note\n!fields " + c.decl + "; b\n1; 2\n");
    ASSERT_EQ(doc.records.size(), 1u) << c.decl;
    std::vector<std::string> messages;
    for (const auto& d : doc.diagnostics) {
      EXPECT_EQ(d.kind, DiagnosticKind::UnknownFieldType) << c.decl;
      EXPECT_EQ(d.line, 3u) << c.decl;
      EXPECT_EQ(d.record_index, 0u) << c.decl;
      messages.push_back(d.message);
    }
    EXPECT_EQ(messages, c.messages) << c.decl;
  }
  // Untyped means as if no type were declared.
  EXPECT_EQ(json_of("!kivol 1\n!fields a(flaot); b\n007; 'x'\n"),
            json_of("!kivol 1\n!fields a; b\n007; 'x'\n"));

  // A later list reports under the record after it, or as a trailing
  // diagnostic; a list that fails reports nothing, only its error.
  const KivolDocument doc = parse_ok("!kivol 1\n!fields a(flaot)\n1\n2\n!fields b(nmber)\n");
  ASSERT_EQ(doc.diagnostics.size(), 2u);
  EXPECT_EQ(doc.diagnostics[0].record_index, 0u);
  EXPECT_EQ(doc.diagnostics[1].record_index, 2u);
  EXPECT_EQ(doc.diagnostics[1].line, 5u);
  // The duplicate name fails the whole list. The unknown `flaot` type declared in it is then not
  // reported, as the empty trailing diagnostics show.
  auto failed = KivolStream::open("!kivol 1\n!fields a(flaot); a\n1\n", false);
  ASSERT_TRUE(failed);
  auto step = failed->next();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind, KivolErrorKind::DuplicateField);
  EXPECT_TRUE(failed->trailing_diagnostics().empty());
  EXPECT_EQ(diagnostic_kind_name(DiagnosticKind::UnknownFieldType), "UnknownFieldType");
}

TEST(KivolLineLayer, CommentsDirectivesAndOrphans) {
  // Comments exist only as whole lines; an indented ### outside a block
  // comment is an orphan, not a toggle.
  const KivolDocument doc =
      parse_ok("!kivol 1\n!fields a; b\n  early\n1 # x; 2\n###\n9\n###\n2; 3\n// d\n  late\n");
  // Keys come out in alphabetical order. The untyped cast turns `2` and `3` into numbers but keeps
  // `1 # x` as a string.
  EXPECT_EQ(doc.to_json(), R"([{"a":"1 # x","b":2},{"a":2,"b":3}])");
  ASSERT_EQ(doc.diagnostics.size(), 2u);
  EXPECT_EQ(doc.diagnostics[0].kind, DiagnosticKind::OrphanBlockLine);
  EXPECT_EQ(doc.diagnostics[0].record_index, 0u);
  EXPECT_EQ(doc.diagnostics[0].line, 3u);
  EXPECT_EQ(doc.diagnostics[0].message, "indented line `early` has no open record; discarded");
  EXPECT_EQ(doc.diagnostics[1].record_index, 2u);
  EXPECT_EQ(doc.diagnostics[1].line, 10u);

  // The same orphan inside the stream belongs to the first record.
  auto s = KivolStream::open("!kivol 1\n!fields a\n  early\n1\n", false);
  ASSERT_TRUE(s);
  auto r = s->next();
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->diagnostics.size(), 1u);
  EXPECT_EQ((*r)->diagnostics[0].kind, DiagnosticKind::OrphanBlockLine);
}

// One record line read under "id(int); name; tags[block]", its canonical JSON, and the messages it
// must produce in order.
struct InlineCase {
  std::string line;
  std::string json;
  std::vector<std::string> messages;
};

TEST(KivolRecordBuilder, InlinePartsAndCasts) {
  const std::string head = "!kivol 1\n!fields id(int); name; tags[block]\n";
  // Notes on the cases: `;` gives two empty parts, each read as null with no arity message, and
  // `;;` gives three parts. Quotes protect `;` only when a part is quoted whole. A quoted part
  // with text around it is kept verbatim as a string. The int range runs from -9223372036854775808
  // to one less than 9223372036854775808. The untyped `name` reads `2.50` as 2.5 and `true` as a
  // boolean.
  const InlineCase cases[] = {
      {"1; Ann", R"({"id":1,"name":"Ann","tags":null})", {}},
      {"x; Ann", R"({"id":null,"name":"Ann","tags":null})", {"field `id`: `x` is not a valid int"}},
      {"1",
       R"({"id":1,"name":null,"tags":null})",
       {"record has 1 inline part(s), field list declares 2; 1 trailing field(s) set to null"}},
      {"1; Ann; extra",
       R"({"id":1,"name":"Ann","tags":null})",
       {"record has 3 inline part(s), field list declares 2; 1 discarded"}},
      {";", R"({"id":null,"name":null,"tags":null})", {}},
      {";;",
       R"({"id":null,"name":null,"tags":null})",
       {"record has 3 inline part(s), field list declares 2; 1 discarded"}},
      {"1;", R"({"id":1,"name":null,"tags":null})", {}},
      {"'7'; 'a;b'", R"({"id":"7","name":"a;b","tags":null})", {}},
      {"\"x\" y; 'a' 'b'",
       R"({"id":null,"name":"'a' 'b'","tags":null})",
       {"field `id`: `\"x\" y` is not a valid int"}},
      {"+5; '7' x", R"({"id":5,"name":"'7' x","tags":null})", {}},
      {"-9223372036854775808; 2.50", R"({"id":-9223372036854775808,"name":2.5,"tags":null})", {}},
      {"9223372036854775808; true",
       R"({"id":null,"name":true,"tags":null})",
       {"field `id`: `9223372036854775808` is not a valid int"}},
      {"1; \"\"", R"({"id":1,"name":"","tags":null})", {}},
      {"1; \"ab\"x", R"({"id":1,"name":"\"ab\"x","tags":null})", {}},
      {"1;   \"q\"  ", R"({"id":1,"name":"q","tags":null})", {}},
  };
  // Each line becomes exactly one record, and the block field `tags` stays null because no block
  // follows.
  for (const auto& c : cases) {
    const KivolDocument doc = parse_ok(head + c.line);
    ASSERT_EQ(doc.records.size(), 1u) << c.line;
    EXPECT_EQ(to_canonical_json(doc.records[0]), c.json) << c.line;
    std::vector<std::string> messages;
    for (const auto& d : doc.diagnostics) messages.push_back(d.message);
    EXPECT_EQ(messages, c.messages) << c.line;
  }
}

// An inline part read under a declared type: strict for int, bool, float and
// string (a failure is a CastFailed diagnostic and null), the untyped cast
// for any other type, which its field list reports as UnknownFieldType; a
// part quoted at both ends that is not closed as a quoted part is a String
// of the whole text.
TEST(KivolRecordBuilder, TypedCasts) {
  struct Case {
    std::string text, type, json;
  };
  // An empty expected JSON means the value must be null with a CastFailed diagnostic. The float
  // cast rejects `inf`, `nan` and an overflowing `1e999`. The bool cast is case-sensitive. `date`
  // has no cast, so `12` reads as the untyped number.
  const Case cases[] = {
      {"007", "string", "\"007\""},
      {"1e3", "float", "1000.0"},
      {".5", "float", "0.5"},
      {"inf", "float", ""},
      {"nan", "float", ""},
      {"1e999", "float", ""},
      {"True", "bool", ""},
      {"false", "bool", "false"},
      {"-", "int", ""},
      {"12", "date", "12"},
      {"'x' 'y'", "date", "\"'x' 'y'\""},
      {"'x' 'y'", "string", "\"'x' 'y'\""},
      {"'a' 'b'", "", "\"'a' 'b'\""},
      {"\"5\" x\"", "", "\"\\\"5\\\" x\\\"\""},
      {"5", "", "5"},
  };
  for (const auto& c : cases) {
    // An empty type declares a bare `a`, so the part takes the untyped cast with no type
    // diagnostic.
    const std::string decl = c.type.empty() ? "a" : "a(" + c.type + ")";
    const KivolDocument doc = parse_ok("!kivol 1\n!fields " + decl + "; b\n" + c.text + "; 1\n");
    ASSERT_EQ(doc.records.size(), 1u) << c.text;
    const Value* v = doc.records[0].as_object().find("a");
    ASSERT_NE(v, nullptr);
    // A null is mapped to the empty string so it lines up with the cases that expect a cast
    // failure.
    EXPECT_EQ(v->is_null() ? "" : to_canonical_json(*v), c.json) << c.text << " as " << c.type;
    std::vector<DiagnosticKind> kinds;
    for (const auto& d : doc.diagnostics) kinds.push_back(d.kind);
    std::vector<DiagnosticKind> expected;
    // The field list's UnknownFieldType comes before the record's CastFailed, since the list is
    // read first.
    if (c.type == "date") expected.push_back(DiagnosticKind::UnknownFieldType);
    if (c.json.empty()) expected.push_back(DiagnosticKind::CastFailed);
    EXPECT_EQ(kinds, expected) << c.text << " as " << c.type;
  }
}

TEST(KivolRecordBuilder, BlocksAndKeyLines) {
  const std::string text =
      "!kivol 1\n!fields id(int); name; tags[block]; meta[block]\n"
      "1; Ann\n"
      "  tags\n"
      "    - a\n"
      "\n"
      "    - 2\n"
      "  name Bob\n"
      "  zz 1\n"
      "  meta\n"
      "    name inner\n"
      "\n\n"
      "2; Cy\n";
  const KivolDocument doc = parse_ok(text);
  EXPECT_EQ(doc.to_json(), R"([{"id":1,"meta":{"name":"inner"},"name":"Ann","tags":["a",2]},)"
                           R"({"id":2,"meta":null,"name":"Cy","tags":null}])");
  // Only the two key faults are reported. The stray `name` line leaves Ann as the inline value.
  ASSERT_EQ(doc.diagnostics.size(), 2u);
  EXPECT_EQ(doc.diagnostics[0].kind, DiagnosticKind::BlockFieldNotDeclared);
  EXPECT_EQ(doc.diagnostics[0].line, 8u);
  EXPECT_EQ(doc.diagnostics[0].message,
            "block key `name` matches a field that is not declared [block]; inline value kept");
  EXPECT_EQ(doc.diagnostics[1].kind, DiagnosticKind::UnknownBlockKey);
  EXPECT_EQ(doc.diagnostics[1].line, 9u);
  EXPECT_EQ(doc.record_lines, (std::vector<std::size_t>{3, 14}));

  // A block key's line is where it first appears at the top level of the
  // block text (the least indented lines so far); a key found only on a
  // more indented line (`b`, which the parser still places at the top
  // after the shallower ` d`) is reported at the record line.
  const KivolDocument keys = parse_ok("!kivol 1\n!fields id\n1\n  a 1\n    b 2\n\n  - x\n  c\r\n  a 3\n d\n");
  std::vector<std::pair<std::string, std::size_t>> seen;
  for (const auto& d : keys.diagnostics) {
    EXPECT_EQ(d.kind, DiagnosticKind::UnknownBlockKey);
    // Takes the text from byte 11 of the message up to the next backtick, which is the key name.
    seen.emplace_back(d.message.substr(11, d.message.find('`', 11) - 11), d.line);
  }
  using Seen = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(seen, (Seen{{"a", 4}, {"b", 3}, {"c", 8}, {"d", 10}}));
}

TEST(KivolRecordBuilder, RecordSizeLimit) {
  // The inline line alone is 10 bytes under MAX_KIVOL_RECORD_BYTES, so only 10 bytes of block text
  // can fit beside it.
  const std::string line(MAX_KIVOL_RECORD_BYTES - 10, 'x');
  const std::string text = "!kivol 1\n!fields a; b[block]\n" + line + "\n  b " + std::string(100, 'y') + "\n";
  const KivolDocument doc = parse_ok(text);
  ASSERT_EQ(doc.records.size(), 1u);
  ASSERT_GE(doc.diagnostics.size(), 1u);
  EXPECT_EQ(doc.diagnostics[0].kind, DiagnosticKind::RecordTruncated);
  // The reported size counts line bytes without their line feeds: line.size() plus 4 for "  b "
  // plus 100 for the `y` run.
  EXPECT_EQ(doc.diagnostics[0].message, "record is " + std::to_string(line.size() + 104) +
                                            " bytes, truncated to the 16777216 byte limit");
  // Ten bytes of block were kept: "  b yyyyyy", which reads as the string.
  EXPECT_EQ(doc.records[0].as_object().find("b")->as_string(), "yyyyyy");
}

TEST(KivolValidation, Violations) {
  // In validating mode `min`/`max` on these strings check the length, `enum` lists alternatives
  // split by `|`, and `b` is a required block field.
  const std::string head =
      "!kivol 1\n!fields id[required, type:int]; s[min:2, max:3]; e[enum:5|x]; "
      "p[pattern:^a+$]; f[type:float]; b[block, required]\n";
  struct Case {
    std::string record;
    std::vector<std::string> messages;
  };
  // In the passing case `5.0` satisfies the enum 5|x. In the second case `x` under `type:float`
  // fails as a cast, not as a constraint, so it adds no message here. A quoted `'1'` or `'x'`
  // stays a string and fails its declared type. Messages follow field order.
  const Case cases[] = {
      {"1; ab; 5.0; aa; 2\n  b 1", {}},
      {"''; abcd; y; ba; x",
       {"`id` is required", "`s` value 4 exceeds max 3", "`e` must be one of [5|x]",
        "`p` does not match pattern /^a+$/", "`b` is required"}},
      {"'1'; a; 5; a; 'x'\n  b 1",
       {"`id` expected type `int`", "`s` value 1 is below min 2", "`f` expected type `float`"}},
  };
  for (const auto& c : cases) {
    const KivolDocument doc = parse_ok(head + c.record, true);
    std::vector<std::string> messages;
    for (const auto& d : doc.diagnostics) {
      // Only ConstraintViolation messages are collected, because cast failures and key diagnostics
      // share the list.
      if (d.kind == DiagnosticKind::ConstraintViolation) messages.push_back(d.message);
    }
    EXPECT_EQ(messages, c.messages) << c.record;
    // Without the validating mode none of these are reported.
    for (const auto& d : parse_ok(head + c.record).diagnostics) {
      EXPECT_NE(d.kind, DiagnosticKind::ConstraintViolation);
    }
  }
  // A violation on a block field points at the field's key line.
  const KivolDocument doc = parse_ok("!kivol 1\n!fields a; t[block, min:5]\n1\n  x 1\n  t 2\n", true);
  ASSERT_FALSE(doc.diagnostics.empty());
  EXPECT_EQ(doc.diagnostics.back().message, "`t` value 2 is below min 5");
  EXPECT_EQ(doc.diagnostics.back().line, 5u);
  // Without a block, a block field's violation points at the record line.
  const KivolDocument bare = parse_ok("!kivol 1\n!fields a; t[block, required]\n1\n", true);
  ASSERT_EQ(bare.diagnostics.size(), 1u);
  EXPECT_EQ(bare.diagnostics[0].message, "`t` is required");
  EXPECT_EQ(bare.diagnostics[0].line, 3u);
}

TEST(KivolValidation, PatternsCompileWithinAnAllowance) {
  // A hundred distinct patterns of about 134,000 program instructions each
  // compiled for 15 s; the allowance stops after a few, and the rest are
  // recorded, not silently dropped.
  std::string text = "!kivol 1\n!fields ";
  // Each field gets a distinct pattern, differing only in the trailing number, so no compiled
  // program can be reused across fields.
  for (int i = 0; i < 100; ++i) {
    text += (i ? "; f" : "f") + std::to_string(i) + "[pattern:(\\pL|\\pN){100}" + std::to_string(i) + "]";
  }
  text += "\n";
  // One record of 100 `v` parts. No pattern can match a lone `v`, so every pattern that gets
  // compiled yields exactly one violation, and the violation count equals the compiled count.
  for (int i = 0; i < 100; ++i) text += i ? "; v" : "v";
  text += "\n";
  const KivolDocument doc = parse_ok(text, true);
  std::size_t violations = 0;
  for (const auto& d : doc.diagnostics) violations += d.kind == DiagnosticKind::ConstraintViolation;
  EXPECT_GE(violations, 3u);
  EXPECT_LE(violations, 5u);
  ASSERT_EQ(doc.skipped_patterns.size(), 100 - violations);
  EXPECT_EQ(doc.skipped_patterns[0].line, 2u);
  EXPECT_EQ(doc.skipped_patterns[0].key, "f" + std::to_string(violations));
  EXPECT_EQ(doc.skipped_patterns[0].reason, PatternSkip::OverBudget);

  // Patterns that cannot be applied check nothing, as before, and are
  // recorded under their field and its field list's line.
  const KivolDocument bad = parse_ok(
      "!kivol 1\n!fields a[pattern:(]; b[pattern:^x$]\nq; x\nr; y\n"
      "!fields a[pattern:a{1001}]\nz\n",
      true);
  ASSERT_EQ(bad.diagnostics.size(), 1u);
  EXPECT_EQ(bad.diagnostics[0].message, "`b` does not match pattern /^x$/");
  EXPECT_EQ(bad.skipped_patterns, (std::vector<SkippedPattern>{{"a", 2, "(", PatternSkip::Invalid},
                                                               {"a", 5, "a{1001}", PatternSkip::Invalid}}));
  // Without validation patterns are never compiled, so nothing is recorded as skipped.
  EXPECT_TRUE(parse_ok("!kivol 1\n!fields a[pattern:(]\nq\n").skipped_patterns.empty());  // not validating
}

TEST(KivolReaders, StreamMatchesParseAndEndsAfterError) {
  // The indented line after `1; 2` is block text of that record. `x` fails the int cast. The `#`
  // comment comes before `  trailing`, which then belongs to no record and reports under index 3,
  // the record count.
  const std::string text =
      "!kivol 1\n!fields a; b\n1; 2\n  orphan? no, block\n!fields c(int)\nx\n3\n#\n  trailing\n";
  const KivolDocument doc = parse_ok(text);
  auto s = KivolStream::open(text, false);
  ASSERT_TRUE(s);
  std::vector<Value> records;
  for (;;) {
    auto r = s->next();
    ASSERT_TRUE(r);
    if (!*r) break;
    // Trailing diagnostics stay empty until the stream has ended.
    EXPECT_TRUE(s->trailing_diagnostics().empty());
    // Each yielded record's line and field-list index match the document's parallel vectors at the
    // same position.
    EXPECT_EQ((*r)->line, doc.record_lines[records.size()]);
    EXPECT_EQ((*r)->field_list, doc.record_field_lists[records.size()]);
    records.push_back((*r)->values);
  }
  EXPECT_EQ(records, doc.records);
  ASSERT_EQ(s->trailing_diagnostics().size(), 1u);
  EXPECT_EQ(s->trailing_diagnostics()[0].record_index, 3u);
  EXPECT_EQ(doc.diagnostics.back().record_index, 3u);
  EXPECT_EQ(s->field_lists().size(), 2u);

  auto bad = KivolStream::open("!kivol 1\n1; 2\n!fields a\n3\n", false);
  ASSERT_TRUE(bad);
  auto first = bad->next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, KivolErrorKind::NoFieldList);
  EXPECT_EQ(first.error().line, 2u);
  auto after = bad->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());

  // The prologue is read by open() itself, so a text without one fails there and never yields a
  // stream.
  auto none = KivolStream::open("# only a comment\n", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KivolErrorKind::MissingPrologue);

  // The document names the field list of each record.
  for (std::size_t k = 0; k < doc.records.size(); ++k) {
    // field_list_for(k) points into field_lists at record_field_lists[k].
    ASSERT_NE(doc.field_list_for(k), nullptr);
    EXPECT_EQ(doc.field_list_for(k), &doc.field_lists[doc.record_field_lists[k]]);
  }
  // Past the last record it returns nullptr.
  EXPECT_EQ(doc.field_list_for(doc.records.size()), nullptr);
}

// A stream keeps the diagnostics of the records it has yielded, in the
// order of the whole-document parse, and the trailing ones once it has
// ended; it keeps the first MAX_KIVOL_STREAM_DIAGNOSTICS and counts the rest.
TEST(KivolReaders, StreamKeepsTheDiagnosticsItYields) {
  const std::string text =
      "!kivol 1\n!fields a(int); b(flaot)\n  early\nx; 1\n2; 3\n3\n!fields c(bool)\nyes\n  late\n";
  const KivolDocument doc = parse_ok(text);
  ASSERT_EQ(doc.diagnostics.size(), 6u);
  auto s = KivolStream::open(text, false);
  ASSERT_TRUE(s);
  // No diagnostics are kept before the first next().
  EXPECT_TRUE(s->diagnostics().empty());
  std::size_t yielded = 0;
  for (;;) {
    auto r = s->next();
    ASSERT_TRUE(r);
    if (!*r) break;
    yielded += (*r)->diagnostics.size();
    // After each yield the kept list grows by exactly that record's diagnostics and stays a prefix
    // of the document's list.
    ASSERT_EQ(s->diagnostics().size(), yielded);
    EXPECT_TRUE(std::equal(s->diagnostics().begin(), s->diagnostics().end(), doc.diagnostics.begin()));
  }
  EXPECT_EQ(s->diagnostics(), doc.diagnostics);
  ASSERT_TRUE(s->next());  // a step past the end adds nothing
  EXPECT_EQ(s->diagnostics(), doc.diagnostics);
  EXPECT_EQ(s->diagnostic_count(), doc.diagnostics.size());

  std::string many = "!kivol 1\n!fields a(int)\n";
  // Each `x` fails the int cast, giving one diagnostic per record, MAX_KIVOL_STREAM_DIAGNOSTICS +
  // 5 in all.
  for (std::size_t i = 0; i < MAX_KIVOL_STREAM_DIAGNOSTICS + 5; ++i) many += "x\n";
  auto big = KivolStream::open(many, false);
  ASSERT_TRUE(big);
  while (true) {
    auto r = big->next();
    ASSERT_TRUE(r);
    if (!*r) break;
  }
  ASSERT_EQ(big->diagnostics().size(), MAX_KIVOL_STREAM_DIAGNOSTICS);
  // The kept ones are the first in order, so the last kept belongs to record
  // MAX_KIVOL_STREAM_DIAGNOSTICS - 1. diagnostic_count() still counts the five dropped.
  EXPECT_EQ(big->diagnostics().back().record_index, MAX_KIVOL_STREAM_DIAGNOSTICS - 1);
  EXPECT_EQ(big->diagnostic_count(), MAX_KIVOL_STREAM_DIAGNOSTICS + 5);
}

TEST(KivolReaders, HostileBytesDoNotBreakReading) {
  // NUL bytes, lone carriage returns and invalid UTF-8 are data.
  static const char raw[] = "!kivol 1\n!fields a; b\n\x01\x00x; \xFF\xFE\r\ry\r\n";
  // sizeof minus the terminator keeps the embedded NUL, which a plain string literal conversion
  // would stop at. The two appended non-ASCII lines yield no further record.
  const std::string text = std::string(raw, sizeof raw - 1) +
                           "\xE2\x80\x83"
                           "indent\n\xC2\xA0\n";
  const KivolDocument doc = parse_ok(text);
  ASSERT_EQ(doc.records.size(), 1u);
  // The NUL stays inside the value, so the string is 3 bytes long.
  EXPECT_EQ(doc.records[0].as_object().find("a")->as_string(), std::string("\x01\x00x", 3));
  // Lone carriage returns stay in the value; only the CR of the final CRLF is dropped.
  EXPECT_EQ(doc.records[0].as_object().find("b")->as_string(), "\xFF\xFE\r\ry");
}

TEST(KivolProjections, DirectPathMatchesDocument) {
  // Covers a quoted part ending in a backslash, an overflowing float, empty parts, a cast failure,
  // a block with a nested key, a record of bare `;`, and a later list with control bytes in a
  // quoted part.
  const std::string text =
      "!kivol 1\n!fields z; id(int); f(float); a[block]; q(string); t[type:bool]\n"
      "x; 1; 2; '3'; true\n"
      "\"a\\\"; x; 1e400; ; nope\n"
      "1; 2\n  a\n    k 1\n"
      ";\n"
      "!fields b\n\"\\u0001\x7f\"\n";
  const KivolDocument doc = parse_ok(text);
  auto json = kivol_text_to_json(text, false);
  // The NDJSON run validates while the document does not. Validation only adds diagnostics, so the
  // records and output must still match.
  auto nd = kivol_text_to_ndjson(text, true);
  ASSERT_TRUE(json && nd);
  EXPECT_EQ(*json, doc.to_json());
  EXPECT_EQ(*nd, doc.to_ndjson());
  EXPECT_EQ(nd->back(), '\n');

  // With no records the array is `[]` and the NDJSON text is empty.
  EXPECT_EQ(*kivol_text_to_json("!kivol 1\n!fields a\n", false), "[]");
  EXPECT_EQ(*kivol_text_to_ndjson("!kivol 1\n!fields a\n", false), "");
  // An error after a good record fails the whole projection, with no partial output.
  auto err = kivol_text_to_ndjson("!kivol 1\n!fields a\n1\n!bad\n", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, KivolErrorKind::UnknownDirective);
}

// A wide field list over bare ";" lines unfolds a few kilobytes into
// gigabytes of records or JSON; the in-memory readers stop at the cell and
// decoded-byte limits with LimitExceeded, while streams hold one record.
TEST(KivolReaders, UnfoldingIsBounded) {
  // Builds `fields` names, each padded with `n` up to `name_bytes`, followed by `records` lines of
  // a bare `;`, each of which unfolds to one null per inline field.
  const auto wide = [](std::size_t fields, std::size_t name_bytes, std::size_t records) {
    std::string t = "!kivol 1\n!fields ";
    for (std::size_t i = 0; i < fields; ++i) {
      if (i) t += "; ";
      std::string name = "f" + std::to_string(i);
      name.resize(std::max(name.size(), name_bytes), 'n');
      t += name;
    }
    t += '\n';
    for (std::size_t i = 0; i < records; ++i) t += ";\n";
    return t;
  };
  const struct {
    const char* name;
    std::string text;
    const char* message_start;
    std::size_t line;
  } cases[] = {
      // 47.6 KB: 4,096 fields, 10,011 records of ";" (41M cells, 3.2 GB).
      {"cells", wide(4096, 0, 10011),
       "more than 1048576 cells (records \xC3\x97 fields) in an in-memory parse of ", 259},
      // 255-byte names over 64 fields: 16 KB of keys per 2-byte record.
      {"decoded bytes", wide(64, 255, 8000), "more than 67108864 decoded bytes in an in-memory parse of ",
       4114},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = [&](const KivolError& e) {
      EXPECT_EQ(e.kind, KivolErrorKind::LimitExceeded);
      EXPECT_EQ(e.line, c.line);
      EXPECT_TRUE(e.message.starts_with(c.message_start)) << e.message;
    };
    // All three in-memory readers must stop with the same kind, line and message start.
    auto doc = parse_lines_with(c.text, false);
    ASSERT_FALSE(doc);
    check(doc.error());
    auto json = kivol_text_to_json(c.text, false);
    ASSERT_FALSE(json);
    check(json.error());
    auto nd = kivol_text_to_ndjson(c.text, true);
    ASSERT_FALSE(nd);
    check(nd.error());
    // The stream yields every record.
    auto s = KivolStream::open(c.text, false);
    ASSERT_TRUE(s);
    std::size_t n = 0;
    for (auto r = s->next(); r && *r; r = s->next()) ++n;
    // Every line after the two header lines is a record, so the stream yields one record per
    // remaining line feed, limit or not.
    EXPECT_EQ(n, std::count(c.text.begin(), c.text.end(), '\n') - 2);
  }

  // Ordinary large documents stay well inside: a million three-field records,
  // and a small text just under the fixed allowance.
  std::string big = "!kivol 1\n!fields id(int); name; ok\n";
  // About three million cells. The allowance scales with the text's size, so this text of many
  // megabytes stays under it.
  for (int i = 0; i < 1000000; ++i) big += std::to_string(i) + "; n" + std::to_string(i % 97) + "; true\n";
  auto doc = parse_lines_with(big, false);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->records.size(), 1000000u);
  auto nd = kivol_text_to_ndjson(big, false);
  ASSERT_TRUE(nd);
  EXPECT_EQ(std::count(nd->begin(), nd->end(), '\n'), 1000000);
  // Exactly 1048576 cells parse, and one more `;` record is one record too many.
  const std::string under = wide(4096, 0, 256);  // 256 * 4096 = 1048576 cells
  EXPECT_TRUE(parse_lines_with(under, false));
  EXPECT_FALSE(parse_lines_with(under + ";\n", false));

  // Past the fixed allowance the limit is 4 cells per byte of text: 400 KB
  // of ";" lines under 64 fields (32 cells per byte) stop early, under 7
  // fields (3.5 cells per byte, 1.4M cells) they parse.
  const std::string sparse = wide(64, 0, 200000);
  // The sparse text is just over 400 KB, so four cells per byte is well above MIN_KIVOL_CELL_LIMIT
  // and the scaled limit governs.
  const std::size_t limit = 4 * sparse.size();
  ASSERT_GT(limit, MIN_KIVOL_CELL_LIMIT);
  auto over = parse_lines_with(sparse, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, KivolErrorKind::LimitExceeded);
  // limit / 64 whole records fit under 64 fields; the next one exceeds it. Adding 1 for that
  // record and 2 for the header lines gives limit / 64 + 3.
  EXPECT_EQ(over.error().line, limit / 64 + 3);
  EXPECT_TRUE(over.error().message.starts_with("more than " + std::to_string(limit) + " cells"))
      << over.error().message;
  // Seven fields over 200000 records make 1.4M cells, below the roughly 1.6M allowed for this
  // text, so every record is kept.
  auto seven = parse_lines_with(wide(7, 0, 200000), false);
  ASSERT_TRUE(seven) << seven.error().display();
  EXPECT_EQ(seven->records.size(), 200000u);
}

}  // namespace
}  // namespace kivo
