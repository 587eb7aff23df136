// parse_to_canonical_json must give, byte for byte, what the Value tree
// writer gives for the same text: checked over documents chosen for the
// sink's corners and over seeded random documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "kivo/api/documents.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/cast.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"
#include "kivo/text/tool.hpp"

using namespace kivo;
using namespace std::string_literals;

namespace {

std::string via_values(std::string_view text) {
  return to_canonical_json(parse_with(text, true, false).root);
}

// Items whose children hold the next list: each level adds an array and an
// object to the tree but only one entry to the parser's stack, so the tree
// grows deeper than the writer's limit.
std::string nested_items(int levels) {
  std::string out, pad;
  for (int i = 0; i < levels; ++i) {
    out += pad + "l\n";
    out += pad + "  - a " + std::to_string(i) + "\n";
    pad += "    ";
  }
  return out;
}

std::string nested_keys(int levels) {
  std::string out, pad;
  for (int i = 0; i < levels; ++i) {
    out += pad + "k" + std::to_string(i % 3) + "\n";
    pad += " ";
  }
  out += pad + "leaf 1\n";
  return out;
}

// One object of `keys` lines over `distinct` names, so names repeat; a name
// is set to a scalar, an object, a list or a block, whichever comes last wins
// in the place of its first appearance.
std::string big_object(std::mt19937_64& rng, int keys, int distinct, const std::string& pad) {
  std::string out;
  for (int i = 0; i < keys; ++i) {
    const std::string key = "key" + std::to_string(rng() % distinct);
    switch (rng() % 6) {
      case 0:
        out += pad + key + "\n" + pad + "  inner " + std::to_string(i) + "\n";
        break;
      case 1:
        out += pad + key + "\n" + pad + "  - " + std::to_string(i) + "\n";
        break;
      case 2:
        out += pad + key + " |\n" + pad + "  line " + std::to_string(i) + "\n";
        break;
      default:
        out += pad + key + " " + std::to_string(i) + "\n";
        break;
    }
  }
  return out;
}

const char* const kKeys[] = {"a",        "b",        "c",         "B",       "_",           "_value",
                             "é",        "z~",       "k\"q",      "k\\s",    "x\x01y",      "x\x7fy",
                             "\xff\xfe", "aaaaaaaa", "aaaaaaaab", "aaaaaaa", "constructor", "k/\xe2\x80\xa8"};

const char* const kValues[] = {"0",
                               "-12",
                               "123456789012345678901",
                               "1.5",
                               "0.1",
                               "-0.0",
                               "3.",
                               "1e5",
                               "\"quoted\"",
                               "'single'",
                               "\"",
                               "true",
                               "false",
                               "null",
                               "a\tb",
                               "a\"b\"",
                               "back\\slash",
                               "\x01\x1f\x7f",
                               "\xc3\xa9/\xc3\xbc",
                               "\xff\x80",
                               "x # note",
                               "y // note",
                               "z//not",
                               "-",
                               "- dash",
                               "|x",
                               "12 34",
                               "\xe2\x80\xa8sep",
                               "9007199254740993.25",
                               "1.0000000000000002"};

const char* const kHinted[] = {"(float) nan",    "(float) -inf", "(float) inf", "(float) 1e300",
                               "(float) 5e-324", "(float) x",    "(int) 42",    "(int) 99999999999999999999",
                               "(bool) true",    "(bool) no",    "(string) 12", "(random) 3",
                               "(unknown) 7",    "(float)",      "(int)"};

const char* const kOther[] = {"# comment",
                              "// comment",
                              "###",
                              "!active",
                              "#!mode:active",
                              "!llm",
                              "!tool",
                              "!use @pkg/x",
                              "!include other.kivo",
                              "x:join",
                              "r:random 1 2 3",
                              "c[min=1, max=3] 2",
                              "m:unique:geo",
                              ":x",
                              "[x]",
                              "(x)",
                              "-",
                              "- ",
                              "-x 1"};

template <std::size_t N>
const char* pick(std::mt19937_64& rng, const char* const (&table)[N]) {
  return table[rng() % N];
}

// A document of random lines whose indentation wanders by a level at a time,
// so keys nest, lists open inside items and later lines return outwards.
std::string random_document(std::mt19937_64& rng) {
  std::string out;
  const int lines = 1 + static_cast<int>(rng() % 80);
  int level = 0;
  for (int n = 0; n < lines; ++n) {
    const int step = static_cast<int>(rng() % 5);
    if (step == 0 && level > 0) {
      level -= 1 + static_cast<int>(rng() % level);
    } else if (step >= 3) {
      ++level;
    }
    std::string pad(static_cast<std::size_t>(level) * 2, ' ');
    if (rng() % 16 == 0) pad += rng() % 2 ? " " : "\t";
    const std::string key = pick(rng, kKeys);
    switch (rng() % 12) {
      case 0:
      case 1:
        out += pad + key + "\n";
        break;
      case 2:
      case 3:
        out += pad + "- " + pick(rng, kValues) + "\n";
        break;
      case 4:
        out += pad + "- " + key + " " + pick(rng, kValues) + "\n";
        break;
      case 5: {
        out += pad + key + (rng() % 2 ? " |" : " |+") + "\n";
        const int body = static_cast<int>(rng() % 4);
        for (int b = 0; b < body; ++b) {
          out += pad + std::string(2 + rng() % 3, ' ') + pick(rng, kValues) + "\n";
        }
        if (rng() % 3 == 0) out += "\n";
        break;
      }
      case 6:
        out += pad + key + pick(rng, kHinted) + "\n";
        break;
      case 7:
        out += pad + pick(rng, kOther) + "\n";
        break;
      case 8:
        out += "\n";
        break;
      default:
        out += pad + key + " " + pick(rng, kValues) + "\n";
        break;
    }
  }
  return out;
}

TEST(ParseToCanonicalJson, MatchesValueWriterOnChosenDocuments) {
  std::mt19937_64 rng(7);
  const std::string big_objects[] = {
      big_object(rng, 9, 9, ""),
      big_object(rng, 40, 12, ""),
      "outer\n" + big_object(rng, 300, 100, "  ") + "after 1\n",
      big_object(rng, 20000, 12000, ""),
      "list\n  - first 1\n" + big_object(rng, 2000, 900, "    "),
  };
  for (const std::string& doc : big_objects) {
    EXPECT_EQ(parse_to_canonical_json(doc, false), via_values(doc));
  }

  const std::string cases[] = {
      "",
      "\xef\xbb\xbf",
      "a 1\nb 2\n",
      "b 1\na\n  x 1.5\n  y\n    - true\n    - null\n",
      // Replacements keep the first place: scalar by object, object by scalar,
      // list by scalar and block by list.
      "a 1\nb 2\na\n  x 1\nb\n  - 3\nb 4\nc |\n  t\nc\n  - 5\n",
      // A list found again after its object gained entries.
      "l\n  - 1\nm 2\nl\n  - 3\n",
      // Items with children, and lists inside items.
      "l\n  - k 1\n    j 2\n  - 3\n  - m\n    n\n      - 4\n      - o 5\n        p 6\n",
      "l\n  - k 1\n     q\n       - 7\n   - z 1\n      y 2\n",
      // An outer item while an item of the inner list is still open: its
      // lines go to the element of that inner list with the same index.
      "l\n  - a 1\n    l\n      - b 1\n        c 2\n      - b 2\n        c 3\n   - d 1\n     e 1\n",
      // Blocks: folded, kept indentation, empty, cut by a less indented line.
      "t |\n  one\n    two\n\n  three\nu |+\n    a\n  b\n      c\nv |\nw 1\n",
      "x\n  t |\n    a\"b\\c\x01\n  n 1\nt |+\n\n",
      // Type hints, non-finite floats and strings that need escapes.
      "f(float) nan\ng(float) -inf\nh(float) 1e21\ni(int) 7\nj(string) 12\nk(bool) true\n",
      "s a\tb\"c\\d\x01\x1f\x7f\xc3\xa9/\nq \"  quoted  \"\nr 'x'\n",
      "k\x01\"\\ 1\n\xff 2\n_value 3\n",
      // Keys that share long prefixes, in byte order B < _ < a.
      "aaaaaaaab 1\naaaaaaaa 2\naaaaaaaaa 3\na 4\nB 5\n_ 6\n\xc3\xa9 7\n",
      "!active\nx:join\n  - 1\ny[min=1] 2\nz(float) 3\n#!mode:static\n",
      "!tool\n!schema\n!use @a/b\n!include c.kivo d\n__proto__ 1\nprototype\n  x 1\n",
      "###\nhidden 1\n###\nshown 2\n// c\n# c\n",
      "a\r\nb 1\r\n\r\nc\r\n  d 2\r\n",
      "n\0ul 1\nm 2\0x\n"s,
      nested_keys(200),
      nested_items(100),
      nested_items(140) + "tail 1\n",
  };
  for (const std::string& doc : cases) {
    EXPECT_EQ(parse_to_canonical_json(doc, false), via_values(doc)) << doc;
  }
}

TEST(ParseToCanonicalJson, MatchesValueWriterOnRandomDocuments) {
  std::mt19937_64 rng(20240611);
  int mismatches = 0;
  for (int i = 0; i < 4000 && mismatches < 5; ++i) {
    const std::string doc = random_document(rng);
    const std::string got = parse_to_canonical_json(doc, false);
    const std::string want = via_values(doc);
    if (got != want) {
      ++mismatches;
      ADD_FAILURE() << "document " << i << ":\n" << doc << "\ngot:  " << got << "\nwant: " << want;
    }
  }
}

// Random hints draw fresh numbers, so only the shape can be compared: the
// default path must honour the hint (an integer, not the text "5").
TEST(ParseToCanonicalJson, RandomHintsAreDrawnByDefault) {
  const std::string json = parse_to_canonical_json("n(random) 5\nf(random:float) x\n");
  EXPECT_EQ(json.find("\"5\""), std::string::npos) << json;
  EXPECT_EQ(parse_to_canonical_json("n(random) 5\n", false), "{\"n\":5}");
}

}  // namespace
