// The parser's report: its findings (code, severity, place, key path) for
// the mistakes it can see, its table of key lines, and silence on valid
// documents. A report never changes what a document means.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/text/constraint_syntax.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;

namespace {

// Parses the text once with a report attached and returns that report. When result is given, the
// same parse's result is moved into it, so a test checks both from one run.
ParseReport report_of(const std::string& text, ParseResult* result = nullptr) {
  ParseReport report;
  ParseSettings settings;
  settings.report = &report;
  ParseResult r = parse_with(text, settings);
  if (result) *result = std::move(r);
  return report;
}

// Each finding becomes "line:column-end_column code [path] message", one per line. Failure output
// can then print the whole report, and KeyTable compares it as one string.
std::string show(const Findings& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += std::to_string(f.line) + ":" + std::to_string(f.column) + "-" + std::to_string(f.end_column) +
           " " + f.code + " [" + f.path + "] " + f.message + "\n";
  }
  return out;
}

// One expected finding. The spans in the tables count columns from 1 and end one past the last
// column, so "- a" alone on its line spans 1 to 4.
struct Want {
  const char* code;
  Severity severity;
  std::uint32_t line, column, end_column;
  const char* path;
  // Left empty, it matches any message, since searching for an empty string always succeeds.
  const char* message_part = "";  // a piece the message must hold
};

// The count is asserted first, so got[i] is always in range. Findings are then compared pairwise
// in order, so each table lists them in the order the parser reports them.
void expect_findings(const std::string& text, const std::vector<Want>& want) {
  const ParseReport report = report_of(text);
  const Findings& got = report.findings;
  ASSERT_EQ(got.size(), want.size()) << "text:\n" << text << "\ngot:\n" << show(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Finding& f = got[i];
    const Want& w = want[i];
    // The trace attaches the text and the whole report to every failed field check of this
    // finding.
    SCOPED_TRACE("finding " + std::to_string(i) + " of:\n" + text + "\ngot:\n" + show(got));
    EXPECT_EQ(f.code, w.code);
    EXPECT_EQ(f.severity, w.severity);
    EXPECT_EQ(f.line, w.line);
    EXPECT_EQ(f.column, w.column);
    EXPECT_EQ(f.end_column, w.end_column);
    EXPECT_EQ(f.path, w.path);
    EXPECT_NE(f.message.find(w.message_part), std::string::npos) << f.message;
  }
}

// One-letter severities keep each expected finding on a single table row.
constexpr Severity E = Severity::Error;
constexpr Severity W = Severity::Warning;

}  // namespace

TEST(ParserFindings, SkippedLines) {
  // Each row pairs a document with every finding its report must hold, in report order.
  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      // Items not indented under their list's key are lost, as is a section
      // header; "host = x" gives the value "= x".
      {"features\n- a\n- b\nhost = x\n[server]\n",
       {{"skipped-line", E, 2, 1, 4, "", "not indented under 'features'"},
        {"skipped-line", E, 3, 1, 4, "", "not indented under 'features'"},
        {"assignment-syntax", W, 4, 6, 9, "host", "write 'host x'"},
        {"skipped-line", E, 5, 1, 9, "", "write 'server' alone on a line"}}},
      {"(x) 1\n:a\n  / x\n-x\n",
       {{"skipped-line", E, 1, 1, 6, ""},
        {"skipped-line", E, 2, 1, 3, ""},
        {"skipped-line", E, 3, 3, 6, "", "'//'"},
        {"skipped-line", E, 4, 1, 3, "", "space after '-'"}}},
      // A comment between a key and its first item makes the key an object.
      {"items\n  # first\n  - a\n", {{"skipped-line", E, 3, 3, 6, "", "no list is open"}}},
      {"- a\n", {{"skipped-line", E, 1, 1, 4, "", "no list is open"}}},
      // The second item sits inside the first one, whose object does not
      // hold the list: its key line is lost.
      {"items\n  - a\n      x 1\n    - b\n      y 2\n",
       {{"unexpected-indent", E, 3, 7, 8, "items.x", "under 'a'"},
        {"skipped-line", E, 5, 7, 10, "", "cannot be reached"}}},
      // The list's key was replaced by a scalar while the list was open.
      {"items\n  - a\n  items 5\n  - b\n",
       {{"duplicate-key", W, 3, 3, 8, "items", "line 1"},
        {"unexpected-indent", E, 3, 3, 8, "items", "holds a list"},
        {"skipped-line", E, 4, 3, 6, "", "no longer holds the list"}}},
      {"__proto__ 1\na\n  prototype 2\nl\n  - constructor 1\n    x 2\n",
       {{"reserved-key", W, 1, 1, 10, "__proto__", "dropped with its value"},
        {"reserved-key", W, 3, 3, 12, "a.prototype"},
        {"reserved-key", W, 5, 5, 16, "l.constructor"}}},
  };
  // Every case parses with a new report, so findings never carry over between cases.
  for (const auto& c : cases) expect_findings(c.text, c.want);
}

TEST(ParserFindings, Indentation) {
  // Each row's path shows where the line actually went: to the top level beside its key or into
  // the nearest object that could take it.
  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"host x\n  port 80\n", {{"unexpected-indent", E, 2, 3, 7, "port", "'host' has a value"}}},
      {"server\n  host x\n    port 80\n",
       {{"unexpected-indent", E, 3, 5, 9, "server.port", "read beside it, as a key of 'server'"}}},
      {"items\n  - a\n  b 1\n", {{"unexpected-indent", E, 3, 3, 4, "b", "'items' holds a list"}}},
      // Weights after "random" make a list, not a value.
      {"!active\ncolor:random 70 20 10\n  x 1\n",
       {{"unexpected-indent", E, 3, 3, 4, "x", "'color' holds a list"}}},
      // A dedent into the gap between a key and its keys stays inside.
      {"a\n  b\n    c 1\n   d 2\n", {{"unexpected-indent", E, 4, 4, 5, "a.b.d", "read as a key of 'b'"}}},
      {"server\n    host a\n  port 80\n", {{"unexpected-indent", E, 3, 3, 7, "server.port"}}},
      // The key on an item's line gets an empty object.
      {"l\n  - server\n      host a\n", {{"unexpected-indent", E, 3, 7, 11, "l.host", "under 'server'"}}},
  };
  for (const auto& c : cases) expect_findings(c.text, c.want);
}

TEST(ParserFindings, DirectivesHintsAndConstraints) {
  // 300 bytes, past the 256 limit the message names. "d[pattern:" is ten columns, so the pattern
  // spans 11 to 311.
  const std::string long_pattern(300, 'a');
  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"!actve\n", {{"unknown-directive", E, 1, 1, 7, "!actve", "(did you mean '!active'?)"}}},
      {"!use pkg\n", {{"unknown-directive", E, 1, 6, 9, "", "write '!use @pkg'"}}},
      {"#!mode:actve\n", {{"unknown-directive", E, 1, 8, 13, "", "(did you mean 'active'?)"}}},
      {"#!mode:static\n#!mode:active\n", {}},
      {"!include\n!llm now\n",
       {{"unknown-directive", E, 1, 1, 9, "!include", "needs a space and a file path"},
        {"unknown-directive", E, 2, 1, 5, "!llm", "takes nothing after it"}}},
      {"y(itn) 4\n",
       {{"bad-type-hint", E, 1, 3, 6, "y", "unknown type hint 'itn'; it is ignored (did you mean 'int'?)"}}},
      {"a(int 5\nb() 1\n",
       {{"bad-type-hint", E, 1, 2, 8, "a", "no closing ')'"}, {"bad-type-hint", E, 2, 3, 3, "b"}}},
      {"p(random:float)\nq(random:int) 1\n", {}},
      {"!active\nx[mni:1] 3\n", {{"bad-constraint", E, 2, 3, 6, "x", "(did you mean 'min'?)"}}},
      {"!active\nport[min:1, max:65535\n", {{"bad-constraint", E, 2, 5, 22, "port", "no closing ']'"}}},
      {"!active\nd[min:abc, type:itn, Required, min 1, required:yes] 1\n",
       {{"bad-constraint", E, 2, 3, 10, "d", "needs a number, not 'abc'"},
        {"bad-constraint", E, 2, 17, 20, "d", "(did you mean 'int'?)"},
        {"bad-constraint", E, 2, 22, 30, "d", "(did you mean 'required'?)"},
        {"bad-constraint", E, 2, 32, 37, "d", "needs ':' after 'min'"},
        {"bad-constraint", E, 2, 39, 51, "d", "takes no argument"}}},
      {"!active\nd[pattern:a(] x\n", {{"bad-constraint", E, 2, 11, 13, "d", "the check is skipped"}}},
      {"!active\nd[pattern:" + long_pattern + "] x\n",
       {{"bad-constraint", E, 2, 11, 311, "d", "past the limit of 256; the check is skipped"}}},
      {"!active\nd[pattern:^[a-z]+$, enum:a|b, type:float, max:1e3, readonly] x\n", {}},
  };
  for (const auto& c : cases) expect_findings(c.text, c.want);
}

TEST(ParserFindings, DuplicatesStaticMarkersAndAssignments) {
  // Duplicate findings point back at the earlier line in their message; a key restated with the
  // same value within an item makes none.
  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"a 1\nb\n  c 1\n  c 2\na 2\n",
       {{"duplicate-key", W, 4, 3, 4, "b.c", "line 3"}, {"duplicate-key", W, 5, 1, 2, "a", "line 1"}}},
      // A repeated section replaces the first with everything in it.
      {"server\n  host a\nserver\n  port 1\n", {{"duplicate-key", W, 3, 1, 7, "server", "line 1"}}},
      {"l\n  - k 1\n    k 2\n  - k 3\n", {{"duplicate-key", W, 3, 5, 6, "l.k", "line 2"}}},
      // The writers' way of making an object of one key: the line restated.
      {"l\n  - k 1\n    k 1\n  - k 3\n", {}},
      // The same key in different objects, or in different items, is fine.
      {"a\n  x 1\nb\n  x 2\nl\n  - x 1\n    y 1\n  - x 2\n    y 2\n", {}},
      {"port(int)[min:1]:env:default:8080 PORT\n",
       {{"marker-in-static", W, 1, 11, 16, "port", "constraints have no effect"},
        {"marker-in-static", W, 1, 17, 34, "port", "add '!active'"}}},
      // The document ends static: "#!mode:static" undoes "!active".
      {"!active\nport:env PORT\n#!mode:static\n", {{"marker-in-static", W, 2, 5, 9, "port"}}},
      {"host: x\n", {}},
      {"!active\nport:env PORT\n", {}},
      {"host= x\nsum = 1 + 2\nnote =\n",
       {{"assignment-syntax", W, 1, 1, 6, "host=", "write 'host x'"},
        {"assignment-syntax", W, 2, 5, 12, "sum", "write 'sum 1 + 2'"},
        {"assignment-syntax", W, 3, 6, 7, "note"}}},
      {"color #fff\nequation a=b\n", {}},
  };
  for (const auto& c : cases) expect_findings(c.text, c.want);
}

TEST(ParserFindings, Limits) {
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += std::string(i, ' ') + "k" + std::to_string(i) + "\n";
  std::string markers = "!active\nk";
  // 514 markers are two past the 512 cap. The finding starts at the 513th marker's name, column
  // 1027, and ends after the 514th, at 1030.
  for (int i = 0; i < 514; ++i) markers += ":m";
  markers += " v\n";
  std::string includes;
  // The 4097th include is the first over the cap; its path "a.kivo" follows nine columns of
  // "!include ", spanning 10 to 16.
  for (int i = 0; i < 4098; ++i) includes += "!include a.kivo\n";
  std::string block = "t |\n";
  for (int i = 0; i < 1100; ++i) block += "  " + std::string(1000, 'x') + "\n";
  std::string items = "l\n";
  for (int i = 0; i < 1'048'578; ++i) items += " - 1\n";

  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      // Reported once, at the first key whose object is not entered.
      {deep, {{"limit-exceeded", E, 128, 128, 132, "", "more than 128 nested containers"}}},
      {markers, {{"limit-exceeded", E, 2, 1027, 1030, "k", "more than 512 markers"}}},
      {includes, {{"limit-exceeded", E, 4097, 10, 16, "", "more than 4096 include directives"}}},
      {block, {{"limit-exceeded", E, 1049, 3, 1003, "t", "1,048,576 bytes"}}},
      {items, {{"limit-exceeded", E, 1'048'578, 2, 5, "", "list 'l' is past 1,048,576 items"}}},
  };
  for (const auto& c : cases) expect_findings(c.text, c.want);
}

TEST(ParserFindings, InputPastItsLimits) {
  // One key line of 16 MiB and more: the rest of it is not read.
  std::string big = "a " + std::string(MAX_INPUT_BYTES, 'x') + "\nb 1\n";
  // The text is MAX_INPUT_BYTES plus "a ", the newline and "b 1\n", 16777223 bytes in all. The
  // finding has an empty span at the start.
  expect_findings(
      big, {{"input-too-large", E, 1, 1, 1, "", "document is 16777223 bytes, more than the 16777216 bytes"}});
  // MAX_INPUT_LINES + 5 newlines count as that many lines; the finding sits on the last line
  // allowed, 2,000,000.
  std::string lines(MAX_INPUT_LINES + 5, '\n');
  expect_findings(lines,
                  {{"input-too-large", E, 2'000'000, 1, 1, "", "has 2000005 lines, more than the 2000000"}});
  // Exactly the limit, ending in a newline: the cut drops nothing.
  expect_findings(std::string(MAX_INPUT_LINES, '\n'), {});
}

TEST(ParserFindings, KeepsAtMostItsLimitOfFindings) {
  std::string text;
  // Each "(x)" line is one skipped-line error, making five more findings than the report keeps.
  for (std::size_t i = 0; i < MAX_REPORT_FINDINGS + 5; ++i) text += "(x)\n";
  const ParseReport report = report_of(text);
  ASSERT_EQ(report.findings.size(), MAX_REPORT_FINDINGS + 1);
  // The findings kept are the first ones, so the last of them comes from line MAX_REPORT_FINDINGS.
  EXPECT_EQ(report.findings[MAX_REPORT_FINDINGS - 1].line, MAX_REPORT_FINDINGS);
  EXPECT_EQ(report.findings.back().code, "limit-exceeded");
  // One summary finding is added past the limit, giving the count it dropped.
  EXPECT_NE(report.findings.back().message.find("5 more are not reported"), std::string::npos);
  EXPECT_EQ(report.findings.back().severity, Severity::Error);

  // Too many warnings make no error; and the warnings a static document's
  // markers would get take no room in an active one.
  std::string warnings;
  // Every "a 1" after the first is a duplicate-key warning, MAX_REPORT_FINDINGS + 4 in all, still
  // past the limit.
  for (std::size_t i = 0; i < MAX_REPORT_FINDINGS + 5; ++i) warnings += "a 1\n";
  const ParseReport many = report_of(warnings);
  ASSERT_EQ(many.findings.size(), MAX_REPORT_FINDINGS + 1);
  EXPECT_EQ(many.findings.back().code, "limit-exceeded");
  // When only warnings overflow, the summary is a warning too.
  EXPECT_EQ(many.findings.back().severity, Severity::Warning);
  std::string active;
  // Each line carries a marker, which only draws a marker-in-static warning when the document is
  // not active at that point.
  for (std::size_t i = 0; i < MAX_REPORT_FINDINGS + 5; ++i) active += "k" + std::to_string(i) + ":env V\n";
  EXPECT_TRUE(report_of("!active\n" + active).findings.empty());
  EXPECT_EQ(report_of(active).findings.size(), MAX_REPORT_FINDINGS + 1);
  // Before the "!active" line they stand, in other words.
  const ParseReport late = report_of("k:env V\n!active\n");
  ASSERT_EQ(late.findings.size(), 1u);
  EXPECT_EQ(late.findings[0].code, "marker-in-static");
  EXPECT_NE(late.findings[0].message.find("move '!active' above"), std::string::npos);
}

TEST(ParserFindings, KeyTable) {
  ParseResult result;
  // The table covers leading indentation, Cyrillic keys, a hinted non-ASCII key, blocks, random
  // weights, list items and a repeated key.
  const ParseReport report = report_of(
      "  port(int)[min:1]:env:default:8080 PORT\n"
      "ключ значение # note\n"
      "ä(int) 5\n"
      "server\n"
      "  text |\n"
      "    body\n"
      "  color:random 70 20 10\n"
      "items\n"
      "  - name Alice\n"
      "    age 30\n"
      "  - name Bob\n"
      "    age 31\n"
      "a 1\n"
      "a 2\n",
      &result);
  using S = Span;
  // Each entry is a path and its spans: the line, then the key, hint, constraints, each marker and
  // the value, with empty braces for parts the line lacks.
  const struct {
    const char* path;
    KeyLineSpans spans;
  } want[] = {
      {"port", {1, S{3, 7}, S{8, 11}, S{13, 18}, {S{20, 23}, S{24, 31}, S{32, 36}}, S{37, 41}}},
      {"ключ", {2, S{1, 5}, {}, {}, {}, S{6, 14}}},
      {"ä", {3, S{1, 2}, S{3, 6}, {}, {}, S{8, 9}}},
      {"server", {4, S{1, 7}, {}, {}, {}, {}}},
      {"server.text", {5, S{3, 7}, {}, {}, {}, S{8, 9}}},
      {"server.color", {7, S{3, 8}, {}, {}, {S{9, 15}}, S{16, 24}}},
      {"items", {8, S{1, 6}, {}, {}, {}, {}}},
      // Keys of list items go under the list's path; the last line stands.
      {"items.name", {11, S{5, 9}, {}, {}, {}, S{10, 13}}},
      {"items.age", {12, S{5, 8}, {}, {}, {}, S{9, 11}}},
      {"a", {14, S{1, 2}, {}, {}, {}, S{3, 4}}},
  };
  EXPECT_EQ(report.keys.size(), std::size(want));
  for (const auto& w : want) {
    auto it = report.keys.find(w.path);
    ASSERT_NE(it, report.keys.end()) << w.path;
    EXPECT_EQ(it->second, w.spans) << w.path;
  }
  // Items are no reason for a finding: "name" is given once per item.
  EXPECT_EQ(
      show(report.findings),
      "1:13-18 marker-in-static [port] constraints have no effect in a static document; add '!active' to "
      "check them\n"
      "1:19-36 marker-in-static [port] markers have no effect in a static document; add '!active' to "
      "resolve them\n"
      "7:8-15 marker-in-static [server.color] markers have no effect in a static document; add '!active' "
      "to resolve them\n"
      "14:1-2 duplicate-key [a] key 'a' is given again and replaces the one on line 13\n");
}

// include_lines gives the line of each include, in the order of result.includes. The blank line
// still counts, and the indented include with a trailing alias is read with no finding.
TEST(ParserFindings, IncludeLinesFollowTheIncludes) {
  ParseResult result;
  const ParseReport report =
      report_of("!include a.kivo\nx 1\n\n  !include dir/b.kivo bee\n!include c.kivo\n", &result);
  ASSERT_EQ(result.includes.size(), 3u);
  EXPECT_EQ(report.include_lines, (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_TRUE(report.findings.empty()) << show(report.findings);
}

namespace {

// Valid layouts: each reads as its author meant, and the report says nothing.
const char* const kValidDocuments[] = {
    "server\n  host a\n  port 80\n  tls\n    cert x\n    key y\n  name z\nother 1\n",
    "items\n  - a\n  - 2\npeople\n  - name Alice\n    age 30\n  - name Bob\n    age 25\n    tags\n"
    "      - x\n      - y\n  - plain\nend 1\n",
    "servers\n  - name a\n    ports\n      - 80\n      - 81\n    zone z\n  - name b\n    sub\n      deep 1\n"
    "    back 2\nlast 3\n",
    "text |\n  line one\n    line two\nmore |+\n  a\n    b\nafter 1\nnested\n  body |\n    x\n  next 2\n",
    "!active\n# comment\n// comment\n###\nanything (here) [x]\n- stray\n###\na 1 # trailing\n"
    "!include base.kivo\n!use @scope/pkg\n!use @scope/pkg as p\n#!mode:active\n"
    "port(int)[min:1, max:65535, required]:env:default:8080 PORT\ncolor:random 70 20 10\nhost: x\n"
    "url https://a/b // c\n",
    "a\n    b 1\n    c\n        d 2\n    e 3\nf 4\n",
    "list\n\n  - a\n\n  - b\nx\n  # note\n  y 1\n",
    "\xEF\xBB\xBF"
    "a 1\r\nb\r\n  c 2\r\n",
    "!active\ntags:join\n  - a\n  - b\npick:random a b\nw(int):calc 2 * 3\n",
    "!llm\n!lock\n!tool\n!schema\nname x\n",
    "l\n  - srv\n    port 1\n  - name x\n      age 1\n",
    "  a 1\nb 2\n",
    "p(string) 5\nq(bool) yes\nr(float) 1e3\ns(array)\nt(object)\n",
};

// Binary mode passes CR bytes and a byte-order mark to the parser unchanged.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(ParserFindings, NoneOnValidDocuments) {
  std::vector<std::string> texts;
  for (const char* text : kValidDocuments) texts.emplace_back(text);
  // Example documents are found three levels above KIVO_TEST_DATA and searched recursively; only
  // ".kivo" files count.
  const std::filesystem::path examples =
      std::filesystem::path(KIVO_TEST_DATA) / ".." / ".." / ".." / "examples";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(examples)) {
    if (entry.path().extension() != ".kivo") continue;
    texts.push_back(read_file(entry.path()));
    ++files;
  }
  // At least three example files must be found, so a wrong path cannot leave only the built-in
  // texts checked.
  EXPECT_GE(files, 3u);
  for (const std::string& text : texts) {
    const ParseReport report = report_of(text);
    EXPECT_TRUE(report.findings.empty()) << text << "\n" << show(report.findings);
    // Every valid text has at least one key line, so an empty key table would mean the report was
    // not filled.
    EXPECT_FALSE(report.keys.empty()) << text;
  }
}

TEST(ParserFindings, ReportLeavesTheResultAlone) {
  std::vector<std::string> texts(std::begin(kValidDocuments), std::end(kValidDocuments));
  // Two texts full of mistakes join the valid ones, so the comparison also covers parses that emit
  // findings.
  texts.push_back("features\n- a\n- b\nhost = x\n[server]\nitems\n  - a\n      x 1\n    - b\n      y 2\n");
  texts.push_back("!actve\nport(itn)[mni:1, max:65535:evn:default:8080 PORT\n__proto__ 1\na 1\na 2\n");
  for (const std::string& text : texts) {
    // Both values of assume_active are tried, so a static and an active reading are each compared.
    for (const bool assume_active : {false, true}) {
      ParseSettings plain;
      plain.assume_active = assume_active;
      ParseReport report;
      // The reported settings are a copy of the plain ones, so the report pointer is the only
      // difference.
      ParseSettings reported = plain;
      reported.report = &report;
      const ParseResult a = parse_with(text, plain);
      const ParseResult b = parse_with(text, reported);
      EXPECT_EQ(a.root, b.root) << text;
      EXPECT_EQ(a.metadata, b.metadata) << text;
      EXPECT_EQ(a.includes, b.includes) << text;
      EXPECT_EQ(a.mode, b.mode) << text;
      EXPECT_EQ(a.truncated, b.truncated) << text;
    }
  }
}

TEST(ParserFindings, DirectiveLinesWhereDirectivesAreOff) {
  ParseReport report;
  ParseSettings settings;
  // With directives off, a directive line counts as a skipped line. The comment line draws no
  // finding, and the mode stays static.
  settings.directives = false;
  settings.report = &report;
  const ParseResult result = parse_with("!active\n# note\na 1\n", settings);
  EXPECT_EQ(result.mode, Mode::Static);
  EXPECT_EQ(show(report.findings), "1:1-8 skipped-line [] line skipped: directives are not read here\n");
}
