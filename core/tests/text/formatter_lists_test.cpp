// Segments whose lists are plain (items holding only scalar keys one level
// below them) are written without being re-read. These tests hold the
// formatter to the output it gives when every segment with a list is re-read
// and compared, on documents built around lists and their corners.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../../src/text/formatter_impl.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;

namespace {

class ListDocs {
 public:
  explicit ListDocs(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    std::string doc;
    if (chance(10)) doc += "!active\n";
    const int sections = pick(1, 6);
    for (int s = 0; s < sections; ++s) {
      doc += key() + "\n";
      const int fields = pick(1, 5);
      for (int f = 0; f < fields; ++f) field(doc, 2, 0);
      if (chance(10)) doc += odd_line(pick(0, 4)) + "\n";
    }
    return doc;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }
  template <std::size_t N>
  const char* any(const char* const (&pool)[N]) {
    return pool[static_cast<std::size_t>(pick(0, static_cast<int>(N) - 1))];
  }
  static std::string pad(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

  std::string key() {
    static const char* const keys[] = {"a", "b", "B", "tags", "path", "name", "x.y", "port", "k", "tags"};
    return any(keys);
  }
  std::string value() {
    static const char* const values[] = {"1", "two", "3.5", "true", "null", "'q s'", "x y", "-0", "|x"};
    return any(values);
  }
  // Lines that bend the reading of what is around them.
  std::string odd_line(int at) {
    static const char* const odd[] = {"# note",   "// note",     "###",          "!use @s/k",
                                      "(garbage", "- stray",     "k |",          "k:join",
                                      "k(int) 5", "__proto__ 1", "#!mode:static"};
    return pad(at) + any(odd);
  }

  void field(std::string& doc, int at, int depth) {
    const int r = pick(0, 9);
    if (r < 3 || depth > 2) {
      doc += pad(at) + key() + " " + value() + "\n";
    } else if (r < 5) {
      doc += pad(at) + key() + "\n";
      const int n = pick(0, 3);
      for (int i = 0; i < n; ++i) field(doc, at + pick(1, 3), depth + 1);
    } else {
      list(doc, at, depth);
    }
  }

  void list(std::string& doc, int at, int depth) {
    doc += pad(at) + key() + (chance(15) ? ":unique" : "") + "\n";
    const int item_at = at + (chance(85) ? 2 : pick(1, 4));
    const int items = pick(1, 4);
    for (int i = 0; i < items; ++i) {
      const int ia = chance(8) ? item_at + pick(-1, 1) : item_at;
      if (chance(40)) {
        doc += pad(ia) + "- " + value() + "\n";
      } else {
        doc += pad(ia) + "- " + key() + (chance(80) ? " " + value() : "") + "\n";
        const int kids = pick(0, 3);
        const int ka = ia + (chance(85) ? 2 : pick(1, 4));
        for (int k = 0; k < kids; ++k) {
          if (chance(8)) doc += odd_line(chance(50) ? ka : pick(0, ka + 2)) + "\n";
          if (chance(10) && depth < 2) {
            field(doc, ka, depth + 1);
          } else {
            doc += pad(chance(90) ? ka : ka + pick(-1, 2)) + key() + " " + value() + "\n";
          }
        }
      }
      if (chance(6)) doc += odd_line(pick(at, item_at + 2)) + "\n";
      if (chance(5)) doc += pad(at + 1) + key() + " " + value() + "\n";
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

TEST(FormatterLists, PlainListsFormatAsWhenReRead) {
  ListDocs gen(20261213);
  int failures = 0;
  for (int i = 0; i < 6000 && failures < 5; ++i) {
    const std::string doc = gen.next();
    const std::string got = format_document(doc);
    const std::string want = text::format_document_rechecking_lists(doc);
    if (got != want) {
      ++failures;
      ADD_FAILURE() << "document " << i << ":\n" << doc << "\nformatted:\n" << got << "\nre-read:\n" << want;
    }
  }
}

TEST(FormatterLists, CornersAroundPlainLists) {
  // Each differs from a plain list in one way that changes its reading.
  const char* const docs[] = {
      "s\n  k\n    - a 1\n      # c\n      b 2\n",  // a comment ends the item's children
      "s\n  k\n    - a 1\n   x 1\n    - b 2\n",     // a key between items
      "s\n  k\n    - a 1\n      o\n        p 1\n",  // an object inside an item
      "s\n  k\n    - a 1\n     - b\n    - c 2\n",   // items off each other's indentation
      "s\n  k\n    - a\n      t\n        - 1\n",    // a list inside an item
      "s\n  k\n    - b 1\n      a 1\n      b 2\n",  // a child repeating the first key
      "s\n  k\n    - z 1\n      y |\n        t\n",  // a block inside an item
  };
  for (const char* doc : docs) {
    const std::string once = format_document(doc);
    EXPECT_EQ(once, text::format_document_rechecking_lists(doc)) << doc;
    EXPECT_TRUE(parse_with(doc, true, false).root == parse_with(once, true, false).root) << doc << once;
    EXPECT_EQ(format_document(once), once) << doc;
  }
}
