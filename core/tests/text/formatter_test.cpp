#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/time_budget.hpp"
#include "kivo/text/parser.hpp"
#include "common/show.hpp"
#include "common/same_value.hpp"
#include "kivo/text/format.hpp"

using namespace kivo;

namespace {

bool same(const Value& a, const Value& b) { return test::same_value(a, b); }

std::string json(const Value& v) {
  std::string s = kivo::test::show_value(v);
  return s.size() > 400 ? s.substr(0, 400) + "..." : s;
}

// Everything a document means: the tree, the directives, the flags, the mode
// and the per-key metadata. (`truncated` describes the input's size, not its
// meaning.)
::testing::AssertionResult same_meaning(const std::string& a, const std::string& b) {
  ParseResult x = parse_with(a, true, true);
  ParseResult y = parse_with(b, true, true);
  if (!same(x.root, y.root)) {
    return ::testing::AssertionFailure() << "root differs:\n  " << json(x.root) << "\n  " << json(y.root);
  }
  if (x.mode != y.mode) return ::testing::AssertionFailure() << "mode differs";
  if (x.llm != y.llm || x.locked != y.locked || x.tool != y.tool || x.schema != y.schema) {
    return ::testing::AssertionFailure() << "flags differ";
  }
  if (x.includes != y.includes) return ::testing::AssertionFailure() << "includes differ";
  if (x.uses != y.uses) return ::testing::AssertionFailure() << "uses differ";
  if (x.metadata != y.metadata) return ::testing::AssertionFailure() << "metadata differs";
  return ::testing::AssertionSuccess();
}

std::string show(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// The two properties every formatting must have.
void check_properties(const std::string& text) {
  const std::string once = format_document(text);
  EXPECT_TRUE(same_meaning(text, once)) << "input:\n" << show(text) << "\noutput:\n" << show(once);
  const std::string twice = format_document(once);
  EXPECT_EQ(once, twice) << "not idempotent; input:\n" << show(text);
}

}  // namespace

// ----------------------------------------------------------------- layout

TEST(Formatter, CanonicalLayoutTable) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"sorted keys", "b 1\na 2", "a 2\nb 1\n"},
      {"four-space children re-indented, empty line after a node with children",
       "server\n    port 80\n    host x\n", "server\n  host x\n  port 80\n"},
      {"case-insensitive key", "Beta 1\nalpha 2", "alpha 2\nBeta 1\n"},
      {"prefix key sorts first, key ends at ( : [", "ab 1\na:env 2\na(int) 3\na[min:1] 4",
       "a:env 2\na(int) 3\na[min:1] 4\nab 1\n"},
      {"items keep their order", "items\n  - b\n  - a", "items\n  - b\n  - a\n"},
      {"block lines trimmed", "text |\n    one\n      two", "text |\n  one\n  two\n"},
      {"leading directives on top, comment gone", "# note\n!active\nx 1", "!active\n\nx 1\n"},
      {"comment in the value stays", "key 1 # comment", "key 1 # comment\n"},
      {"empty text", "", "\n"},
      {"only comments and blank lines", "# a\n\n// b\n", "\n"},
      {"CRLF, BOM and trailing white space",
       "\xEF\xBB\xBF"
       "b 1  \r\na 2\r\n",
       "a 2\nb 1\n"},
      {"blank lines and comments dropped inside", "a\n\n  # c\n  y 1\n\n  x 2\n", "a\n  x 2\n  y 1\n"},
      {"repeated keys keep their order", "b 1\na 2\nb 3\nB 4", "a 2\nb 1\nb 3\nB 4\n"},
      {"nested objects sorted at every level", "z\n  b\n    d 1\n    c 2\n  a 3\ny 0",
       "y 0\nz\n  a 3\n  b\n    c 2\n    d 1\n"},
      {"top-level nodes with children are separated", "b\n  x 1\na\n  y 2\nc 3",
       "a\n  y 2\n\nb\n  x 1\n\nc 3\n"},
      {"list of objects: item keys sorted, items in order",
       "items\n  - name b\n    z 1\n    a 2\n  - name a\n    q 1",
       "items\n  - name b\n    a 2\n    z 1\n  - name a\n    q 1\n"},
      {"tabs and odd indentation", "a\n\tz 1\n\tb\n\t\tc 2", "a\n  b\n    c 2\n  z 1\n"},
      // The three faults.
      {"|+ block recognised, relative indentation kept", "text |+\n    one\n      two\n    three\na 1",
       "a 1\ntext |+\n  one\n    two\n  three\n"},
      {"|+ lines less indented than the first lose all indentation",
       "t |+\n      one\n    two\n        three", "t |+\n  one\n  two\n    three\n"},
      {"block after a value comment", "t | # note\n  z\n  a", "t | # note\n  z\n  a\n"},
      {"block on a key with markers", "text:env |\n  b\n  a\nz 1", "text:env |\n  b\n  a\n\nz 1\n"},
      {"block on a key with hint and constraints", "t(string)[required] |+\n  a\n   b",
       "t(string)[required] |+\n  a\n   b\n"},
      {"item after a nested key at the same indentation", "items\n  - a\n  sub\n    k 1\n  - b",
       "items\n  - a\n  - b\n\nsub\n  k 1\n"},
      {"indented first line", "  b 1\n  a 2\nc 3", "a 2\nb 1\nc 3\n"},
      {"deeper lines after a value are siblings", "b 1\n  a 2", "a 2\nb 1\n"},
      // The other repairs.
      {"### hides its lines, also in the header", "###\n!llm\nx 1\n###\nb 1\n###\nc 2\n###\na 3",
       "a 3\nb 1\n"},
      {"unclosed ### hides the rest", "a 1\n###\nb 2", "a 1\n"},
      {"#!mode: lines are kept in the header", "!active\n#!mode:static\nx:env 1",
       "!active\n#!mode:static\n\nx:env 1\n"},
      {"mode switch in the middle is a sort barrier", "d 1\nc:env 2\n#!mode:active\nb:env 3\na 4",
       "c:env 2\nd 1\n#!mode:active\na 4\nb:env 3\n"},
      {"flags anywhere go to the top", "b 1\n!llm\na 2", "!llm\n\na 2\nb 1\n"},
      {"!use and !include keep their order", "z 1\n!include b.kivo\n!use @s/p\n!include a.kivo",
       "!include b.kivo\n!include a.kivo\n!use @s/p\nz 1\n"},
      {"list read from a skipped - line keeps that line", "a\n- x\nb 1", "a\n- x\n\nb 1\n"},
      {"comment between key and items: object, items skipped", "items\n# c\n  - a\nz 1", "items\nz 1\n"},
      {"lines deeper than a childless item go to the container", "items\n  - a\n  # c\n    x 1\n  - b",
       "items\n  - a\n  - b\n\nx 1\n"},
      // Lists nest inside items, and a new item ends whatever the one before
      // it opened, so item children sort freely.
      {"nested lists of objects",
       "servers\n    - name b\n      tags\n         - x\n         - y\n      port 2\n    - name a\n"
       "      meta\n        z 1\n        c 2",
       "servers\n  - name b\n    port 2\n    tags\n      - x\n      - y\n  - name a\n    meta\n"
       "      c 2\n      z 1\n"},
      {"item after a nested object", "l\n  - a\n    z 1\n    m\n      x 1\n  - b\n    y 2",
       "l\n  - a\n    m\n      x 1\n    z 1\n  - b\n    y 2\n"},
      {"item after a nested list", "a\n  - x\n    in\n      - 1\n      - 2\n  - y",
       "a\n  - x\n    in\n      - 1\n      - 2\n  - y\n"},
      {"empty object keeps an item from ending with it", "l\n  - a\n    zz\n    b 1\n  - c",
       "l\n  - a\n    zz\n    b 1\n  - c\n"},
      {"- line that made a list inside an item goes where no list takes it", "o\n  - i\n    a\n    - x",
       "o\n  - i\n    a\n- x\n  - x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_document(c.in), c.out) << c.name;
    EXPECT_TRUE(same_meaning(c.in, c.out)) << c.name;
    EXPECT_EQ(format_document(c.out), c.out) << c.name << " (idempotence)";
  }
}

// ----------------------------------------------------------------- meaning

// Documents whose reading hangs on parser corners: whatever layout comes out,
// it must read the same and be stable.
TEST(Formatter, TrickyDocumentsKeepTheirMeaning) {
  using namespace std::string_literals;
  const std::string cases[] = {
      // items whose lines the parser looks up below an open key
      "items\n  - a\n  sub\n  - b\n    c 1",
      "servers\n  - name a\n    meta\n      x 1\n  - name b\n    port 2",
      "servers\n  - name a\n    port 1\n    meta\n      x 1\n  - name b\n    port 2",
      "items\n  - a\n      x 1\n    - b\n      y 2",
      // a nested list ends the outer one
      "servers\n  - name a\n    tags\n      - x\n  - name b",
      // an item list key overwritten, then items for it
      "items\n  - a\n  items 5\n  - b\n    c 1",
      // an empty object as an item's last line, then an item
      "l\n  - a\n    z 1\n    m\n    # c\n  - b",
      "l\n  - a\n    m\n    z 1\n  - b\n    y 2",
      // lookahead through comments, ### and directives
      "a\n###\n- x\n###\n  b 1",
      "items\n  - a\n    !llm\n  - b",
      "items\n  - a\n    #!mode:active\n    x:env 1\n  - b",
      "t |\n  a\n# c\n  b 1",
      "t |+\n  a\n###\n  hidden\n###\n  b 1",
      // skipped lines that close lists
      "items\n  - a\n    x 1\n(g\n    y 2\n  - b",
      "items\n  - a\n__proto__ 1\n  - b\nz 1",
      // markers that open lists or take the value
      "c:random 70 20 10\n  - red\n  - blue\nb 1",
      "p:random a b\n  x 1",
      "k:inherit base\n  x 1\nbase\n  y 2",
      "k:join\n  x 1\n  - a",
      // metadata on the same path from different keys
      "!active\nservers\n  - name a\n    port:env 1\nport:env 2",
      "!active\nb\n  x:env 1\na.b\n  x:env 2",
      "!active\nz:env 1\n#!mode:static\na:env 2\n!active\nz:env 3",
      // repeated keys in every shape
      "a\n  x 1\nb 1\na 5\na\n  y 2",
      "a 1\n  b 2\nb 3",
      // indentation with tabs and Unicode spaces
      "a\n\t b 1\n \tc 2\n\xC2\xA0d 3",
      "t |+\n\t\tone\n\t\t\ttwo\n\xC2\xA0x",
      // an inner list whose key line is deeper than the next item
      "a |\0\0\0\0\0mode:static\nb\n  - 2\n  c\n   \0\0b\n  - 2\n  c\n   \0\0\0\0 d 3\n  - 3hts\x0b"s,
      // a new list over an open one's key takes its items
      "items\n  - a\n  items:join\n  - b",
      // lists opened by markers, one inside the other's key indentation
      "c:join\n a:join\n  - x\n - y",
      "a\n    - x\n      k\n  b:join\n     - y\n    - z\n - w",
      // a key less indented than the items, read after the list opened
      "items\n    - a\n  sub\n    x 1\n    - b\n      c 1",
      // an empty object as an item's last line, before another item
      "l\n  - a\n    m\n      e\n  - b",
      // the same where later lines hide the difference from one reading
      "b\n - -0\n  sub\n k:join\n - true\n b(int)",
      "a \n    - a=w  |\xff\xff\xff\xffm{\n t:random ,*2 3\n \n   x\n    - a=w  \n  - na}d \x88\n   J\n  1\n"
      "  - 3\x00  one\xff\xff\xffm{\n t:random ,*2 \n  1\n  - 3\n"s,
      // an item filed under the new list over its list's key, with a child
      "l\n  - a\n  l\n  - b\n   (g\n(h",
      "se]e{m\n  - a\n   /naq\n   -\x00\x80\x00\x00\x00\x00\x00\x00\x00   one\n  2\n  - a\n  se]e{m\n  - a\n"
      "   /naq\n   -\x00\x80\x00\x00\x00\x00\x00\x00\x00   one\n  2\n  - a\n   -porn -porna\n- "s,
  };
  for (const std::string& c : cases) check_properties(c);
}

TEST(Formatter, DepthLimitStillMakesProgress) {
  // 200 levels: the parser stops opening objects after 128 entries and reads
  // deeper lines into the container on top.
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += std::string(static_cast<std::size_t>(i), ' ') + "k" + std::to_string(i) + "\n";
  s += std::string(300, ' ') + "- a\nz 1\n";
  check_properties(s);
  // k0 to k126 open objects; k127 to k199 are read into k126's object and
  // are written as its children at 254 spaces; "- a" is an item of k199.
  const std::string out = format_document(s);
  EXPECT_NE(out.find("\n" + std::string(254, ' ') + "k128\n"), std::string::npos);
  EXPECT_NE(out.find("\n" + std::string(254, ' ') + "k199\n" + std::string(256, ' ') + "- a\n"),
            std::string::npos);
  EXPECT_EQ(out.find(std::string(257, ' ')), std::string::npos);
  std::string t;
  for (int i = 0; i < 200; ++i) t += std::string(static_cast<std::size_t>(2 * i), ' ') + "k\n";
  for (int i = 0; i < 200; ++i)
    t += std::string(static_cast<std::size_t>(400 - 2 * i), ' ') + "v" + std::to_string(i) + " 1\n";
  check_properties(t);
}

// ----------------------------------------------------------------- random

namespace {

// Documents from a pool of line shapes that exercise the parser's corners:
// nested keys at changing indentation, lists with object items and nested
// children, "|" and "|+" blocks with deeper lines, comments, ### blocks,
// directives at the top and in the middle, repeated keys, markers, type
// hints, constraints, indented first lines, tabs, CRLF and blank lines.
class MessyDocs {
 public:
  // `deep`: long documents that mostly climb, past the parser's 128 entries.
  explicit MessyDocs(std::uint64_t seed, bool deep = false) : rng_(seed), deep_(deep) {}

  std::string next() {
    std::string doc;
    if (chance(5)) doc += "\xEF\xBB\xBF";
    const bool crlf = chance(10);
    const int n = deep_ ? pick(120, 260) : pick(1, 30);
    std::vector<int> levels{pick(0, 3) == 0 ? pick(1, 4) : 0};
    for (int i = 0; i < n; ++i) {
      int cur = levels.back();
      int r = pick(0, 9);
      if (deep_ && r < 8) r = 0;
      if (r < 3) {
        cur += pick(0, 1) ? 2 : pick(1, 4);
        levels.push_back(cur);
      } else if (r < 6 && levels.size() > 1) {
        levels.resize(static_cast<std::size_t>(pick(1, static_cast<int>(levels.size()))));
        cur = levels.back();
      }
      if (chance(8)) doc += crlf ? "\r\n" : "\n";
      if (!deep_ && chance(12)) {
        list_fragment(doc, cur, 0, crlf ? "\r\n" : "\n");
        continue;
      }
      doc += indent(cur) + line() + (chance(10) ? " \t" : "") + (crlf ? "\r\n" : "\n");
    }
    if (chance(20)) doc.pop_back();
    return doc;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }
  template <std::size_t N>
  const char* any(const char* const (&pool)[N]) {
    return pool[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }

  std::string indent(int n) {
    if (chance(8) && n > 0) return "\t" + std::string(static_cast<std::size_t>(n - 1), ' ');
    if (chance(3) && n > 1) return "\xC2\xA0" + std::string(static_cast<std::size_t>(n - 2), ' ');
    return std::string(static_cast<std::size_t>(n), ' ');
  }

  std::string key() {
    static const char* const keys[] = {"a",    "b", "B", "items", "sub",  "name",
                                       "port", "x", "y", "x.y",   "tags", "k"};
    return any(keys);
  }

  std::string value() {
    static const char* const values[] = {"1",    "two",     "3.5", "true", "null", "#fff",
                                         "a//b", "\"q s\"", "x y", "nan",  "-0"};
    return any(values);
  }

  // A list whose items hold keys, objects and lists of their own, with more
  // items after the nested parts and keys between the items: where the
  // parser pops what an earlier item opened and picks the list an item
  // belongs to. Steps vary, and some items sit off the others' indentation.
  void list_fragment(std::string& doc, int at, int depth, const std::string& nl) {
    doc += indent(at) + key() + (chance(25) ? ":join" : "") + nl;
    const int item_at = at + pick(1, 3);
    const int items = pick(1, 4);
    for (int i = 0; i < items; ++i) {
      const int ia = chance(15) ? std::max(0, item_at + pick(-2, 1)) : item_at;
      doc += indent(ia) + "- " + (chance(50) ? key() + " " + value() : chance(50) ? key() : value()) + nl;
      if (chance(65)) {
        const int ca = ia + pick(1, 3);
        const int kids = pick(1, 3);
        for (int k = 0; k < kids; ++k) {
          const int r = pick(0, 9);
          if (r < 3) {
            doc += indent(ca) + key() + " " + value() + nl;
          } else if (r < 6) {
            doc += indent(ca) + key() + nl;
            const int grand = chance(80) ? pick(1, 2) : 0;
            for (int g = 0; g < grand; ++g) doc += indent(ca + pick(1, 2)) + key() + " " + value() + nl;
          } else if (r < 8 && depth < 3) {
            list_fragment(doc, ca, depth + 1, nl);
          } else {
            doc += indent(ca) + line() + nl;
          }
        }
      }
      if (chance(15)) {
        // A key between items, at the items' indentation or between theirs
        // and the list key's, sometimes with children.
        doc +=
            indent(at + pick(1, std::max(1, item_at - at))) + key() + (chance(50) ? " " + value() : "") + nl;
        if (chance(50)) doc += indent(item_at + pick(1, 3)) + key() + " " + value() + nl;
      }
    }
  }

  std::string line() {
    switch (pick(0, 35)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return key() + " " + value();
      case 4:
      case 5:
      case 6:
        return key();
      case 7:
        return key() + " |";
      case 8:
        return key() + " |+";
      case 9:
        return key() + " | # note";
      case 10:
        return key() + ":env |+";
      case 11:
        return key() + ":env " + value();
      case 12:
        return key() + "(int) 5";
      case 13:
        return key() + "[min:1, required] 3";
      case 14:
        return key() + ":join";
      case 15:
        return key() + (chance(50) ? ":random 1 2" : ":inherit base");
      case 16:
      case 17:
      case 18:
        return "- " + value();
      case 19:
      case 20:
        return "- " + key() + " " + value();
      case 21:
        return "- " + key();
      case 22:
        return chance(50) ? "# comment" : "// comment";
      case 23:
        return "###";
      case 24:
        return chance(50) ? "!active" : (chance(50) ? "#!mode:static" : "#!mode:active");
      case 25:
        return chance(50) ? "!llm" : "!tool";
      case 26:
        return chance(50) ? "!use @s/" + key() : "!include d/" + key() + ".kivo";
      case 27:
        return chance(50) ? "(garbage" : (chance(50) ? "-5" : "__proto__ 1");
      case 28:
        return "text with words";
      case 29:
        return key() + " 1 # c";
      case 30:
        return "!foo bar";
      case 31:
        return key() + "(int)";
      case 32:
        return chance(50) ? "- " + key() + " |" : "- __proto__ 1";
      case 33:
        return chance(50) ? std::string("a\0b 1", 5) : "k v\rw";
      case 34:
        return chance(50) ? "\xff\xfe x" : "k \xe2\x80";
      default:
        return "- " + key() + ":env " + value();
    }
  }

  std::mt19937_64 rng_;
  bool deep_;
};

void check_random(MessyDocs& gen, int count) {
  int failures = 0;
  for (int i = 0; i < count && failures < 5; ++i) {
    const std::string doc = gen.next();
    const std::string once = format_document(doc);
    auto m = same_meaning(doc, once);
    const std::string twice = format_document(once);
    if (!m || once != twice) {
      ++failures;
      ADD_FAILURE() << "document " << i << ":\n"
                    << show(doc) << "\noutput:\n"
                    << show(once) << (m ? "" : "\nmeaning: ") << (m ? "" : m.message())
                    << (once == twice ? "" : "\nsecond pass:\n" + show(twice));
    }
  }
}

}  // namespace

TEST(Formatter, RandomDocumentsKeepMeaningAndAreStable) {
  MessyDocs gen(20240611);
  check_random(gen, 4000);
}

TEST(Formatter, RandomDeepDocumentsKeepMeaningAndAreStable) {
  MessyDocs gen(99, true);
  check_random(gen, 300);
}

// ----------------------------------------------------------------- clean trees

namespace {

// A random tree written with varied (but consistent) indentation, and the
// canonical text it must format to: keys sorted case-insensitively and
// stably, two spaces per level, items and block lines in order.
struct TreeDocs {
  explicit TreeDocs(std::uint64_t seed) : rng(seed) {}

  struct Out {
    std::string messy;
    std::string canonical;
  };

  struct Node {
    std::string line;                // trimmed
    std::vector<Node> children;      // object children (or item children)
    std::vector<Node> items;         // list items
    std::vector<std::string> block;  // block lines, relative indentation included
    bool keep = false;               // "|+"
  };

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  std::string key() {
    static const char* const keys[] = {"alpha", "Beta", "gamma", "delta", "eps",
                                       "b",     "a",    "Zed",   "port",  "name"};
    return keys[pick(0, 9)];
  }

  Node scalar() {
    static const char* const tails[] = {" 1", " x", ":env HOME", "(int) 4", "[min:1] 2", " v # c"};
    return Node{key() + tails[pick(0, 5)], {}, {}, {}, false};
  }

  Node block() {
    Node n;
    n.keep = pick(0, 1) == 1;
    n.line = key() + (n.keep ? " |+" : " |");
    int lines = pick(1, 3);
    for (int i = 0; i < lines; ++i) {
      std::string rel = n.keep && i > 0 ? std::string(static_cast<std::size_t>(pick(0, 2)), ' ') : "";
      n.block.push_back(rel + (pick(0, 3) == 0 ? "- not an item" : "line " + std::to_string(i)));
    }
    return n;
  }

  // A child of an object or an item: objects and lists nest inside items
  // too, since a new item ends whatever the one before it opened.
  Node child(int depth) {
    int r = pick(0, 9);
    if (r < 5 || depth > 3) return scalar();
    if (r < 6) return block();
    if (r < 8) return object(depth + 1);
    return list(depth + 1);
  }

  Node object(int depth) {
    Node n{key(), {}, {}, {}, false};
    int count = pick(1, 4);
    for (int i = 0; i < count; ++i) n.children.push_back(child(depth));
    return n;
  }

  Node list(int depth) {
    Node n{key(), {}, {}, {}, false};
    int count = pick(1, 3);
    for (int i = 0; i < count; ++i) {
      Node item{
          "- " + (pick(0, 1) ? key() + " " + std::to_string(i) : std::string("plain")), {}, {}, {}, false};
      if (pick(0, 1)) {
        int kids = pick(1, 3);
        for (int k = 0; k < kids; ++k) item.children.push_back(child(depth + 1));
      }
      n.items.push_back(item);
    }
    return n;
  }

  static std::string sort_key(const std::string& line) {
    std::size_t end = line.find_first_of(" \t(:[");
    std::string k = line.substr(0, end);
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
  }

  static void sort_tree(std::vector<Node>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Node& x, const Node& y) { return sort_key(x.line) < sort_key(y.line); });
    for (Node& n : v) {
      sort_tree(n.children);
      for (Node& it : n.items) sort_tree(it.children);
    }
  }

  void write_messy(const std::vector<Node>& v, int indent, int step, std::string& out) {
    for (const Node& n : v) {
      out += std::string(static_cast<std::size_t>(indent), ' ') + n.line + "\n";
      // A comment right after a list key would make it an object, and one
      // after a block key would close the block.
      if (n.items.empty() && n.block.empty() && pick(0, 6) == 0)
        out += std::string(static_cast<std::size_t>(pick(0, 8)), ' ') + "# note\n\n";
      int inner = indent + step;
      write_messy(n.children, inner, step, out);
      for (const Node& it : n.items) {
        out += std::string(static_cast<std::size_t>(inner), ' ') + it.line + "\n";
        write_messy(it.children, inner + step, step, out);
      }
      for (const std::string& b : n.block)
        out += std::string(static_cast<std::size_t>(inner + 1), ' ') + b + "\n";
    }
  }

  static void write_canonical(const std::vector<Node>& v, int indent, std::string& out) {
    for (const Node& n : v) {
      const std::size_t before = out.size();
      out += std::string(static_cast<std::size_t>(indent), ' ') + n.line + "\n";
      write_canonical(n.children, indent + 2, out);
      for (const Node& it : n.items) {
        out += std::string(static_cast<std::size_t>(indent + 2), ' ') + it.line + "\n";
        write_canonical(it.children, indent + 4, out);
      }
      for (const std::string& b : n.block) {
        std::string line = n.keep ? b : b.substr(b.find_first_not_of(' '));
        out += std::string(static_cast<std::size_t>(indent + 2), ' ') + line + "\n";
      }
      if (indent == 0 && out.find('\n', before) + 1 != out.size()) out += "\n";
    }
  }

  Out next() {
    std::vector<Node> top;
    int count = pick(1, 6);
    for (int i = 0; i < count; ++i) {
      int r = pick(0, 3);
      top.push_back(r == 0 ? scalar() : r == 1 ? object(0) : r == 2 ? list(0) : block());
    }
    Out o;
    write_messy(top, pick(0, 1) ? 0 : pick(1, 3), pick(1, 4), o.messy);
    sort_tree(top);
    write_canonical(top, 0, o.canonical);
    while (!o.canonical.empty() && o.canonical.back() == '\n') o.canonical.pop_back();
    o.canonical += "\n";
    return o;
  }

  std::mt19937_64 rng;
};

}  // namespace

TEST(Formatter, CleanTreesFormatToTheirCanonicalText) {
  TreeDocs gen(77);
  int failures = 0;
  for (int i = 0; i < 1500 && failures < 5; ++i) {
    TreeDocs::Out o = gen.next();
    std::string got = format_document(o.messy);
    if (got != o.canonical || !same_meaning(o.messy, got)) {
      ++failures;
      ADD_FAILURE() << "document " << i << ":\n"
                    << show(o.messy) << "\nexpected:\n"
                    << show(o.canonical) << "\ngot:\n"
                    << show(got);
    }
  }
}

// ----------------------------------------------------------------- size

TEST(Formatter, LargeInputsStayLinear) {
  using clock = std::chrono::steady_clock;
  // Two million lines: nested pairs, so half the segments need re-reading.
  std::string big;
  big.reserve(16'000'000);
  for (int i = 0; big.size() < 15'000'000; ++i) {
    big += "k" + std::to_string(i % 1000) + "\n  - v\n  - w\n";
  }
  auto t0 = clock::now();
  std::string out = format_document(big);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
  EXPECT_TRUE(same_meaning(big, out));
  EXPECT_LT(ms, 20000 * kivo::test::kTimeScale) << "two million lines took " << ms << " ms";

  // Indentation that deepens by one space per line, 5,000 lines deep (12 MB).
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += std::string(static_cast<std::size_t>(i), ' ') + "k\n";
  t0 = clock::now();
  out = format_document(deep);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
  EXPECT_TRUE(same_meaning(deep, out));
  EXPECT_EQ(format_document(out), out);
  EXPECT_LT(ms, 5000 * kivo::test::kTimeScale);

  // One line indented by 100,000 spaces below a key.
  std::string wide = "a\n" + std::string(100000, ' ') + "b 1\n";
  EXPECT_EQ(format_document(wide), "a\n  b 1\n");

  // One space per level would become two: the canonical text would pass the
  // 16 MiB the parser reads, so segments keep their original layout.
  std::string narrow;
  while (narrow.size() < 15'000'000) {
    for (int d = 0; d < 100; ++d)
      narrow += std::string(static_cast<std::size_t>(d), ' ') + "k" + std::to_string(d) + "\n";
  }
  out = format_document(narrow);
  EXPECT_LE(out.size(), MAX_INPUT_BYTES);
  EXPECT_TRUE(same_meaning(narrow, out));
  EXPECT_EQ(format_document(out), out);
}
