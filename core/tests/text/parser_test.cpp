/*
 * Checks the text parser by parsing documents and comparing the resulting tree, rendered as
 * compact typed text, against the expected form. parse_with yields a ParseResult with a root
 * value, a mode, include and use directives, metadata and a truncated flag. parse_line splits one
 * line into key, hint, constraints, markers, args and value. clip_input applies the byte cap. The
 * later tests feed input past each limit (nesting, lines, bytes, list items, open lists, block
 * bytes) and check where the parser stops and what it keeps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_budget.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;
using namespace std::string_literals;

namespace {

// Compact, type-revealing text of a value in insertion order: strings quoted
// (control bytes escaped), floats suffixed with "f".
void show_into(std::string& out, const Value& v) {
  // Secret values are shown like strings, as quoted text, so a test cannot tell the two tags apart
  // from this output.
  switch (v.tag()) {
    case Tag::String:
    case Tag::Secret:
      out += '"';
      // Escaping newline, tab, CR and NUL keeps the whole rendering on one line. It also lets
      // expectations such as "a\0b" sit inside raw string literals.
      for (char c : v.as_string()) {
        if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\0') {
          out += "\\0";
        } else {
          out += c;
        }
      }
      out += '"';
      break;
    case Tag::Int:
      out += std::to_string(v.as_int());
      break;
    case Tag::Float: {
      char buf[64];
      // to_chars without a precision gives the shortest text that reads back to the same double,
      // so 2.0 shows as "2f" while the integer 2 shows as "2"; the suffix is what tells the types
      // apart.
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_float());
      out.append(buf, r.ptr);
      out += 'f';
      break;
    }
    case Tag::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Tag::Null:
      out += "null";
      break;
    case Tag::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        show_into(out, e);
      }
      out += ']';
      break;
    }
    case Tag::Object: {
      out += '{';
      bool first = true;
      // Keys come out in the object's own iteration order, so expectations also check where a key
      // sits; an overridden key keeps its first place.
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a Value reuses the String branch, so keys are quoted and escaped
        // exactly like string values.
        show_into(out, Value(k));
        out += ':';
        show_into(out, e);
      }
      out += '}';
      break;
    }
  }
}

std::string show(const Value& v) {
  std::string out;
  show_into(out, v);
  return out;
}

// Only the root tree is kept; mode, directives and metadata are checked by the tests that call
// parse_with directly.
std::string parse_show(std::string_view text) { return show(parse_with(text, true, true).root); }

struct DocCase {
  const char* name;
  std::string text;
  std::string want;
};

// The case name goes into the failure message, because many cases share one EXPECT.
void run_cases(const std::vector<DocCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(parse_show(c.text), c.want) << c.name;
  }
}

}  // namespace

TEST(Parser, KeysNestingAndOverrides) {
  // In "indentation is bytes, not levels", 'c' at two spaces is shallower than 'b' at four but
  // still deeper than 'a', so it becomes a sibling of 'b' inside 'a'.
  run_cases({
      {"pair", "name John", R"({"name":"John"})"},
      {"bare key at end", "name", R"({"name":{}})"},
      {"nested", "server\n  host a\n  port 80\nother 1", R"({"server":{"host":"a","port":80},"other":1})"},
      {"indentation is bytes, not levels", "a\n    b\n  c 1", R"({"a":{"b":{},"c":1}})"},
      {"later key wins, keeps its place", "a 1\nb 2\na 3", R"({"a":3,"b":2})"},
      {"scalar replaces object", "a\n  x 1\na 5", R"({"a":5})"},
      {"crlf", "a 1\r\nb\r\n  c x\r\n", R"({"a":1,"b":{"c":"x"}})"},
      {"lone cr stays in the value", "a 1\rb 2", R"({"a":"1\rb 2"})"},
      {"nul byte is an ordinary byte", "a\0b 1\nc 2"s, R"({"a\0b":1,"c":2})"},
      {"tab separates key and value", "k\tv 1", R"({"k":"v 1"})"},
      {"unicode indentation", "a\n\u3000b 1\n\u00a0c 2", R"({"a":{"b":1,"c":2}})"},
      {"unicode trailing space trimmed", "k v\u00a0\u2003", R"({"k":"v"})"},
      {"byte-order mark", "\xEF\xBB\xBFk 1", R"({"k":1})"},
      {"blank lines are nothing", "\n  \n\t\na 1\n\n", R"({"a":1})"},
      {"reserved keys", "__proto__ 1\nprototype 1\nconstructor 1\nok 1\n__proto__\n  x 1",
       R"({"ok":1,"x":1})"},
      {"keys keep dots and bangs", "a.b!c 1", R"({"a.b!c":1})"},
      {"lines that are no key line", "(x) 1\n:y 2\n[z] 3\n-w 4\n/v 5\nk 6", R"({"k":6})"},
  });
}

TEST(Parser, ValuesCommentsAndHints) {
  // The expected results show that a bool hint turns "yes" into false and that a value led by a
  // no-break space becomes 0f or 0 under a float or int hint. A '!' line with an unknown name, or
  // with no path after "!use", becomes an ordinary key.
  run_cases({
      {"comments", "a 1 # note\nb #fff\nc a//b\nd 1 // x\ne x # y // z\nf 1 //",
       R"({"a":1,"b":"#fff","c":"a//b","d":1,"e":"x","f":1})"},
      {"tab before hash is no comment", "a 1\t# x", R"({"a":"1\t# x"})"},
      {"comment lines", "# c\n// d\n  # e\na 1", R"({"a":1})"},
      {"typed", "n(int) 5\nf(float) 2\ns(string) 007\nb(bool) yes\nq(Int) 'x'",
       R"({"n":5,"f":2f,"s":"007","b":false,"q":"x"})"},
      {"hint without value", "n(int)", R"({"n":{}})"},
      {"hinted values read as written", "f(float) \u00a01.5\ni(int) \u00a015", R"({"f":0f,"i":0})"},
      {"hint, constraints and markers before the value", "port(int)[min:1]:env 8080", R"({"port":8080})"},
      {"random words stay the value", "pick:random a b", R"({"pick":"a b"})"},
      {"random weights open a list", "color:random 70 20 10", R"({"color":[]})"},
      {"random with weights and words", "pick:random a b 5", R"({"pick":[]})"},
      {"list markers", "c:random\n  - red\n  - blue\nd:join\ne:geo x",
       R"({"c":["red","blue"],"d":[],"e":"x"})"},
      {"inherit moves the value out", "base:inherit parent\nx 1", R"({"base":{},"x":1})"},
      {"directive-like keys", "!static\n!tool search\n!use\n!foo bar",
       R"({"!static":{},"!tool":"search","!use":{},"!foo":"bar"})"},
  });
}

TEST(Parser, Lists) {
  // A comment line between a key and its first item makes the key an object, after which the items
  // are dropped. A key line with the list's own name, met while the list is open, replaces the
  // whole list with the scalar.
  run_cases({
      {"scalars", "items\n  - a\n  - 2", R"({"items":["a",2]})"},
      {"comment between key and items", "items\n  # c\n  - a\n  - 2", R"({"items":{}})"},
      {"objects", "items\n  - name Alice\n    age 30\n  - plain",
       R"({"items":[{"name":"Alice","age":30},"plain"]})"},
      {"item text without children", "items\n  - name Alice", R"({"items":["name Alice"]})"},
      {"sibling objects", "items\n  - name A\n    age 1\n  - name B\n    age 2\nz 0",
       R"({"items":[{"name":"A","age":1},{"name":"B","age":2}],"z":0})"},
      {"typed item with children", "items\n  - n(int)\n    k 1", R"({"items":[{"n":0,"k":1}]})"},
      {"item that is no key line", "items\n  - (x)\n    k 1", R"#({"items":[{"_value":"(x)","k":1}]})#"},
      {"reserved item key", "items\n  - __proto__ 1\n    k 1", R"({"items":[{"k":1}]})"},
      {"item value types", "l\n  - 'q'\n  - 1.5\n  - -\n  - null\n  - x # c",
       R"({"l":["q",1.5f,"-",null,"x"]})"},
      {"comment after item is no child", "l\n  - a\n    # c\n  - b", R"({"l":["a","b"]})"},
      {"list closes at the key's indentation", "items\n  - a\nnext 1\n  - b", R"({"items":["a"],"next":1})"},
      {"stray items are skipped", "- a\nb 1\n  - c", R"({"b":1})"},
      {"items at the key's indentation are skipped", "items\n  - a\nx\n- b\n  y 1",
       R"({"items":["a"],"x":[],"y":1})"},
      {"nested list", "outer\n  - name A\n    inner\n      - x\n      - y",
       R"({"outer":[{"name":"A","inner":["x","y"]}]})"},
      {"a key line inside the list replaces the list", "items\n  - a\n  items 5\n  - b", R"({"items":5})"},
  });
}

// Items after an item that opened an object or a list of its own: the new
// item must leave whatever the previous one opened, or its lines are lost.
TEST(Parser, ItemsAfterNestedContainers) {
  // Each case mixes items that opened an object or list with later items at the outer indentation;
  // the expected trees show the later items landing in the outer list, not inside the previous
  // item.
  run_cases({
      {"object inside the previous item",
       "servers\n  - name a\n    tls\n      cert x\n  - name b\n    port 2",
       R"({"servers":[{"name":"a","tls":{"cert":"x"}},{"name":"b","port":2}]})"},
      {"list inside the previous item",
       "servers\n  - name a\n    ports\n      - 80\n      - 443\n  - name b\n    port 2",
       R"({"servers":[{"name":"a","ports":[80,443]},{"name":"b","port":2}]})"},
      {"three levels of lists of objects",
       "a\n  - name x\n    b\n      - name y\n        c\n          - 1\n          - 2\n"
       "        after 3\n      - plain\n      - name z\n        k v\n    tail t\n  - last\ntop 1",
       R"({"a":[{"name":"x","b":[{"name":"y","c":[1,2],"after":3},"plain",{"name":"z","k":"v"}],)"
       R"("tail":"t"},"last"],"top":1})"},
      {"items with and without children mixed",
       "l\n  - a\n  - k 1\n    o\n      p 2\n  - b\n  - k 3\n    m 4",
       R"({"l":["a",{"k":1,"o":{"p":2}},"b",{"k":3,"m":4}]})"},
      {"list under an object inside an item", "s\n  - n a\n    o\n      l\n        - 1\n      q 2\n  - n b",
       R"({"s":[{"n":"a","o":{"l":[1],"q":2}},"n b"]})"},
      {"marker lists nest by indentation; an item closes the lists keyed at or past it",
       "a:join\n b:join\n  - x\n - y\nc 1\n - z", R"({"a":["y"],"b":["x"],"c":1})"},
      {"once the inner list is closed, deeper items belong to the outer one",
       "o\n  - i\n    l\n      - 1\n    k 2\n      - 3\n  - j", R"({"o":[{"i":{},"l":[1],"k":2},3,"j"]})"},
  });
}

TEST(Parser, Blocks) {
  // In "preserve never goes below the base", the first line's four spaces are the base: 'b' at two
  // spaces keeps no indentation and 'c' at six keeps two.
  run_cases({
      {"trimmed", "text |\n  line one\n    line two", R"({"text":"line one\nline two"})"},
      {"preserved", "text |+\n  line one\n    line two", R"({"text":"line one\n  line two"})"},
      {"preserve never goes below the base", "t |+\n    a\n  b\n      c", R"({"t":"a\nb\n  c"})"},
      {"closes at the key's indentation", "t |\n  a\nb 1", R"({"t":"a","b":1})"},
      {"blank lines are dropped", "t |\n  a\n\n   \n  b", R"({"t":"a\nb"})"},
      {"empty block", "t |\nb 1", R"({"t":"","b":1})"},
      {"empty block at the end", "t |", R"({"t":""})"},
      {"deeper lines of any kind are text", "t |\n  # x\n  - y\n  ###\n  !lock\n  a: b",
       R"({"t":"# x\n- y\n###\n!lock\na: b"})"},
      {"nested block", "s\n  t |+\n    a\n      b\n  u 1", R"({"s":{"t":"a\n  b","u":1}})"},
      {"preserve with unicode indentation keeps whole characters", "t |+\n  a\n\u3000b",
       R"({"t":"a\n)"
       "\u3000"
       R"(b"})"},
  });
}

TEST(Parser, Directives) {
  // The include aliases show the path's last part with ".kivo" or ".KIVO" dropped, while ".Kivo"
  // stays. A second word after the path becomes the alias, and any words after it are ignored.
  ParseResult r = parse_with(
      "!llm\n!lock\n!tool\n!schema\n"
      "!include dir/base.kivo\n"
      "!include C:\\x\\y.KIVO\n"
      "!include a/b.Kivo\n"
      "!include  p/q.kivo   other  extra\n"
      "!use @scope/pkg\n"
      "!use @scope/pkg as  p \n"
      "!use @solo\n"
      "!use pkg\n"
      "a\n  !lock\n  b 1\n",
      true, true);
  EXPECT_TRUE(r.llm && r.locked && r.tool && r.schema);
  EXPECT_EQ(r.mode, Mode::Static);
  EXPECT_EQ(
      r.includes,
      (std::vector<IncludeDirective>{
          {"dir/base.kivo", "base"}, {"C:\\x\\y.KIVO", "y"}, {"a/b.Kivo", "b.Kivo"}, {"p/q.kivo", "other"}}));
  // A "!use" with a slash takes the last part as alias unless "as" names one. "@solo" is its own
  // alias, and "pkg" without '@' is recorded nowhere.
  EXPECT_EQ(r.uses,
            (std::vector<UseDirective>{{"@scope/pkg", "pkg"}, {"@scope/pkg", "p"}, {"@solo", "@solo"}}));
  // Directives leave the stack alone; "!use pkg" is ignored, not a key.
  EXPECT_EQ(show(r.root), R"({"a":{"b":1}})");

  // Mode words are case-sensitive ("#!mode:Active" stays static), and an empty "#!mode:" resets to
  // static. An "!active" inside a ### block does not count, and "!activex" is not the directive.
  const struct {
    const char* text;
    Mode mode;
  } modes[] = {
      {"!active", Mode::Active},
      {"#!mode: active", Mode::Active},
      {"#!mode:active:extra", Mode::Active},
      {"!active\n#!mode:static", Mode::Static},
      {"!active\n#!mode:", Mode::Static},
      {"#!mode:Active", Mode::Static},
      {"  !active", Mode::Active},
      {"###\n!active\n###", Mode::Static},
      {"!activex", Mode::Static},
  };
  for (const auto& m : modes) EXPECT_EQ(parse_with(m.text, true, true).mode, m.mode) << m.text;
}

TEST(Parser, BlockCommentsAndSwitchedOffDirectives) {
  // "###" opens and closes a comment block, so "b 2" and the "!active" between the two markers are
  // dropped.
  ParseResult r = parse_with("a 1\n###\nb 2\n!active\n###\nc 3", true, true);
  EXPECT_EQ(show(r.root), R"({"a":1,"c":3})");
  EXPECT_EQ(r.mode, Mode::Static);

  // With both flags false, every '!' line is skipped, not made a key, and "#!mode:active" has no
  // effect. "n(random) 5" is still an ordinary hinted key.
  ParseResult off =
      parse_with("!active\n!lock\n!foo 1\n#!mode:active\n!include x\nn(random) 5\na 1", false, false);
  EXPECT_EQ(show(off.root), R"({"n":5,"a":1})");
  EXPECT_EQ(off.mode, Mode::Static);
  EXPECT_FALSE(off.locked);
  EXPECT_TRUE(off.includes.empty());
}

// Of 4100 includes only the first 4096 are kept, ending at alias "f4095"; the surplus lines make
// no keys either.
TEST(Parser, IncludesStopAt4096) {
  std::string text;
  for (int i = 0; i < 4100; ++i) text += "!include f" + std::to_string(i) + ".kivo\n";
  ParseResult r = parse_with(text, true, true);
  ASSERT_EQ(r.includes.size(), 4096u);
  EXPECT_EQ(r.includes.back().alias, "f4095");
  EXPECT_EQ(show(r.root), "{}");
}

TEST(Parser, MetadataOnlyInActiveDocuments) {
  // "before:x" comes ahead of "!active" and so records nothing, and "plain" has no hint,
  // constraint or marker to record. The second "again" line replaces the first one's entry.
  const char* body =
      "before:x 1\n"
      "!active\n"
      "plain 1\n"
      "port(int)[min:1, required]:env:default 8080\n"
      "key:a::b 1\n"
      "color:random 70 20 10\n"
      "pick:random a b 5\n"
      "word:random a b\n"
      "base:inherit  parent \n"
      "server\n"
      "  inner\n"
      "    deep(string) x\n"
      "  items\n"
      "    - name A\n"
      "      k:m 1\n"
      "again:x 1\n"
      "again:y 2\n";
  ParseResult r = parse_with(body, true, true);
  EXPECT_EQ(r.mode, Mode::Active);

  std::vector<std::string> paths;
  for (const auto& [p, _] : r.metadata) paths.push_back(p);
  std::sort(paths.begin(), paths.end());
  // Metadata is grouped by the path of the object that holds the key: the empty path for top-level
  // keys, "server.inner" for 'deep'. Keys of items in "server.items" group under that list's own
  // path.
  EXPECT_EQ(paths, (std::vector<std::string>{"", "server.inner", "server.items"}));

  const auto& top = r.metadata.at("");
  EXPECT_FALSE(top.contains("before"));
  EXPECT_FALSE(top.contains("plain"));
  EXPECT_EQ(top.at("port"), (Meta{{"env", "default"}, {}, "int", Constraints{.min = 1.0, .required = true}}));
  // The double colon keeps an empty marker between 'a' and 'b'.
  EXPECT_EQ(top.at("key").markers, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(top.at("color").args, (std::vector<std::string>{"70", "20", "10"}));
  // With words and a number after "random", only the number becomes an arg; "word:random a b" has
  // none.
  EXPECT_EQ(top.at("pick").args, (std::vector<std::string>{"5"}));
  EXPECT_TRUE(top.at("word").args.empty());
  EXPECT_EQ(top.at("base").args, (std::vector<std::string>{"parent"}));
  EXPECT_EQ(top.at("again").markers, (std::vector<std::string>{"y"}));
  EXPECT_EQ(r.metadata.at("server.inner").at("deep").type_hint, "string");
  EXPECT_FALSE(r.metadata.at("server.inner").at("deep").constraints.has_value());
  // Keys of list items record under the list's own path, where the resolver
  // looks for list elements (not under the enclosing object's path, where a
  // key of the same name would pick them up).
  EXPECT_EQ(r.metadata.at("server.items").at("k").markers, (std::vector<std::string>{"m"}));

  // The same marker and hint lines record nothing in a document that never turns active.
  EXPECT_TRUE(parse_with("key:a::b 1\nn(int) 2", true, true).metadata.empty());
}

// A parse for the tree alone skips the declarations and nothing else: the
// same tree, mode and directives, typed the same way (a hint on a marker key
// still leaves the value as written).
TEST(ParseMetadata, SkippedWhenNotWanted) {
  // Only record_meta differs between the two settings; the checks show the tree, mode and use
  // directives do not depend on it.
  const std::string body =
      "!active\n!use @org/pkg\nport(int):env PORT\nn(int) 7\nlimits[min:1] 3\nsub\n  k:m x\n"
      "items\n  - a 1\n    b:ref top\n";
  ParseSettings without;
  without.record_meta = false;
  const ParseResult full = parse_with(body, ParseSettings{});
  const ParseResult bare = parse_with(body, without);
  EXPECT_FALSE(full.metadata.empty());
  EXPECT_TRUE(bare.metadata.empty());
  EXPECT_EQ(bare.mode, Mode::Active);
  EXPECT_EQ(bare.root, full.root);
  EXPECT_EQ(bare.uses, full.uses);
}

TEST(ParseLine, Splits) {
  // Each row gives a line and the parts parse_line must split it into; an empty optional means
  // that part is absent.
  const struct {
    const char* line;
    const char* key;
    std::optional<std::string> hint;
    std::optional<Constraints> constraints;
    std::vector<std::string> markers;
    std::vector<std::string> args;
    // The rows show that the hint keeps the spaces inside its parentheses. An unclosed '(' or '['
    // on a key line still yields a key: "k(int 5" gets no hint and the value "int 5", while
    // "k[type:a" still records the type. Brackets inside an enum value stay in the value.
    const char* value;
  } cases[] = {
      {"port(int)[min:1, max:65535, required]:env 8080",
       "port",
       "int",
       Constraints{.min = 1.0, .max = 65535.0, .required = true},
       {"env"},
       {},
       "8080"},
      {"k( int ) 5", "k", " int ", {}, {}, {}, "5"},
      {"k(int 5", "k", {}, {}, {}, {}, "int 5"},
      {"k[enum:[a]|b] v",
       "k",
       {},
       Constraints{.enum_values = std::vector<std::string>{"[a]", "b"}},
       {},
       {},
       "v"},
      {"k[[type:a] v", "k", {}, Constraints{}, {}, {}, "v"},
      {"k[type:a", "k", {}, Constraints{.type_name = "a"}, {}, {}, ""},
      {"k:a::b 1", "k", {}, {}, {"a", "", "b"}, {}, "1"},
      {"k: 1", "k", {}, {}, {""}, {}, "1"},
      {"k:env\t x # c", "k", {}, {}, {"env"}, {}, "x"},
      {"k //x", "k", {}, {}, {}, {}, "//x"},
      {"pick:random a 5 1e3 x -inf", "pick", {}, {}, {"random"}, {"5", "1e3", "-inf"}, ""},
      {"x:random:inherit p q", "x", {}, {}, {"random", "inherit"}, {"p q"}, ""},
      {"x:random:inherit 5", "x", {}, {}, {"random", "inherit"}, {"5"}, ""},
      {"k(int)x 5", "k", "int", {}, {}, {}, "x 5"},
  };
  for (const auto& c : cases) {
    auto got = parse_line(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->key, c.key) << c.line;
    EXPECT_EQ(got->type_hint, c.hint) << c.line;
    EXPECT_EQ(got->constraints, c.constraints) << c.line;
    EXPECT_EQ(got->markers, c.markers) << c.line;
    EXPECT_EQ(got->args, c.args) << c.line;
    EXPECT_EQ(got->value, c.value) << c.line;
  }
  // Text that starts with punctuation, or a comment or item line, is no key line at all, so no
  // result comes back.
  for (const char* none : {"", "# x", "// x", "- x", "(x) 1", "-x", "/x", ":x", "[x] 1"}) {
    EXPECT_FALSE(parse_line(none).has_value()) << none;
  }

  // 600 markers are cut to MAX_MARKERS; the rest are dropped, not reported here.
  std::string many = "k";
  for (int i = 0; i < 600; ++i) many += ":m";
  EXPECT_EQ(parse_line(many)->markers.size(), MAX_MARKERS);
}

// Keys and values are scanned sixteen bytes at a time, reading past the
// line into the text after it when there is one: every place of the key end
// and of a comment relative to those sixteen bytes gives the value a line
// read alone gives, and the one a plain byte loop gives.
TEST(ParseLine, ScanOverLineEnds) {
  // Each pair is a value tail and the value it must leave once comments and trailing white space
  // are cut.
  const std::pair<const char*, const char*> tails[] = {
      {"1 # x", "1"},     {"a//b", "a//b"},   {"a / /b", "a / /b"}, {"a #", "a"},
      {"a/b //c", "a/b"}, {"a#b # c", "a#b"}, {"v", "v"},           {"v\t ", "v"},
  };
  // The three separators move the value's start past a plain space, a hint or a marker. Odd key
  // lengths up to 35 and fills from 1 to 34 then slide the key end and the tail across every
  // offset of a sixteen-byte window.
  for (const char* sep : {" ", "(string) ", ":m "}) {
    for (std::size_t key_len = 1; key_len <= 35; key_len += 2) {
      const std::string key(key_len, 'k');
      for (std::size_t fill = 1; fill <= 34; ++fill) {
        for (const auto& [tail, want_tail] : tails) {
          const std::string line = key + sep + std::string(fill, 'x') + tail;
          const std::string want = std::string(fill, 'x') + want_tail;
          const auto alone = parse_line(line);
          ASSERT_TRUE(alone.has_value()) << line;
          EXPECT_EQ(alone->key, key) << line;
          EXPECT_EQ(alone->value, want) << line;
          // The same line inside a document is followed by more text and forty '#' bytes. A scan
          // that reads past the line end would meet those bytes, yet the value must match the one
          // parse_line gives for the line alone.
          const ParseResult r = parse_with(line + "\nnext 1\n" + std::string(40, '#'), true, true);
          const Value* got = r.root.as_object().find(key);
          ASSERT_NE(got, nullptr) << line;
          EXPECT_EQ(got->as_string(), want) << line;
        }
      }
    }
  }
  // A key alone on its line ends where the line does, whatever follows.
  for (std::size_t key_len = 1; key_len <= 35; ++key_len) {
    const std::string key(key_len, 'k');
    // The child line puts ':', '[' and '#' right after the short parent line; the value ":x [y"
    // shows that none of them is read as part of the parent key.
    const ParseResult r = parse_with(key + "\n  in(string) :x [y # z\n", true, true);
    const Value* got = r.root.as_object().find(key);
    ASSERT_NE(got, nullptr) << key;
    const Value* in = got->as_object().find("in");
    ASSERT_NE(in, nullptr) << key;
    EXPECT_EQ(in->as_string(), ":x [y") << key;
  }
}

TEST(ParseLine, CommentsAndReservedKeys) {
  // The value of a key line ends at the first " //" or " #", and its
  // trailing white space goes; the white space before the value is never
  // part of it, so a '#' right after the key is the value.
  const std::pair<const char*, const char*> cases[] = {
      {"k 1 # x", "1"},      {"k #fff", "#fff"},     {"k a//b", "a//b"}, {"k 1 // x # y", "1"},
      {"k 1 # x // y", "1"}, {"k 1\t# x", "1\t# x"}, {"k a  ", "a"},     {"k a #", "a"},
      {"k  #", "#"},         {"k a / /b", "a / /b"}, {"k a /", "a /"},   {"k a\t ", "a"},
      {"k a # #", "a"},      {"k:env X # x", "X"},
  };
  for (const auto& [line, want] : cases) {
    const auto got = parse_line(line);
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(got->value, want) << line;
  }

  // Only the three exact names are reserved; the check is case-sensitive and does not match
  // prefixes, longer words or the empty string.
  for (const char* k : {"__proto__", "prototype", "constructor"}) EXPECT_TRUE(is_reserved_js_key(k));
  for (const char* k : {"proto", "Prototype", "__proto", "constructors", ""}) {
    EXPECT_FALSE(is_reserved_js_key(k)) << k;
  }
}

TEST(Parser, EmptyTextIsAnEmptyStaticDocument) {
  ParseResult empty = parse_with("", true, true);
  EXPECT_EQ(show(empty.root), "{}");
  // An empty document sets none of the flags, including truncated.
  EXPECT_FALSE(empty.truncated || empty.llm || empty.locked || empty.tool || empty.schema);
}

// ---------------------------------------------------------------- hostile input

TEST(ParserLimits, DeepIndentationAttachesToTheDeepestContainer) {
  // Each line is indented one byte deeper than the last, so every key tries to open inside the
  // previous one.
  constexpr int kLevels = 3000;
  std::string text;
  for (int i = 0; i < kLevels; ++i) text += std::string(i, ' ') + "k" + std::to_string(i) + "\n";
  ParseResult r = parse_with(text, true, true);
  const Value* v = &r.root;
  int depth = 0;
  // The walk follows single-key objects down from the root, counting the containers below it.
  while (v->is_object() && v->as_object().size() == 1) {
    v = &v->as_object().begin()->second;
    ++depth;
  }
  // 127 objects can be opened below the root; every deeper line lands in the
  // last one.
  EXPECT_EQ(depth, 127);
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->as_object().size(), size_t(kLevels - 127));
  EXPECT_TRUE(v->as_object().contains("k" + std::to_string(kLevels - 1)));
}

TEST(ParserLimits, LineLimit) {
  // Line 2,000,000 is read; the newline that ends it cuts everything after.
  std::string text(MAX_INPUT_LINES - 1, '\n');
  text += "last 1";
  ParseResult whole = parse_with(text, true, true);
  EXPECT_EQ(show(whole.root), R"({"last":1})");
  EXPECT_FALSE(whole.truncated);

  // The added newline ends the last allowed line, so "after 1" falls past the cut and truncated is
  // set.
  text += "\nafter 1";
  ParseResult cut = parse_with(text, true, true);
  EXPECT_EQ(show(cut.root), R"({"last":1})");
  EXPECT_TRUE(cut.truncated);

  // Four bytes per line plus a little slack lets the whole string be built with no reallocation.
  std::string dense;
  dense.reserve(MAX_INPUT_LINES * 4 + 16);
  // Alternating keys override each other, so only 'a' and 'b' remain whatever the cut; the check
  // is that truncation happens on a dense document.
  for (std::size_t i = 0; i < MAX_INPUT_LINES + 10; ++i) dense += i % 2 ? "b 1\n" : "a 1\n";
  ParseResult d = parse_with(dense, true, true);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(show(d.root), R"({"a":1,"b":1})");
}

TEST(ParserLimits, ByteLimitCutsOnACharacterBoundary) {
  // "k x" then two-byte characters: the 16 MiB cut falls inside one.
  std::string text = "k x";
  while (text.size() < MAX_INPUT_BYTES + 100) text += "\xC3\xA9";
  ParseResult r = parse_with(text, true, true);
  EXPECT_TRUE(r.truncated);
  const Value* v = r.root.as_object().find("k");
  ASSERT_TRUE(v && v->is_string());
  // The kept input is MAX_INPUT_BYTES - 1 bytes; removing "k " leaves a value two bytes shorter,
  // ending on a whole character.
  EXPECT_EQ(v->as_string().size(), MAX_INPUT_BYTES - 1 - 2);
  EXPECT_TRUE(v->as_string().ends_with("\xC3\xA9"));

  bool truncated = false;
  // A leading byte-order mark does not count against the limit: exactly MAX_INPUT_BYTES bytes
  // after it pass whole, and the view returned starts after the mark.
  std::string exact = "\xEF\xBB\xBF" + std::string(MAX_INPUT_BYTES, 'a');
  EXPECT_EQ(clip_input(exact, truncated).size(), MAX_INPUT_BYTES);
  EXPECT_FALSE(truncated);
  // One more byte sets truncated, and the view is exactly MAX_INPUT_BYTES long, still without the
  // mark.
  exact += 'b';
  std::string_view clipped = clip_input(exact, truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(clipped.size(), MAX_INPUT_BYTES);
  EXPECT_EQ(clipped.front(), 'a');
}

TEST(ParserLimits, ListElementCap) {
  std::string text = "items\n";
  // Six bytes for "items\n", five per item and the closing key, reserved up front for the
  // million-item string.
  text.reserve(6 + (MAX_LIST_ELEMENTS + 10) * 5 + 8);
  for (std::size_t i = 0; i < MAX_LIST_ELEMENTS + 10; ++i) text += " - 1\n";
  text += "z 1\n";
  ParseResult r = parse_with(text, true, true);
  const Value* items = r.root.as_object().find("items");
  ASSERT_TRUE(items && items->is_array());
  // Items past MAX_LIST_ELEMENTS are dropped without setting truncated, and the key after the list
  // is still read.
  EXPECT_EQ(items->as_array().size(), MAX_LIST_ELEMENTS);
  EXPECT_TRUE(r.root.as_object().contains("z"));
  EXPECT_FALSE(r.truncated);
}

TEST(ParserLimits, OpenListsAreBounded) {
  // Marker lists open without stack entries, so nesting them by indentation
  // alone can open any number; past 128 the newest takes the innermost place.
  std::string text;
  // All 300 keys end up at the top level of the root; only their list indentation is nested.
  for (int i = 0; i < 300; ++i) text += std::string(i, ' ') + "k" + std::to_string(i) + ":join\n";
  text += std::string(300, ' ') + "- x\n" + std::string(50, ' ') + "- y\n";
  ParseResult r = parse_with(text, true, true);
  const Object& root = r.root.as_object();
  ASSERT_EQ(root.size(), 300u);
  // The item at 300 spaces goes to k299, and the one at 50 spaces goes to k49. k127 gets neither
  // item.
  EXPECT_EQ(show(*root.find("k299")), R"(["x"])");
  EXPECT_EQ(show(*root.find("k49")), R"(["y"])");
  EXPECT_EQ(show(*root.find("k127")), "[]");
}

TEST(ParserLimits, BlockCapCutsOnACharacterBoundary) {
  // Lines of 500 two-byte characters; the line that crosses 1 MiB is cut
  // inside a character and must lose that character's first byte too.
  std::string line = "  ";
  // Each block line is two spaces of indentation plus 500 two-byte characters, 1000 bytes of text.
  for (int i = 0; i < 500; ++i) line += "\xC3\xA9";
  std::string text = "t |\n";
  for (int i = 0; i < 1100; ++i) text += line + "\n";
  text += "after 1\n";
  ParseResult r = parse_with(text, true, true);
  EXPECT_TRUE(r.truncated);
  const Value* t = r.root.as_object().find("t");
  ASSERT_TRUE(t && t->is_string());
  const std::string& s = t->as_string();
  EXPECT_LE(s.size(), MAX_BLOCK_BYTES);
  // 1047 whole lines take 1000 + 1046 × 1001 bytes, 1,048,047. The newline for the next line
  // leaves 528 of the 1,048,576 bytes, an even count, so the cut keeps 528 bytes and ends on a
  // whole character.
  EXPECT_EQ(s.size(), 1000 + 1001u * 1046 + 1 + 528);
  EXPECT_TRUE(s.ends_with("\xC3\xA9"));
  EXPECT_TRUE(r.root.as_object().contains("after"));
}

TEST(ParserLimits, HugeNumbersAndLines) {
  std::string digits(5'000'000, '7');
  // Five million digits with ".5" overflow a float to inf. Without a fraction they stay a string,
  // and after "0." they round to the nearest double.
  EXPECT_EQ(parse_show("a " + digits + ".5\nb " + digits + "\nc 0." + digits),
            R"({"a":inff,"b":")" + digits + R"(","c":0.7777777777777778f})");
}

TEST(ParserLimits, InvalidUtf8IsNeverSpace) {
  // Bytes of a broken UTF-8 sequence never count as indentation; they stay in the key, and only
  // the whole three-byte ideographic space indents.
  run_cases({
      {"lone lead byte",
       "a\n\xC2"
       "b 1",
       "{\"a\":{},\"\xC2"
       "b\":1}"},
      {"truncated ideographic space",
       "a\n\xE3\x80"
       "b 1",
       "{\"a\":{},\"\xE3\x80"
       "b\":1}"},
      {"whole ideographic space indents",
       "a\n\xE3\x80\x80"
       "b 1",
       R"({"a":{"b":1}})"},
      {"stray continuation", "k v\x80", "{\"k\":\"v\x80\"}"},
      {"truncated at end", "k v \xE2\x80", "{\"k\":\"v \xE2\x80\"}"},
  });
}

TEST(ParserLimits, RandomByteSoupIsDeterministic) {
  // A fixed-seed soup of the fragments that steer the parser, with broken
  // UTF-8, NUL and CR mixed in. Every parse must finish and repeat itself.
  const std::vector<std::string> pieces = {
      "\n",   "\n",      "  ",       " ",         "\t", "\r", "\0"s,       "\xC2", "\xE3\x80", "\xE3\x80\x80",
      "\xFF", "- ",      "-",        "|",         "|+", ":",  "(",         ")",    "[",        "]",
      "#",    "###",     "!active",  "!include ", "a",  "k",  "k:random ", "5",    "1.5",      "'",
      "//",   "inherit", "__proto__"};
  // Fixed-seed xorshift64 steps pick the pieces, so every run builds the same 400 documents.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  for (int doc = 0; doc < 400; ++doc) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      text += pieces[s % pieces.size()];
    }
    // Each document is parsed twice with the same settings; any difference in tree or metadata
    // would show a parse whose result depends on more than its input.
    ParseResult a = parse_with(text, true, false);
    ParseResult b = parse_with(text, true, false);
    ASSERT_TRUE(a.root.is_object());
    ASSERT_EQ(show(a.root), show(b.root)) << doc;
    ASSERT_EQ(a.metadata, b.metadata) << doc;
  }
}

TEST(ParserLimits, LongNestedKeysDoNotMakeMetadataQuadratic) {
  // Twenty nested keys of 200 KB each, then thousands of re-opened children
  // that carry markers: each must not rebuild the 4 MB path.
  std::string text = "!active\n";
  // Twenty nested keys of 200,000 bytes each, the i-th indented i spaces, make an object path of
  // about four megabytes.
  for (int i = 0; i < 20; ++i) text += std::string(i, ' ') + std::string(200'000, 'a' + i) + "\n";
  for (int i = 0; i < 5000; ++i) {
    // Each pair re-opens 'x' at indentation 20 and gives it a marked child, so metadata is
    // recorded 5000 times under the same long path.
    text += std::string(20, ' ') + "x\n" + std::string(21, ' ') + "m:env " + std::to_string(i) + "\n";
  }
  auto start = std::chrono::steady_clock::now();
  ParseResult r = parse_with(text, true, true);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // kTimeScale widens the three-second bound for slower builds.
  EXPECT_LT(seconds, 3.0 * kivo::test::kTimeScale);
  ASSERT_EQ(r.metadata.size(), 1u);
  const auto& [path, inner] = *r.metadata.begin();
  // The path is twenty keys joined by dots plus ".x": 20 × 200,000 + 19 + 2 bytes, which is 20 ×
  // 200,001 + 1.
  EXPECT_EQ(path.size(), 20 * 200'001u + 1);
  EXPECT_TRUE(path.ends_with(".x"));
  EXPECT_TRUE(inner.contains("m"));
}
