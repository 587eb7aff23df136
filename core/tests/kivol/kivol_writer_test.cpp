// The canonical KIVOL writer: quoting and promotion decisions, field-list
// checks, the KIVO text of block values, and writer -> reader round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <expected>
#include <limits>
#include <string>

#include "kivo/kivol/kivol.hpp"
#include "kivo/json/writer.hpp"

namespace kivo {
namespace {

FieldDecl field(std::string name, std::optional<std::string> hint = std::nullopt, bool block = false) {
  FieldDecl f;
  f.name = std::move(name);
  f.type_hint = std::move(hint);
  f.block = block;
  return f;
}

Value obj(std::initializer_list<Object::Entry> entries) { return Value(Object(entries)); }

// The record line written for one inline field `a` (typed or not) holding
// `text`, and the line after it for a block field: the third line of the
// output and the fourth, or the error.
std::expected<std::pair<std::string, std::string>, KivolError> written_lines(std::vector<FieldDecl> fields,
                                                                             const Value& record) {
  auto r = write_lines(fields, std::vector<Value>{record});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < r->size()) {
    const std::size_t nl = r->find('\n', pos);
    lines.push_back(r->substr(pos, nl - pos));
    pos = nl + 1;
  }
  lines.resize(4);
  return std::pair{lines[2], lines[3]};
}

// An inline text is quoted exactly when it would not read back as the same
// String bare under the field's declared type.
TEST(KivolWriter, InlineQuoting) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
    bool quote;
  };
  const Case cases[] = {
      {"", {}, true},       {" a", {}, true},       {"a\xC2\xA0", {}, true}, {"a;b", {}, true},
      {"#x", {}, true},     {"//x", {}, true},      {"!x", {}, true},        {"\"x", {}, true},
      {"'x", {}, true},     {"42", {}, true},       {"42", "string", false}, {"42", "int", true},
      {"abc", "int", true}, {"abc", {}, false},     {"true", {}, true},      {"null", {}, true},
      {"1.5", {}, true},    {"a'b\"c", {}, false},  {"x'", {}, false},       {"a\tb", {}, false},
      {"-", {}, false},     {"abc", "date", false}, {"7", "date", true},     {"a/b", {}, false},
  };
  for (const auto& c : cases) {
    auto lines = written_lines({field("a", c.type)}, obj({{"a", Value(c.text)}}));
    ASSERT_TRUE(lines) << c.text << ": " << lines.error().message;
    EXPECT_EQ(lines->first != c.text, c.quote)
        << c.text << " / " << c.type.value_or("-") << " -> " << lines->first;
  }
}

// Scalars in a block take their one-line KIVO text; a value without one is
// written as a multi-line text or an empty list, never as a one-line value.
TEST(KivolWriter, ScalarsAndNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {Value(std::int64_t{-5}), "-5"},
      {Value(5.0), "5.0"},
      {Value(true), "true"},
      {Value(""), "\"\""},
      {Value("a b"), "a b"},
      {Value(" a"), "\" a\""},
      {Value("|+"), "\"|+\""},
      {Value("'x'"), "\"'x'\""},
      {Value("42"), "\"42\""},
      {Value("say \"hi\" "), "'say \"hi\" '"},
      {Value("a #b"), {}},
      {Value("a //b"), {}},
      {Value("x\ny"), {}},
      {Value(" \"'"), {}},
      {Value::secret("s"), "s"},
      {Value::empty_array(), {}},
  };
  for (const auto& c : cases) {
    auto lines = written_lines({field("id"), field("a", {}, true)}, obj({{"id", 1}, {"a", c.v}}));
    if (c.text) {
      ASSERT_TRUE(lines) << to_canonical_json(c.v) << ": " << lines.error().message;
      EXPECT_EQ(lines->second, "  a " + *c.text) << to_canonical_json(c.v);
    } else if (lines) {
      EXPECT_TRUE(lines->second == "  a |+" || lines->second == "  a:join")
          << to_canonical_json(c.v) << " -> " << lines->second;
    }
  }
  // A number that is not finite has no KIVOL form: it would read back as null.
  for (const auto& fields :
       {std::vector<FieldDecl>{field("a")}, std::vector<FieldDecl>{field("id"), field("a", {}, true)}}) {
    auto lines = written_lines(fields, obj({{"id", 1}, {"a", inf}}));
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().kind, KivolErrorKind::Unwritable);
  }

  // Inline floats keep a ".0"; the bounds of a field list have none.
  auto floats =
      written_lines({field("a"), field("b"), field("c")}, obj({{"a", 5.0}, {"b", 2.5}, {"c", 1e20}}));
  ASSERT_TRUE(floats) << floats.error().message;
  EXPECT_EQ(floats->first, "5.0; 2.5; 100000000000000000000.0");
  FieldDecl bounded = field("a");
  bounded.constraints.min = 5.0;
  bounded.constraints.max = 0.25;
  auto text = write_lines(std::vector<FieldDecl>{bounded}, {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "!kivol 1\n!fields a[min:5, max:0.25]\n");
}

TEST(KivolWriter, FieldListChecks) {
  struct Case {
    std::vector<FieldDecl> fields;
    std::string message;
  };
  std::vector<FieldDecl> many(4097, field("x"));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
  const Case cases[] = {
      {{},
       "a field list must declare at least one field (\xC2\xA7"
       "5.3.4); an empty one reads "
       "back as a malformed field list"},
      {many,
       "field list declares 4097 fields, over the 4096 limit (\xC2\xA7"
       "13)"},
      {{field("a"), field("")},
       "field name is empty (\xC2\xA7"
       "5.1.1)"},
      {{field(std::string(256, 'n'))},
       "field name `" + std::string(48, 'n') +
           "\xE2\x80\xA6` is 256 bytes, over the 255 byte limit "
           "(\xC2\xA7"
           "13)"},
      {{field("a b")},
       "field name `a b` contains ` `, which \xC2\xA7"
       "5.1.1 excludes; it would "
       "read back as a different schema"},
      {{field("a\tb")},
       "field name `a\tb` contains `\\t`, which \xC2\xA7"
       "5.1.1 excludes; it "
       "would read back as a different schema"},
      {{field("x\xC2\x85")},
       "field name `x\xC2\x85` contains `\\u{85}`, which \xC2\xA7"
       "5.1.1 "
       "excludes; it would read back as a different schema"},
      {{field("a;")},
       "field name `a;` contains `;`, which \xC2\xA7"
       "5.1.1 excludes; it would "
       "read back as a different schema"},
      {{field("a"), field("a")},
       "field name `a` is declared twice (\xC2\xA7"
       "5.1.4)"},
      {{field("a", {}, true)},
       "every field would have to be promoted to a block, which leaves the "
       "field list at arity 0 (\xC2\xA7"
       "5.3.4); the value has no KIVOL "
       "rendering"},
  };
  for (const auto& c : cases) {
    auto r = write_lines(c.fields, {});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, KivolErrorKind::Unwritable);
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Field declarations from their parts, and the field list made from the
// records when none is declared.
TEST(KivolWriter, DeclaredAndSynthesizedFields) {
  auto typed = declare_field("n", false, "int");
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, field("n", "int"));
  auto block = declare_field("b", true, std::nullopt);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, field("b", {}, true));
  auto both = declare_field("c", true, "int");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            (KivolError{KivolErrorKind::BlockWithType, 0, "field `c` combines `block` with a type"}));

  // Every key in the order first seen; a record without a key writes null.
  const std::vector<Value> records = {obj({{"b", 1}, {"a", 2}}), obj({{"c", 3}, {"a", 4}})};
  auto r = write_lines(records);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "!kivol 1\n!fields b; a; c\n1; 2; \n; 4; 3\n");
  // Values without an inline form are promoted as for declared fields.
  auto promoted = write_lines(std::vector<Value>{obj({{"id", 1}, {"t", Value(Array{"x"})}})});
  ASSERT_TRUE(promoted) << promoted.error().message;
  EXPECT_EQ(*promoted, "!kivol 1\n!fields id; t[block]\n1\n  t\n    - x\n");
  // No records, no keys: an empty field list, which is refused.
  auto none = write_lines(std::vector<Value>{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KivolErrorKind::Unwritable);
}

// Record keys that no field declares: refused with the record's index and
// the keys (the first 8 named) after the field list's own checks, or left out.
TEST(KivolWriter, KeysNoFieldDeclares) {
  const std::vector<FieldDecl> ab = {field("a"), field("b")};
  Object wide;
  for (int i = 0; i < 10; ++i) wide.insert("k" + std::to_string(i), Value(std::int64_t{i}));
  wide.insert("a", Value(std::int64_t{1}));
  struct Case {
    std::vector<FieldDecl> fields;
    std::vector<Value> records;
    std::string refused;  // empty: written alike either way
    std::string ignored;  // the text with ExtraKeys::Ignore
  };
  const std::string head = "!kivol 1\n!fields a; b\n";
  const Case cases[] = {
      {ab,
       {obj({{"a", Value(1)}, {"b", Value(2)}}), obj({{"x", Value(1)}, {"b", Value(3)}, {"y z", Value(4)}})},
       "record 1 has 2 key(s) that no field declares: `x`, `y z`",
       head + "1; 2\n; 3\n"},
      {ab, {obj({{"b", Value(1)}, {"a", Value(2)}}), Value(std::int64_t{5})}, "", head + "2; 1\n;\n"},
      {ab,
       {Value(wide)},
       "record 0 has 10 key(s) that no field declares: `k0`, `k1`, `k2`, `k3`, `k4`, `k5`, `k6`, `k7` and 2 "
       "more",
       head + "1; \n"},
      {{},
       {obj({{"x", Value(1)}})},
       "a field list must declare at least one field (\xC2\xA7"
       "5.3.4); an empty one reads back as a malformed field list",
       ""},
  };
  for (const auto& c : cases) {
    auto refused = write_lines(c.fields, c.records, ExtraKeys::Refuse);
    auto ignored = write_lines(c.fields, c.records, ExtraKeys::Ignore);
    EXPECT_EQ(write_lines(c.fields, c.records), ignored) << c.refused;  // the default
    if (c.refused.empty()) {
      ASSERT_TRUE(refused) << refused.error().display();
      EXPECT_EQ(*refused, *ignored);
    } else {
      ASSERT_FALSE(refused) << *refused;
      EXPECT_EQ(refused.error().kind, KivolErrorKind::Unwritable);
      EXPECT_EQ(refused.error().line, 0u);
      EXPECT_EQ(refused.error().message, c.refused);
    }
    if (c.ignored.empty()) {
      EXPECT_FALSE(ignored);
    } else {
      ASSERT_TRUE(ignored) << ignored.error().display();
      EXPECT_EQ(*ignored, c.ignored);
    }
  }
}

TEST(KivolWriter, LayoutAndPromotion) {
  struct Case {
    std::vector<FieldDecl> fields;
    std::vector<Value> records;
    std::string text;  // empty: the arity-0 error
  };
  FieldDecl typed = field("n", "int");
  typed.constraints.min = 5.0;
  typed.constraints.required = true;
  typed.constraints.enum_values = std::vector<std::string>{"5", "6"};
  FieldDecl hinted_block = field("b", "string");
  const Case cases[] = {
      {{field("id"), field("name")},
       {obj({{"id", 1}, {"name", "Ann"}})},
       "!kivol 1\n!fields id; name\n1; Ann\n"},
      {{field("a"), field("b", "string")},
       {obj({{"a", "42"}, {"b", "42"}})},
       "!kivol 1\n!fields a; b(string)\n\"42\"; 42\n"},
      {{field("a"), field("b")},
       {obj({{"a", nullptr}}), Value(std::int64_t{3}), obj({{"b", 1.0}})},
       "!kivol 1\n!fields a; b\n;\n;\n; 1.0\n"},
      {{field("id"), field("s")},
       {obj({{"id", 1}, {"s", "it's \"x\"; y"}})},
       "!kivol 1\n!fields id; s[block]\n1\n  s it's \"x\"; y\n"},
      {{field("id"), field("s")},
       {obj({{"id", 1}, {"s", "one\n  two"}})},
       "!kivol 1\n!fields id; s[block]\n1\n  s |+\n    one\n      two\n"},
      {{typed, hinted_block, field("c")},
       {obj({{"n", 5}, {"b", Value(Array{1, "x"})}, {"c", "'q\""}})},
       "!kivol 1\n!fields n(int)[required, min:5, enum:5|6]; b[block]; c[block]\n5\n  b\n    - 1\n"
       "    - x\n  c 'q\"\n"},
      {{field("t")}, {obj({{"t", Value(Array{})}}), obj({{"t", Value(Array{1})}})}, ""},
      // A name KIVO text cannot hold as a block key keeps a string inline.
      {{field("/a"), field("b")},
       {obj({{"/a", "'a' \"b\"'"}, {"b", 1}})},
       "!kivol 1\n!fields /a; b\n'a' \"b\"'; 1\n"},
  };
  for (const auto& c : cases) {
    auto r = write_lines(c.fields, c.records);
    if (c.text.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.substr(0, 42), "every field would have to be promoted to a");
      continue;
    }
    ASSERT_TRUE(r) << c.text << r.error().message;
    EXPECT_EQ(*r, c.text);
  }
}

// A text that needs quotes but holds both quote characters can be neither
// quoted nor kept as a block under a name that is no block key: it is
// written bare only where that reads back as the same text, else the writer
// refuses instead of writing other data.
TEST(KivolWriter, BothQuotesUnderUnkeyableName) {
  struct Case {
    std::vector<FieldDecl> fields;
    std::vector<Value> records;
    std::string text;  // empty: Unwritable
  };
  const Case cases[] = {
      // Opening the line, '#' and '!' would make a comment or a directive.
      {{field("!x")}, {obj({{"!x", "#a'\""}})}, ""},
      {{field("!x"), field("n")}, {obj({{"!x", "!a'\""}, {"n", 1}})}, ""},
      // After a ';' they are plain data.
      {{field("n"), field("!x")}, {obj({{"n", 1}, {"!x", "#a'\""}})}, "!kivol 1\n!fields n; !x\n1; #a'\"\n"},
      // A closing quote at the end would read as a quoted part.
      {{field("n"), field("!x")}, {obj({{"n", 1}, {"!x", "\"a'\""}})}, ""},
      {{field("n"), field("!x")},
       {obj({{"n", 1}, {"!x", "'a' \"b\"'"}})},
       "!kivol 1\n!fields n; !x\n1; 'a' \"b\"'\n"},
      // A typed field whose cast would not give the text back.
      {{field("n"), field("!x", "int")}, {obj({{"n", 1}, {"!x", "'1\""}})}, ""},
      // All fields promoted: the one made inline again must be writable at
      // the start of the line, so the second candidate is taken.
      {{field("p"), field("q")},
       {obj({{"p", "#p'\""}, {"q", "'q' \"r\"'"}})},
       "!kivol 1\n!fields p[block]; q\n'q' \"r\"'\n  p #p'\"\n"},
  };
  for (const auto& c : cases) {
    auto r = write_lines(c.fields, c.records);
    if (c.text.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().kind, KivolErrorKind::Unwritable);
      EXPECT_NE(r.error().message.find("needs quotes but holds both quote characters"), std::string::npos)
          << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.text);
    auto back = parse_lines_with(*r, false);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->records.size(), 1u);
    EXPECT_EQ(back->records[0], c.records[0]) << *r;
  }

  // A parsed document: promoting `a` leaves `!b` to open the line, where its
  // text would read back as a comment.
  auto doc = parse_lines_with("!kivol 1\n!fields a; !b\n'x' \"y\"'; #z'\"\n", false);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->records[0], obj({{"a", "'x' \"y\"'"}, {"!b", "#z'\""}}));
  auto written = doc->to_kivol();
  ASSERT_FALSE(written) << *written;
  EXPECT_EQ(written.error().kind, KivolErrorKind::Unwritable);
}

// The KIVO text of block values: list items with a head key on the item
// line, nested objects in key order, multi-line strings and empty lists.
TEST(KivolWriter, BlockEntries) {
  Object nested{{"z", 1}, {"a", Value(Object{{"deep", Value("x\ny")}})}};
  const Value v(Array{Value(Object{{"k", "v"}}), Value(Object{{"e", Value::empty_object()}}),
                      Value(Object{{"b", 2}, {"a", Value(Array{true})}}),
                      Value(Object{{"only", Value(Array{1})}}), Value(nested)});
  const std::vector<FieldDecl> fields = {field("id"), field("items"), field("none")};
  const Value record = obj({{"id", 1}, {"items", v}, {"none", Value(Array{})}});
  auto r = write_lines(fields, std::vector<Value>{record});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r,
            "!kivol 1\n!fields id; items[block]; none[block]\n1\n"
            "  items\n"
            "    - k v\n      k v\n"
            "    - e\n      -\n"
            "    - b 2\n      a\n        - true\n"
            "    - only\n      only\n        - 1\n"
            "    - z 1\n      a\n        deep |+\n          x\n          y\n"
            "  none:join\n");

  // A list inside a list and a string item without a one-line form have no
  // KIVO text: written as a bare "-", which reading skips, so the writer's
  // read-back check refuses them instead of losing the items.
  for (const Value& item : {Value(Array{}), Value("a #b")}) {
    auto bad = write_lines(fields, std::vector<Value>{obj({{"id", 1}, {"items", Value(Array{1, item})}})});
    ASSERT_FALSE(bad) << *bad;
    EXPECT_EQ(bad.error().kind, KivolErrorKind::Unwritable);
    EXPECT_NE(bad.error().message.find("read back as a different value"), std::string::npos)
        << bad.error().message;
  }
}

// Values written by write_lines read back equal.
TEST(KivolWriter, RoundTrips) {
  std::vector<FieldDecl> fields = {field("id", "int"), field("name"), field("score", "float"), field("flag"),
                                   field("tags"),      field("note"), field("s", "string")};
  const std::vector<Value> records = {
      obj({{"id", 1},
           {"name", "Ann"},
           {"score", 2.5},
           {"flag", true},
           {"s", "007"},
           {"tags", Value(Array{"a", 2, Value(Object{{"k", 1}, {"j", "x y"}}),
                                Value(Object{{"j", 3}, {"v", Value::empty_object()}}),
                                Value(Object{{"_value", "###"}, {"j", Value::empty_object()}}),
                                Value(Object{{"solo", "v"}}), Value(Object{{"e", Value::empty_object()}})})},
           {"note", "line one\nline two"}}),
      obj({{"id", nullptr},
           {"name", "42"},
           {"score", 1e-7},
           {"flag", "true"},
           {"s", " x "},
           {"tags", Value(Object{{"inner", Value(Object{{"x", -1}, {"y", Value(Array{})}})}})},
           {"note", "it's \"q\""}}),
      obj({{"id", -3}, {"name", "#hash"}, {"score", -0.0}, {"flag", "a'b\"c"}, {"s", "'"}}),
      obj({{"name", ";"}, {"flag", "!bang"}, {"note", "|"}}),
      obj({{"id", 9}, {"name", "\"quoted\""}, {"flag", "x'"}, {"note", "'single'"}}),
  };
  auto text = write_lines(fields, records);
  ASSERT_TRUE(text) << text.error().message;
  auto doc = parse_lines_with(*text, false);
  ASSERT_TRUE(doc) << *text << doc.error().display();
  ASSERT_EQ(doc->records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Object expected = records[i].as_object();
    for (const auto& f : fields) expected.get_or_insert(f.name, Value());
    EXPECT_EQ(doc->records[i], Value(expected))
        << *text << "\nrecord " << i << ": " << to_canonical_json(doc->records[i]);
  }
  EXPECT_TRUE(doc->diagnostics.empty()) << doc->diagnostics[0].message;
}

// Values the rules above would write as other data: each is refused as
// Unwritable instead, naming the record and field, and never read back as
// something else (or as more records than were written).
TEST(KivolWriter, RefusesWhatWouldReadBackDifferently) {
  struct Case {
    const char* name;
    std::vector<FieldDecl> fields;
    Value record;
    const char* message_start;
  };
  const char* kField = "record 0, field `a`: the value would read back as a different value";
  const std::vector<FieldDecl> id_a = {field("id"), field("a")};
  const Case cases[] = {
      {"list item with a comment sequence", id_a, obj({{"id", 1}, {"a", Value(Array{"a # b"})}}), kField},
      {"list inside a list", id_a, obj({{"id", 1}, {"a", Value(Array{Value(Array{1})})}}), kField},
      {"empty map in a list", id_a, obj({{"id", 1}, {"a", Value(Array{Value::empty_object()})}}), kField},
      {"multi-line list item", id_a, obj({{"id", 1}, {"a", Value(Array{"a\nb"})}}), kField},
      {"key that reads as a list item", id_a, obj({{"id", 1}, {"a", obj({{"-", 1}})}}), kField},
      {"key with a space", id_a, obj({{"id", 1}, {"a", obj({{"k k", 1}})}}), kField},
      {"blank line in a block string", id_a, obj({{"id", 1}, {"a", "a\n\nb"}}), kField},
      {"leading space in a block string", id_a, obj({{"id", 1}, {"a", " a\nb"}}), kField},
      {"carriage return and line feed", id_a, obj({{"id", 1}, {"a", "x\r\ny"}}), kField},
      {"NaN", id_a, obj({{"id", 1}, {"a", std::nan("")}}), kField},
      {"infinity", id_a, obj({{"id", 1}, {"a", -HUGE_VAL}}), kField},
      {"float in an int field", {field("id"), field("a", "int")}, obj({{"id", 1}, {"a", 5.0}}), kField},
      {"int in a bool field", {field("id"), field("a", "bool")}, obj({{"id", 1}, {"a", 1}}), kField},
      {"record injection through a block key",
       {field("id"), field("note")},
       obj({{"id", 1}, {"note", obj({{"x\n99; forged", "y"}})}}),
       "record 0, field `note`: the value would read back as a different value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_lines(c.fields, std::vector<Value>{c.record});
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().kind, KivolErrorKind::Unwritable);
    EXPECT_EQ(r.error().line, 0u);
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("; the data has no faithful KIVOL rendering"));
  }

  // A later record is named by its index; a secret reads back as its
  // payload, which is faithful.
  auto later = write_lines(id_a, std::vector<Value>{obj({{"id", 1}, {"a", Value::secret("pw")}}),
                                                    obj({{"id", 2}, {"a", Value(Array{"a\nb"})}})});
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().message.starts_with("record 1, field `a`")) << later.error().message;
  auto secret = write_lines(id_a, std::vector<Value>{obj({{"id", 1}, {"a", Value::secret("pw")}})});
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(*secret, "!kivol 1\n!fields id; a\n1; pw\n");
}

// A parsed document is written group by group and reads back as itself.
TEST(KivolWriter, DocumentRoundTrip) {
  const std::string text =
      "!kivol 1\n!fields a(int)[min:1, pattern:^x]; b[block]\n1\n  b\n    - x\n2\n"
      "!fields c; d[type:bool, enum:true|false]\n'x;y'; true\n;\n!fields a\n!fields e\n5\n";
  auto doc = parse_lines_with(text, false);
  ASSERT_TRUE(doc);
  auto written = doc->to_kivol();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written,
            "!kivol 1\n!fields a(int)[min:1, pattern:^x]; b[block]\n1\n  b\n    - x\n2\n"
            "!fields c; d[type:bool, enum:true|false]\n\"x;y\"; true\n;\n!fields e\n5\n");
  auto again = parse_lines_with(*written, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records, doc->records);
  EXPECT_EQ(again->record_field_lists, (std::vector<std::size_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(again->field_lists[0].fields, doc->field_lists[0].fields);

  // An attribute whose brackets do not match cannot be written back inside
  // the declaration's brackets; matched ones can.
  auto odd = parse_lines_with("!kivol 1\n!fields x[junk[a, pattern:^x]d]; y[pattern:[a-z]+]\n1; b\n", false);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->field_lists[0].fields[0].constraints.pattern, "^x]d");
  EXPECT_EQ(*odd->to_kivol(), "!kivol 1\n!fields x; y[pattern:[a-z]+]\n1; b\n");

  KivolDocument empty;
  EXPECT_EQ(*empty.to_kivol(), "!kivol 1\n");
  auto only_fields = parse_lines_with("!kivol 1\n!fields a; b\n!fields c\n", false);
  EXPECT_EQ(*only_fields->to_kivol(), "!kivol 1\n!fields a; b\n");
}

// An item line's key may start with "!", which a key line below it may not
// (such lines are skipped when read). The writer puts that key on the item
// line even when another key sorts before it.
TEST(KivolWriter, ItemKeyThatCannotOpenAKeyLine) {
  const std::string text =
      "!kivol 1\n!fields n; b[block]\n1\n  b\n    - !\n      \x01k 2\n    - !bang v\n      \x01k x\n"
      "      z 3\n";
  auto doc = parse_lines_with(text, false);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->records.size(), 1u);
  const Value want = Value(Array{obj({{"!", Value::empty_object()}, {"\x01k", 2}}),
                                 obj({{"!bang", "v"}, {"\x01k", "x"}, {"z", 3}})});
  ASSERT_EQ(*doc->records[0].as_object().find("b"), want) << to_canonical_json(doc->records[0]);
  auto written = doc->to_kivol();
  ASSERT_TRUE(written);
  auto again = parse_lines_with(*written, false);
  ASSERT_TRUE(again) << *written;
  EXPECT_EQ(again->records, doc->records) << *written;
}

}  // namespace
}  // namespace kivo
