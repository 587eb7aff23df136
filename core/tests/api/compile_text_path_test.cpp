// compile(text) builds its own compact tree instead of the Value tree; its
// images must be byte for byte those of the writer over parse_with's tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivo/api/documents.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;
using namespace std::string_literals;

namespace {

std::string via_value_tree(const std::string& text, bool resolved) {
  ParseResult doc = parse_with(text, true, true);
  if (resolved && doc.mode == Mode::Active) resolve(doc, Options{});
  return compile(doc, resolved);
}

void expect_same_images(const std::string& text) {
  // A resolved "random" marker picks anew each time: only the unresolved
  // images of such a text can be compared.
  const bool deterministic = text.find(":random") == std::string::npos;
  for (const bool resolved : {false, true}) {
    if (resolved && !deterministic) continue;
    SCOPED_TRACE(resolved ? "resolved" : "plain");
    EXPECT_EQ(compile(std::string_view(text), resolved), via_value_tree(text, resolved));
  }
}

// A small deterministic generator: few keys and values, so keys repeat,
// entries are replaced, and strings are shared between keys, values and
// metadata.
struct Gen {
  std::uint64_t s;
  std::size_t pick(std::size_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::size_t>(s % n);
  }
  template <std::size_t N>
  const char* any(const char* const (&v)[N]) {
    return v[pick(N)];
  }
};

std::string generated(std::uint64_t seed) {
  static const char* const keys[] = {"a",
                                     "b",
                                     "name",
                                     "x",
                                     "aaaaaaaa",
                                     "aaaaaaaab",
                                     "aaaaaaaaa",
                                     "a\x80",
                                     "a\x7f",
                                     "long_shared_prefix_1",
                                     "long_shared_prefix_2",
                                     "_value"};
  static const char* const values[] = {"1",
                                       "-1",
                                       "1.5",
                                       "true",
                                       "null",
                                       "a",
                                       "name",
                                       "\"q\"",
                                       "x # c",
                                       "|",
                                       "|+",
                                       "",
                                       "longer text value",
                                       "\xC3\xA9"};
  static const char* const decor[] = {"", "", "", ":env", "(int)", "[min:1]", ":random", ":a::b"};
  Gen g{seed * 0x9E3779B97F4A7C15ULL + 1};
  std::string t = g.pick(2) ? "!active\n" : "";
  if (g.pick(4) == 0) t += "!include dir/base.kivo\n";
  int indent = 0;
  for (std::size_t lines = 5 + g.pick(60); lines > 0; --lines) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    switch (g.pick(7)) {
      case 0:
        t += pad + g.any(keys) + "\n";  // a container
        indent += 2;
        break;
      case 1:
        t += pad + "  - " + g.any(values) + "\n";
        if (g.pick(3) == 0) t += pad + "    " + g.any(keys) + " " + g.any(values) + "\n";
        break;
      case 2:
        indent = indent >= 2 ? indent - 2 * static_cast<int>(1 + g.pick(2)) : 0;
        if (indent < 0) indent = 0;
        break;
      case 3:
        t += pad + "  " + g.any(values) + "\n";  // block text or a stray line
        break;
      default:
        t += pad + g.any(keys) + g.any(decor) + " " + g.any(values) + "\n";
        break;
    }
  }
  return t;
}

}  // namespace

TEST(BinaryTextPath, SameImagesAsTheValueTree) {
  const std::string cases[] = {
      ""s,
      "a 1\nb x\na y\nc\n  d 1\nc 5\n"s,                    // replaced entries keep their place
      "items\n  - a\n  x 1\n  - b\n"s,                      // items after a later key
      "t |\n  one\n    two\nu |+\n  a\n    b\nt again\n"s,  // blocks, one replaced
      "x x\ny x\nx\n  x x\n"s,                              // one string as key and value
      "!active\nenv:env env\nport(int)[min:1]:env 80\n!include a/b.kivo\n"s,
      "k\x00z 1\nk 2\nk\x80 3\nk\x7f 4\nlong_shared_prefix_b 5\nlong_shared_prefix_a 6\n"s,
      "\xEF\xBB\xBF"
      "a 1\r\nb\r\n  c \"q\\n\"\r\n"s,
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    expect_same_images(c);
  }
  std::string wide, deep;
  for (int i = 0; i < 300; ++i)
    wide += "k" + std::to_string((i * 7919) % 1000) + " v" + std::to_string(i % 17) + "\n";
  for (int i = 0; i < 200; ++i)
    deep += std::string(static_cast<std::size_t>(i), ' ') + "n" + std::to_string(i % 3) + "\n";
  expect_same_images(wide);  // objects past the small-object search
  expect_same_images(deep);  // nesting past the parser's stack
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    const std::string text = generated(seed);
    SCOPED_TRACE(text);
    expect_same_images(text);
  }
}
