// Checking and strict reads: the input limits every entry point asks first,
// the error values of a resolved document as findings, the placing of the
// resolution's findings with a key table, and the failures strict reads
// give. The parser's own findings and key table are tested with the parser;
// here the tables are built by hand.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "../../src/api/findings_placement.hpp"
#include "kivo/api/check.hpp"
#include "kivo/api/input_limits.hpp"
#include "kivo/api/strict.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;

namespace {

// Empty when the text is within the limits, else the refusal's message.
std::string limit_message(std::string_view text) {
  auto fits = check_input_limits(text);
  return fits ? std::string() : fits.error().message;
}

Finding unplaced(std::string path, LinePart part, std::uint32_t index = 0) {
  // Position fields are left at their defaults, so place_findings has to fill them from the key
  // table.
  Finding f;
  f.code = "unknown-marker";
  f.message = "unknown marker 'evn' (did you mean 'env'?)";
  f.path = std::move(path);
  f.part = part;
  f.part_index = index;
  return f;
}

}  // namespace

// A text of exactly MAX_INPUT_BYTES passes, and a leading byte order mark's three bytes are not
// counted. One byte more is refused, with the full byte count in the message.
TEST(InputLimits, BytesPastTheLimitAfterAByteOrderMarkAreRefused) {
  const std::string exact(MAX_INPUT_BYTES, 'a');
  EXPECT_EQ(limit_message(exact), "");
  EXPECT_EQ(limit_message("\xEF\xBB\xBF" + exact), "");
  EXPECT_EQ(limit_message(exact + "a"),
            "document is 16777217 bytes, more than the 16777216 bytes a document may have");
}

// Two million lines of "a\n" pass, since a final newline ends the last line without starting
// another. An added "b", or a further newline that ends an empty line, makes 2000001.
TEST(InputLimits, LinesPastTheLimitAreRefusedAndAFinalNewlineStartsNoLine) {
  std::string lines;
  for (std::size_t i = 0; i < MAX_INPUT_LINES; ++i) lines += "a\n";
  EXPECT_EQ(limit_message(lines), "");
  EXPECT_EQ(limit_message(lines + "b"),
            "document has 2000001 lines, more than the 2000000 lines a document may have");
  EXPECT_EQ(limit_message(lines + "\n"),
            "document has 2000001 lines, more than the 2000000 lines a document may have");
}

TEST(CheckText, ATextPastTheLimitGivesOneErrorAndIsNotParsed) {
  const Findings found = check_text(std::string(MAX_INPUT_BYTES + 5, '#'), CheckSettings{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "input-too-large");
  EXPECT_EQ(found[0].severity, Severity::Error);
  EXPECT_EQ(found[0].line, 0u);
  EXPECT_EQ(found[0].message, "document is 16777221 bytes, more than the 16777216 bytes a document may have");
}

// A value counts as an error value when it starts with an ERR code and a colon. The path runs
// through objects but skips list positions, so the item's key is items.v and the bare list item is
// items. The colonless text and the plain value add nothing.
TEST(ErrorValues, EveryErrorValueIsFoundWithItsPathAndListItemsAddNothing) {
  Object db;
  db.insert("port", Value("CONSTRAINT_ERR: 'port' must be at most 65535"));
  db.insert("name", Value("main"));
  Object item;
  item.insert("v", Value("CALC_ERR: unexpected character: 's'"));
  Array items;
  items.push_back(Value(std::move(item)));
  items.push_back(Value("TYPE_ERR: expected int"));
  items.push_back(Value("CALC_ERR without its colon is text"));
  Object root;
  root.insert("db", Value(std::move(db)));
  root.insert("items", Value(std::move(items)));
  root.insert("top", Value("INCLUDE_ERR: 'x.kivo' not found"));

  Findings found;
  api::collect_error_values(Value(std::move(root)), found);
  ASSERT_EQ(found.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {{"db.port", "constraint-error"},
                                                          {"items.v", "calc-error"},
                                                          {"items", "type-error"},
                                                          {"top", "include-error"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(found[i].path, expected[i].first);
    EXPECT_EQ(found[i].code, expected[i].second);
    EXPECT_EQ(found[i].severity, Severity::Error);
    EXPECT_EQ(found[i].line, 0u);
  }
  // The message is the value's full text, code included.
  EXPECT_EQ(found[0].message, "CONSTRAINT_ERR: 'port' must be at most 65535");
}

TEST(PlaceFindings, EachPartGetsItsSpanAndAPathNotInTheTableStaysUnplaced) {
  //                            1234567890123456789012345678
  const std::string text = "!active\n  !include x.kivo \ndb\n  port(int)[min:1]:evn:x P\n";
  ParseReport report;
  KeyLineSpans port;
  port.line = 4;
  port.key = {3, 7};
  port.type_hint = {8, 11};
  port.constraints = {13, 18};
  port.markers = {{20, 23}, {24, 25}};
  port.value = {26, 27};
  report.keys.emplace("db.port", port);
  KeyLineSpans db;
  db.line = 3;
  db.key = {1, 3};
  report.keys.emplace("db", db);
  report.include_lines = {2};

  // Marker index 1 takes the second marker span, while a hint the key lacks or a marker index past
  // the markers falls back to the key span. Line runs from key start to value end, Include 0 takes
  // the first include line, and db.host has no entry.
  Findings found = {unplaced("db.port", LinePart::Marker, 1),   unplaced("db.port", LinePart::TypeHint),
                    unplaced("db.port", LinePart::Constraints), unplaced("db.port", LinePart::Value),
                    unplaced("db", LinePart::TypeHint),        // the key has no hint: its key
                    unplaced("db.port", LinePart::Marker, 7),  // past the markers: the key
                    unplaced("db.port", LinePart::Line),        unplaced("", LinePart::Include, 0),
                    unplaced("db.host", LinePart::Key)};
  // A finding that already has a line is left as it is.
  Finding placed = unplaced("db.port", LinePart::Key);
  placed.line = 9;
  placed.column = 2;
  found.push_back(placed);
  api::place_findings(found, report, text);

  // Columns start at 1 and ends are exclusive. The include span 3 to 18 covers "!include x.kivo"
  // without its trailing space, and the placed finding keeps end column 0.
  const std::uint32_t expected[][3] = {{4, 24, 25}, {4, 8, 11}, {4, 13, 18}, {4, 26, 27}, {3, 1, 3},
                                       {4, 3, 7},   {4, 3, 27}, {2, 3, 18},  {0, 0, 0},   {9, 2, 0}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].line, expected[i][0]);
    EXPECT_EQ(found[i].column, expected[i][1]);
    EXPECT_EQ(found[i].end_column, expected[i][2]);
  }
  // A finding left unplaced gets its key appended to the message, while a placed one keeps its
  // message.
  EXPECT_EQ(found[8].message, "unknown marker 'evn' (did you mean 'env'?) (key 'db.host')");
  EXPECT_EQ(found[0].message, "unknown marker 'evn' (did you mean 'env'?)");
}

TEST(PlaceFindings, WholeLinesAreCountedInCharactersAfterAByteOrderMark) {
  // The text starts with a byte order mark and uses CRLF line ends. Each two-byte é counts as one
  // column.
  const std::string text = "\xEF\xBB\xBF!active\r\n\t\xC3\xA9t\xC3\xA9 x\r\n";
  ParseReport report;
  report.keys.emplace("\xC3\xA9t\xC3\xA9", KeyLineSpans{2, {2, 5}, {}, {}, {}, {6, 7}});
  Findings found = {unplaced("\xC3\xA9t\xC3\xA9", LinePart::Line)};
  api::place_findings(found, report, text);
  // The whole-line span runs from the key's start column 2 to the value's end column 7.
  EXPECT_EQ(found[0].line, 2u);
  EXPECT_EQ(found[0].column, 2u);
  EXPECT_EQ(found[0].end_column, 7u);
  // line_text drops the byte order mark and the carriage return, and a line past the end gives an
  // empty text.
  EXPECT_EQ(api::line_text(text, 1), "!active");
  EXPECT_EQ(api::line_text(text, 2), "\t\xC3\xA9t\xC3\xA9 x");
  EXPECT_EQ(api::line_text(text, 4), "");
}

TEST(PlaceFindings, SortingIsByLineThenColumnAndStable) {
  Findings found(4);
  found[0].line = 3, found[0].column = 1, found[0].code = "a";
  found[1].line = 1, found[1].column = 5, found[1].code = "b";
  found[2].line = 1, found[2].column = 5, found[2].code = "c";
  found[3].line = 0, found[3].code = "d";
  sort_by_position(found);
  std::string order;
  for (const Finding& f : found) order += f.code;
  EXPECT_EQ(order, "dbca");
}

TEST(CheckText, AnActiveDocumentReportsItsErrorValuesWithTheirPaths) {
  // The resolution may add findings of its own about the same keys; the
  // error values are there whatever it adds.
  const auto error_values = [](const Findings& found) {
    Findings out;
    for (const Finding& f : found) {
      if (f.code == "calc-error") out.push_back(f);
    }
    return out;
  };
  // workers names no key of the document, so service.w gives the only calc error while ok
  // resolves.
  const std::string text = "!active\nservice\n  w:calc workers * 2\nok:calc 1 + 1\n";
  const Findings found = error_values(check_text(text, CheckSettings{}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "service.w");
  EXPECT_EQ(found[0].severity, Severity::Error);
  EXPECT_TRUE(found[0].message.starts_with("CALC_ERR: ")) << found[0].message;

  CheckSettings parse_only;
  parse_only.active = false;
  // Without resolution there are no error values to report.
  EXPECT_TRUE(error_values(check_text(text, parse_only)).empty());
  // Read as active, a document without the directive is resolved too.
  CheckSettings as_active;
  as_active.active = true;
  const Findings forced = error_values(check_text("w:calc nothing + 1\n", as_active));
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].path, "w");
  // With default settings the same text, lacking the directive, is only parsed.
  EXPECT_TRUE(error_values(check_text("w:calc nothing + 1\n", CheckSettings{})).empty());
}

TEST(StrictReads, ACleanDocumentReadsAsTheLenientReadDoes) {
  const std::string text = "!active\nn:calc 2 * 3\nname x\nlist\n  - 1\n  - 2\n";
  auto strict = resolve_text_strict(text, Options{}, ResultShape::Root);
  ASSERT_TRUE(strict.has_value());
  // Compared through canonical JSON, so the two reads must give equal values.
  EXPECT_EQ(to_canonical_json(*strict), to_canonical_json(resolve_text(text, Options{}, ResultShape::Root)));
  auto json = resolve_text_to_json_strict("!tool\ntool t\n", Options{}, ResultShape::Tool);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, resolve_text_to_json("!tool\ntool t\n", Options{}, ResultShape::Tool));
}

TEST(StrictReads, EveryErrorValueIsListedAfterTheWholeResolution) {
  const std::string text = "!active\na:calc x + 1\nb 2\nc\n  d:calc y * 2\n";
  auto strict = resolve_text_strict(text, Options{}, ResultShape::Root);
  ASSERT_FALSE(strict.has_value());
  const auto* failure = std::get_if<ResolveFailure>(&strict.error());
  ASSERT_NE(failure, nullptr);
  // Both error values are in the failure, in document order, so resolution goes on past the first.
  ASSERT_EQ(failure->errors.size(), 2u);
  EXPECT_EQ(failure->errors[0].path, "a");
  EXPECT_EQ(failure->errors[1].path, "c.d");
  EXPECT_TRUE(describe(*failure).starts_with("2 error values: a")) << describe(*failure);
}

TEST(StrictReads, TheFailuresDescribeThemselves) {
  SyntaxFailure syntax;
  syntax.first.message = "unknown directive '!actve' (did you mean '!active'?)";
  syntax.first.line = 1;
  syntax.first.column = 1;
  // A syntax failure gives its first finding's message with line and column.
  EXPECT_EQ(describe(syntax), "unknown directive '!actve' (did you mean '!active'?): line 1 column 1");

  Findings errors(3);
  errors[0].path = "db.port", errors[0].line = 4, errors[0].message = "CONSTRAINT_ERR: too big";
  errors[1].path = "items", errors[1].line = 7, errors[1].message = "TYPE_ERR: expected int";
  errors[2].path = "lost", errors[2].message = "CALC_ERR: x (key 'lost')";
  EXPECT_EQ(describe(ResolveFailure{errors}),
            "3 error values: db.port (line 4): CONSTRAINT_ERR: too big; items (line 7): TYPE_ERR: expected "
            "int; lost: CALC_ERR: x (key 'lost')");
  // A single entry takes the singular "error value".
  EXPECT_EQ(describe(ResolveFailure{Findings(errors.begin(), errors.begin() + 1)}),
            "1 error value: db.port (line 4): CONSTRAINT_ERR: too big");
  errors[1].message = "unknown marker 'evn' (did you mean 'env'?)";
  // Once any message is no error value, the count says errors instead of error values.
  EXPECT_EQ(
      describe(ResolveFailure{Findings(errors.begin(), errors.begin() + 2)}),
      "2 errors: db.port (line 4): CONSTRAINT_ERR: too big; items (line 7): unknown marker 'evn' (did you "
      "mean 'env'?)");
}

TEST(StrictReads, ATextPastTheLimitIsRefusedBeforeItIsRead) {
  const std::string big(MAX_INPUT_BYTES + 1, 'a');
  auto strict = resolve_text_strict(big, Options{}, ResultShape::Root);
  ASSERT_FALSE(strict.has_value());
  // A text past the limit is refused as InputTooLarge before it is resolved.
  EXPECT_TRUE(std::holds_alternative<InputTooLarge>(strict.error()));
}
