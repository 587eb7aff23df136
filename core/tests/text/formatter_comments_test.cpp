/*
 * Checks format_document_keeping_comments. It orders keys like the canonical formatter while
 * moving each comment with the entry it sits above. Trailing comments stay on their line, tails
 * stay at the end of their block, and comments among the top directives stay in place. Every
 * result must parse to the same meaning as its input, be unchanged by a second pass and lose no
 * comment line. A placement table, a byte comparison with format_document on comment-free input
 * and random documents cover this.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/same_value.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/format_comments.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;

namespace {

bool same(const Value& a, const Value& b) { return test::same_value(a, b); }

bool same_meaning(const std::string& a, const std::string& b) {
  // Meaning is the root value plus every directive-derived field of the parse result; where
  // comments sit does not enter it.
  ParseResult x = parse_with(a, true, false);
  ParseResult y = parse_with(b, true, false);
  return same(x.root, y.root) && x.mode == y.mode && x.llm == y.llm && x.locked == y.locked &&
         x.tool == y.tool && x.schema == y.schema && x.includes == y.includes && x.uses == y.uses &&
         x.metadata == y.metadata;
}

// Splits on '\n', trims spaces, tabs and CRs from both ends, and drops blank lines; the <= lets a
// final line without a newline be read.
std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    const std::size_t a = line.find_first_not_of(" \t\r");
    if (a != std::string::npos) out.push_back(line.substr(a, line.find_last_not_of(" \t\r") - a + 1));
    pos = end + 1;
  }
  return out;
}

// Comment lines ("#", "//" and "###" lines, not "#!mode:") of `in` missing
// from `out`, counted as a multiset.
std::vector<std::string> lost_comments(const std::string& in, const std::string& out) {
  std::map<std::string, int> have;
  for (const std::string& l : trimmed_lines(out)) ++have[l];
  std::vector<std::string> lost;
  for (const std::string& l : trimmed_lines(in)) {
    // Lines starting with "#" or "//", "###" markers included, count as comment lines; "#!mode:"
    // lines are not counted.
    if (!(l.starts_with("#") || l.starts_with("//")) || l.starts_with("#!mode:")) continue;
    // Counts as a multiset: each copy in the input needs its own copy in the output, and the map
    // starts missing lines at zero, so a shortfall goes negative.
    if (--have[l] < 0) lost.push_back(l);
  }
  return lost;
}

}  // namespace

TEST(FormatterComments, PlacementTable) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"a comment travels with its key", "b 1\n# about a\na 2", "# about a\na 2\nb 1\n"},
      {"trailing comment stays on its line", "b 1 # one\na 2 // two", "a 2 // two\nb 1 # one\n"},
      {"tail stays at the end of its block", "s\n  z 1\n  a 2\n  # tail\nb 0",
       "b 0\ns\n  a 2\n  z 1\n  # tail\n"},
      {"nested comment re-indented with its key", "s\n    z 1\n    // about a\n    a 2",
       "s\n  // about a\n  a 2\n  z 1\n"},
      {"top comment and blank line stay on top", "# file\n\nb 1\na 2", "# file\n\na 2\nb 1\n"},
      {"top comment without a blank line travels", "# about b\nb 1\na 2", "a 2\n# about b\nb 1\n"},
      {"comments below the directives travel", "!llm\n# about b\nb 1\na 2", "!llm\n\na 2\n# about b\nb 1\n"},
      {"comments among directives stay on top", "# file\n!active\n# more\n!llm\nb:env 1\na 2",
       "# file\n!active\n# more\n!llm\n\na 2\nb:env 1\n"},
      {"document tail stays last", "b 1\na 2\n# end", "a 2\nb 1\n# end\n"},
      {"comment on an item travels with it", "l\n  - b\n  # about c\n  - c",
       "l\n  - b\n  # about c\n  - c\n"},
      {"comment of an item's first child goes above the item",
       "l\n  - first\n  - name x\n    z 1\n    # about a\n    a 2\nq 0",
       "l\n  - first\n  # about a\n  - name x\n    a 2\n    z 1\n\nq 0\n"},
      {"where that would end the list, above the entry", "l\n  - name x\n    z 1\n    # about a\n    a 2",
       "# about a\nl\n  - name x\n    a 2\n    z 1\n"},
      {"tail of an item", "l\n  - a\n    # under a\n  - b", "l\n  - a\n    # under a\n  - b\n"},
      {"### block travels whole", "b 1\n###\nhidden 1\n- x\n###\na 2", "###\nhidden 1\n- x\n###\na 2\nb 1\n"},
      {"unclosed ### goes last", "b 1\n###\nc 3\na 2", "b 1\n###\nc 3\na 2\n"},
      {"comment in a block is block text", "t |\n  # kept\n  x\na 1", "a 1\nt |\n  # kept\n  x\n"},
      {"comment between key and dash keeps the object", "items\n# c\n  - a\nz 1", "items\n# c\nz 1\n"},
      {"only comments", "# a\n// b\n", "# a\n// b\n"},
      {"no comments: the canonical layout", "b\n  y 1\n  x 2\na 1", "a 1\nb\n  x 2\n  y 1\n"},
  };
  // Each case is checked four ways: the exact text, the same meaning, idempotence on a second pass
  // and no lost comments.
  for (const auto& c : cases) {
    const std::string once = format_document_keeping_comments(c.in);
    EXPECT_EQ(once, c.out) << c.name;
    EXPECT_TRUE(same_meaning(c.in, once)) << c.name;
    EXPECT_EQ(format_document_keeping_comments(once), once) << c.name << " (idempotence)";
    EXPECT_TRUE(lost_comments(c.in, once).empty()) << c.name;
  }
}

// Without comments the result is the canonical formatter's, byte for byte.
TEST(FormatterComments, WithoutCommentsSameAsCanonical) {
  // Inputs cover directives, type hints and constraints, nested lists, a "|+" block, a "#!mode:"
  // line and leading non-ASCII bytes, none with a comment line.
  const std::string docs[] = {
      "b 1\na 2",
      "!llm\n!active\nz:env 1\ny(int) 2\nx[min:1] 3",
      "items\n  - name b\n    z 1\n    a 2\n  - name a\n    q 1",
      "text |+\n    one\n      two\nz\n  k 1\nd 1\n#!mode:active\nc:env 1\n",
      "o\n  - i\n    a\n    - x",
      "\xEF\xBB\xBF\xEF\xBB\xBFk 1\na 2",
  };
  for (const std::string& d : docs) EXPECT_EQ(format_document_keeping_comments(d), format_document(d)) << d;
}

namespace {

// Random documents of the lines whose reading depends on their neighbours:
// empty keys, items with and without children, blocks, lists by marker,
// directives, "###", and comments (each one unique, so a lost one shows).
class CommentedDocs {
 public:
  explicit CommentedDocs(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    std::string doc;
    const int lines = pick(1, 24);
    for (int i = 0; i < lines; ++i) {
      // The indent is 0 to 8 spaces in steps of two, with one extra space on about one line in
      // ten, so misaligned indents also occur.
      doc.append(static_cast<std::size_t>(pick(0, 4) * 2 + (pick(0, 9) == 0 ? 1 : 0)), ' ');
      doc += line();
      // About one line in eight is followed by a blank line, which affects whether a top comment
      // stays on top.
      doc += pick(0, 7) == 0 ? "\n\n" : "\n";
    }
    return doc;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Keys come from only six letters, so duplicate keys among siblings are common.
  std::string key() { return std::string(1, static_cast<char>('a' + pick(0, 5))); }

  std::string line() {
    switch (pick(0, 17)) {
      case 0:
      case 1:
        return key() + " " + std::to_string(pick(0, 9));
      case 2:
      case 3:
        return key();
      case 4:
        return "- " + key();
      case 5:
        return "- " + key() + " " + std::to_string(pick(0, 9));
      case 6:
        return key() + (pick(0, 1) ? " |" : " |+");
      case 7:
        return key() + ":join";
      case 8:
      case 9:
      case 10:
        // The counter makes every comment text unique, including the trailing ones of the ":env"
        // lines, so a lost comment cannot be matched by another copy.
        return "# c" + std::to_string(++comments_);
      case 11:
        return "// c" + std::to_string(++comments_);
      case 12:
        return "###";
      case 13:
        return pick(0, 1) ? "!active" : "#!mode:static";
      case 14:
        return "!llm";
      case 15:
        return key() + ":env " + std::to_string(pick(0, 9)) + " # t" + std::to_string(++comments_);
      case 16:
        return "(garbage";
      default:
        return "text with words";
    }
  }

  std::mt19937_64 rng_;
  int comments_ = 0;
};

std::string show(const std::string& s) {
  std::string out;
  // Shows each newline as a literal "\n" before the line break, so blank lines and trailing
  // newlines are visible in failure output.
  for (char c : s) out += c == '\n' ? std::string("\\n\n") : std::string(1, c);
  return out;
}

}  // namespace

TEST(FormatterComments, RandomDocumentsKeepMeaningCommentsAndAreStable) {
  // A fixed seed makes the reported document numbers repeat between runs on the same standard
  // library.
  CommentedDocs gen(20261213);
  int failures = 0;
  // Stops after five failures so the output stays readable.
  for (int i = 0; i < 6000 && failures < 5; ++i) {
    const std::string doc = gen.next();
    const std::string once = format_document_keeping_comments(doc);
    const std::string twice = format_document_keeping_comments(once);
    const std::vector<std::string> lost = lost_comments(doc, once);
    const bool meaning = same_meaning(doc, once);
    // A document fails if its meaning changes, a second pass changes the text, or a comment line
    // is missing; the message shows the first lost line and the second pass when it differs.
    if (!meaning || once != twice || !lost.empty()) {
      ++failures;
      ADD_FAILURE() << "document " << i << ":\n"
                    << show(doc) << "\noutput:\n"
                    << show(once) << (meaning ? "" : "\nmeaning differs")
                    << (lost.empty() ? "" : "\nlost: " + lost[0])
                    << (once == twice ? "" : "\nsecond pass:\n" + show(twice));
    }
  }
}
