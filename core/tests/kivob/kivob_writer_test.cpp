/*
 * Tests for the binary image writer. Each image starts with the 7-byte magic "KIVOB\x01" plus a
 * flag byte at index 6, and payload_of and declared_size read the payload and its recorded length.
 * The payload is a string table (a count, then length-prefixed strings) and then the root tree,
 * where keys and string values are table indices. In the golden cases the tag bytes are 0x00 null,
 * 0x01 false, 0x02 true, 0x03 zig-zag varint int, 0x04 little-endian double, 0x05 string, 0x06
 * array, 0x07 object and 0x08 secret. Unresolved documents with metadata also carry metadata and
 * include sections, and the tests check these both byte for byte and through decode_image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/binary_image.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/text/parser.hpp"

using namespace kivo;
using kivo::test::bytes;
using kivo::test::declared_size;
using kivo::test::payload_of;

namespace {

// Builds a document whose only content is the given root, so mode, metadata and includes keep
// their defaults and compile writes no sections for them.
ParseResult doc_of(Value root) {
  ParseResult doc;
  doc.root = std::move(root);
  return doc;
}

}  // namespace

// An empty document encodes as an empty table (0x00) and an empty object (0x07 0x00). For "b 300",
// 300 zig-zags to 600, and the varint writes 600 as 0xD8 (low seven bits 0x58 with the continue
// bit) followed by 0x04 (600 >> 7).
TEST(BinaryWriter, GoldenPayloads) {
  const struct {
    const char* name;
    const char* text;
    std::string payload;
  } cases[] = {
      {"empty document", "", bytes({0x00, 0x07, 0x00})},
      {"scalars: zig-zag ints, bools, null", "a -1\nb 300\nc true\nd null\ne false\nf 0",
       bytes({0x06, 1,    'a', 1,    'b',  1, 'c',  1,    'd',  1, 'e',  1, 'f',  //
              0x07, 0x06, 0,   0x03, 0x01, 1, 0x03, 0xD8, 0x04, 2, 0x02, 3, 0x00, 4, 0x01, 5, 0x03, 0x00})},
      // The table keeps first-sight order; entries are written sorted.
      {"entries sorted, table in sight order", "b 1\na 2",
       bytes({0x02, 1, 'b', 1, 'a', 0x07, 0x02, 1, 0x03, 0x04, 0, 0x03, 0x02})},
      {"a key reused as a value is stored once", "x x\ny x",
       bytes({0x02, 1, 'x', 1, 'y', 0x07, 0x02, 0, 0x05, 0, 1, 0x05, 0})},
      {"nested object and list, key before its value", "o\n  k v\nl\n  - v\n  - 1.5",
       bytes({0x04, 1,    'o',  1,    'k',  1,    'v', 1, 'l',                       //
              0x07, 0x02,                                                            //
              3,    0x06, 0x02, 0x05, 2,    0x04, 0,   0, 0,   0, 0, 0, 0xF8, 0x3F,  //
              0,    0x07, 0x01, 1,    0x05, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the resolved flag; false keeps the document unresolved, as the flag
    // cases below show.
    const std::string image = compile_unresolved_text(c.text, false);
    // Makes sure the 7-byte magic and the size field exist before substr and payload_of read them.
    ASSERT_GE(image.size(), 11u);
    EXPECT_EQ(image.substr(0, 7), std::string("KIVOB\x01\x00", 7));
    const std::string payload = payload_of(image);
    EXPECT_EQ(payload, c.payload);
    // The length recorded in the header must match the payload's real length, otherwise a reader
    // would cut it short or read past it.
    EXPECT_EQ(declared_size(image), payload.size());
  }
}

TEST(BinaryWriter, ValueEncodingsOfEveryTag) {
  // Covers the int64 extremes. min zig-zags to 2^64-1, which is nine 0xFF bytes and then 0x01, and
  // max zig-zags to 2^64-2, which starts with 0xFE. The cases also cover negative zero, which
  // keeps its sign bit 0x80, a secret that points at its payload string, and an empty array and an
  // empty object.
  Value root(Object{{"i", std::numeric_limits<std::int64_t>::min()},
                    {"j", std::numeric_limits<std::int64_t>::max()},
                    {"f", -0.0},
                    {"s", Value::secret("pw")},
                    {"z", Value(Array{})},
                    {"e", Value::empty_object()}});
  const std::string payload = payload_of(compile(doc_of(root), false));
  // The string table in order of first sight (each key before its value,
  // entries in the map's order), then the tree with keys in byte order.
  const std::string expected =
      bytes({0x07, 1,    'i',  1,    'j',  1,    'f',  1,    's',  2,    'p',  'w',  1, 'z', 1, 'e',  //
             0x07, 0x06,                                                                              //
             6,    0x07, 0x00,                                                                        // e: {}
             2,    0x04, 0,    0,    0,    0,    0,    0,    0,    0x80,              // f: -0.0
             0,    0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // i: min
             1,    0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // j: max
             3,    0x08, 4,                                                           // s: secret
             5,    0x06, 0x00});                                                      // z: []
  EXPECT_EQ(payload, expected);
}

TEST(BinaryWriter, MetadataAndIncludeSections) {
  ParseResult doc = doc_of(Value(Object{{"k", "v"}}));
  doc.mode = Mode::Active;
  Constraints c;
  c.min = 1.0;
  c.required = true;
  c.enum_values = std::vector<std::string>{"v", "w"};
  doc.metadata[""]["k"] = Meta{{"env", "k"}, {}, std::string("int"), c};
  doc.includes = {{"f.kivo", "f"}};
  doc.uses = {{"@pkg", "p"}};  // never stored

  const std::string image = compile(doc, false);
  // 0x05 is the active bit 0x01 plus 0x04, which is set only when metadata sections follow the
  // root.
  EXPECT_EQ(static_cast<unsigned char>(image[6]), 0x05);
  // Value strings first, then path, markers, hint, enum values, includes.
  const std::string expected =
      bytes({0x08, 1,    'k',  1,    'v', 0,   3,   'e', 'n',  'v',  3,    'i', 'n',
             't',  1,    'w',  6,    'f', '.', 'k', 'i', 'v',  'o',  1,    'f',  //
             0x07, 0x01, 0,    0x05, 1,                                          // root
             0x01, 2,    0x01, 0,                                                // one path "", one key "k"
             0x02, 3,    0,    0x00,                                             // markers env, k; no args
             0x01, 4,                                                            // type hint
             0x01, 0x49, 0,    0,    0,   0,   0,   0,   0xF0, 0x3F, 0x02, 1,   5,  // constraints
             0x01, 6,    7});                                                       // includes
  // Strings are deduplicated across sections: the marker argument "k" reuses index 0 and the enum
  // value "v" reuses index 1.
  EXPECT_EQ(payload_of(image), expected);

  // Resolved: no sections, whatever the document held.
  const std::string resolved = compile(doc, true);
  // 0x09 is the active bit plus the resolved bit 0x08, and the metadata bit is dropped because a
  // resolved image has no sections.
  EXPECT_EQ(static_cast<unsigned char>(resolved[6]), 0x09);
  EXPECT_EQ(payload_of(resolved), bytes({0x02, 1, 'k', 1, 'v', 0x07, 0x01, 0, 0x05, 1}));

  // Without metadata the includes are not written either.
  doc.metadata.clear();
  // Only the active bit remains, and the payload is the same as in the resolved image.
  EXPECT_EQ(static_cast<unsigned char>(compile(doc, false)[6]), 0x01);
  EXPECT_EQ(payload_of(compile(doc, false)), payload_of(resolved));
}

TEST(BinaryWriter, MetadataPathsAndKeysWrittenSorted) {
  ParseResult doc;
  for (const char* path : {"b", "a", "c.d"}) {
    // Paths and keys are inserted out of byte order, so the later walk can only pass if the writer
    // sorts them.
    for (const char* key : {"y", "x", "z"}) doc.metadata[path][key] = Meta{{"m"}, {}, {}, {}};
  }
  const auto decoded = decode_image(compile(doc, false));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->metadata, doc.metadata);

  // Walk the payload: string table, root, then the paths and keys in order.
  const std::string p = payload_of(compile(doc, false));
  std::size_t pos = 0;
  // The first byte is the table size, and each entry has a one-byte length; one byte is enough for
  // these short strings.
  std::vector<std::string> table(static_cast<unsigned char>(p[pos++]));
  for (auto& s : table) {
    const std::size_t n = static_cast<unsigned char>(p[pos++]);
    s = p.substr(pos, n);
    pos += n;
  }
  // The document has no root content, so the tree is an empty object.
  ASSERT_EQ(p.substr(pos, 2), bytes({0x07, 0x00}));
  pos += 2;
  // Three metadata paths follow, and each one is followed by a count of its keys.
  ASSERT_EQ(p[pos++], 3);
  std::string order;
  for (int i = 0; i < 3; ++i) {
    order += table.at(static_cast<unsigned char>(p[pos++])) + ":";
    ASSERT_EQ(p[pos++], 3);
    for (int k = 0; k < 3; ++k) {
      order += table.at(static_cast<unsigned char>(p[pos++]));
      pos += 5;  // one marker, no args, no hint, no constraints
    }
    order += " ";
  }
  // Sorting is by bytes, so "c.d" comes after "b" as one whole path and is not nested.
  EXPECT_EQ(order, "a:xyz b:xyz c.d:xyz ");
}

TEST(BinaryWriter, HeaderFlagsFromTheDocument) {
  const struct {
    const char* text;
    bool resolved;
    int flags;
  } cases[] = {
      {"a 1", false, 0x00},
      {"a 1", true, 0x08},  // a static document is written as it is, flagged resolved
      {"!active\nport:env 8080", false, 0x05},
      {"!active\nport:env 8080", true, 0x09},
      {"!active\nport 8080", false, 0x01},  // active, but no key carries metadata
      {"!lock\n!tool\n!schema\n!llm\na 1", false, 0x72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string image = compile_unresolved_text(c.text, c.resolved);
    EXPECT_EQ(static_cast<unsigned char>(image[6]), c.flags);
  }
}

// NaN never equals itself, so the "n" array is taken out of the whole-object comparison and
// checked element by element. 5e-324 is the smallest subnormal double, and it must come back
// exactly.
TEST(BinaryWriter, RoundTripThroughTheReader) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value root(Object{{"n", Value(Array{nan, std::numeric_limits<double>::infinity(), 1e300, 5e-324})},
                    {"deep", Value(Array{Value(Array{Value(Object{{"", "\xF0\x9F\x98\x80"}})})})},
                    {"s", Value::secret("hidden")},
                    {"multi", "a\nb"}});
  const auto decoded = decode_image(compile(doc_of(root), false));
  ASSERT_TRUE(decoded) << decoded.error().message;
  const Array& n = decoded->root.as_object().find("n")->as_array();
  EXPECT_TRUE(std::isnan(n[0].as_float()));
  Object rest = root.as_object();
  Object got = decoded->root.as_object();
  rest.erase("n");
  got.erase("n");
  EXPECT_EQ(Value(got), Value(rest));  // secrets keep their payload
  EXPECT_EQ(n[1], root.as_object().find("n")->as_array()[1]);
  EXPECT_EQ(n[3], Value(5e-324));
}

TEST(BinaryWriter, ParsedMetadataAndIncludesSurvive) {
  const ParseResult doc = parse_with(
      "!active\n!include dir/base.kivo\n!include other.kivo o\n"
      "port(int)[min:1, max:65535, required]:env:default 8080\n"
      "db\n  host(str)[enum:a|b, pattern:^[a-z]+$]:env h\n  pick:random 1 2 x 3\n",
      true, true);
  ASSERT_EQ(doc.metadata.size(), 2u);  // "" and "db"
  ASSERT_EQ(doc.includes.size(), 2u);
  const auto decoded = decode_image(compile(doc, false));
  ASSERT_TRUE(decoded) << decoded.error().message;
  // The parsed !active directive and the metadata found on the keys give the flags 0x05.
  EXPECT_EQ(decoded->flags, 0x05);
  EXPECT_EQ(decoded->root, doc.root);
  EXPECT_EQ(decoded->metadata, doc.metadata);
  EXPECT_EQ(decoded->includes, doc.includes);
}
