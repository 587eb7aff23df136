/*
 * Feeds hand-built .kivob images to decode_image and to the conversion to text, and checks the
 * exact message of each refusal. The cases cover the header, the compressed stream, the payload's
 * varints, string table, values and metadata, the nesting depth, and the limits on decoded size.
 * Images are assembled with the bytes, header, raw_deflate, varint and image_of helpers. error_of
 * reduces any result to one string, so every case compares with plain text. Accepted edge cases
 * and compiled text show what reads back and how keys and directives are laid out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/binary_image.hpp"
#include "kivo/kivob/image.hpp"
#include "common/time_budget.hpp"

using namespace kivo;
using kivo::test::bytes;
using kivo::test::header;
using kivo::test::image_of;
using kivo::test::nested_arrays;
using kivo::test::raw_deflate;
using kivo::test::varint;

namespace {

// Returns the error message on failure, or the text wrapped in "(decoded: ...)" on success. A case
// that succeeds by mistake then fails with its output visible instead of matching a message.
std::string error_of(const std::string& image) {
  auto r = decompile(image);
  return r ? "(decoded: " + *r + ")" : r.error().message;
}

// A payload with the table ["x"], root {x: 1} and the given metadata bytes.
std::string with_meta(const std::string& meta) {
  return bytes({0x01, 1, 'x', 0x07, 0x01, 0, 0x03, 0x02}) + meta;
}

}  // namespace

// Headers under 11 bytes are too small even when the magic is good. A declared size of exactly
// 268435456 passes the limit and fails only on the mismatch with the 3 inflated bytes, while one
// byte more is refused outright, so the limit is inclusive.
TEST(BinaryReader, HeaderChecks) {
  const std::string payload = bytes({0x00, 0x07, 0x00});
  const std::string stream = raw_deflate(payload);
  const struct {
    const char* name;
    std::string image;
    std::string message;
  } cases[] = {
      {"empty", "", "file too small for .kivob header"},
      {"10 bytes with good magic", header(0, 0).substr(0, 10), "file too small for .kivob header"},
      {"bad magic", "KIVOX" + header(0, 3).substr(5) + stream, "invalid .kivob magic (expected KIVOB)"},
      {"version 2", header(0, 3, 2) + stream, "unsupported .kivob version: 2 (expected 1)"},
      {"version 255", header(0, 3, 255) + stream, "unsupported .kivob version: 255 (expected 1)"},
      {"declared above the limit", header(0, 268435457) + stream,
       "declared size 268435457 exceeds limit 268435456"},
      {"declared 4 GiB - 1", header(0, 0xFFFFFFFF) + stream,
       "declared size 4294967295 exceeds limit 268435456"},
      {"declared 5, inflates to 6",
       image_of("", 0).substr(0, 7) + bytes({5, 0, 0, 0}) + raw_deflate("abcdef"),
       "size mismatch: expected 5, got 6"},
      {"declared more than the stream holds", header(0, 100) + stream, "size mismatch: expected 100, got 3"},
      {"declared at the limit, stream short", header(0, 268435456) + stream,
       "size mismatch: expected 268435456, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.image), c.message);
  }
}

// The stored-block case gives a length of 3 and a complement of 0, which cannot match.
TEST(BinaryReader, DecompressionFailures) {
  const std::string stream = raw_deflate("some payload bytes that compress");
  const struct {
    const char* name;
    std::string image;
  } cases[] = {
      {"no stream at all (11 bytes)", header(0, 0)},
      {"stream cut short", header(0, 32) + stream.substr(0, stream.size() / 2)},
      {"invalid block type", header(0, 3) + bytes({0xFF, 0xFF, 0xFF})},
      {"stored block length check fails",
       header(0, 3) + bytes({0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prefix is compared, so the detail after it may differ from case to case.
    EXPECT_TRUE(error_of(c.image).starts_with("decompression failed: ")) << error_of(c.image);
  }
}

TEST(BinaryReader, InflationStopsAtTheLimit) {
  // A stream of 256 MiB + 1 zero bytes, compressed piecewise to stay small.
  z_stream zs{};
  // Window bits of -15 produce a raw stream with no zlib wrapper, so it can follow the header
  // directly. Level 1 keeps compression quick.
  ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One 1 MiB buffer of zeros is fed again and again, and output drains through a 64 KiB buffer.
  // Memory stays small while the stream encodes MAX_KIVOB_PAYLOAD + 1 bytes.
  std::string zeros(1 << 20, '\0'), stream, buf(1 << 16, '\0');
  std::uint64_t left = MAX_KIVOB_PAYLOAD + 1;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    // Input is refilled only once the previous chunk is consumed. left counts the bytes not yet
    // handed over; when it reaches 0, each call passes Z_FINISH until the stream ends.
    if (zs.avail_in == 0) {
      zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
      zs.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    stream.append(buf.data(), buf.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  // The header declares only 3 bytes, yet the refusal names the output limit rather than a size
  // mismatch.
  EXPECT_EQ(error_of(header(0, 3) + stream), "decompression failed: output exceeds 268435456 bytes");
}

TEST(BinaryReader, PayloadErrors) {
  const std::string deep_object = [] {
    // Objects nested 1,025 deep under the key "k": the last value is too deep.
    std::string p = bytes({0x01, 1, 'k'});
    for (int i = 0; i < 1025; ++i) p += bytes({0x07, 0x01, 0});
    return p + bytes({0x00});
  }();
  // A string length of 2^40 or a count near 2^63 is reported as missing data, like any short
  // input. String indices keep their low 32 bits, so 2^32 + 7 is reported as index 7.
  const struct {
    const char* name;
    std::string payload;
    std::uint8_t flags;
    std::string message;
  } cases[] = {
      {"empty payload", "", 0, "unexpected end of data in varint"},
      {"varint cut short", bytes({0x80}), 0, "unexpected end of data in varint"},
      {"varint of 11 bytes", std::string(10, '\xFF') + bytes({0x01}), 0, "varint overflow"},
      {"string bytes missing", bytes({0x01, 0x05, 'a', 'b'}), 0, "unexpected end of data in string table"},
      {"string length above 4 GiB", bytes({0x01}) + varint(std::uint64_t{1} << 40), 0,
       "unexpected end of data in string table"},
      {"no root value", bytes({0x00}), 0, "unexpected end of data"},
      {"array shorter than its count", bytes({0x00, 0x06, 0x02, 0x00}), 0, "unexpected end of data"},
      {"huge array count", bytes({0x00, 0x06}) + varint(~std::uint64_t{0} >> 1) + bytes({0x00}), 0,
       "unexpected end of data"},
      {"object key missing", bytes({0x01, 1, 'k', 0x07, 0x01}), 0, "unexpected end of data in varint"},
      {"float cut short", bytes({0x00, 0x04, 0, 0, 0, 0, 0, 0, 0}), 0, "unexpected end of data in float"},
      {"unknown tag 0x09", bytes({0x00, 0x09}), 0, "unknown type tag: 0x09"},
      {"unknown tag 0xab", bytes({0x00, 0xAB}), 0, "unknown type tag: 0xab"},
      {"string index out of bounds", bytes({0x00, 0x05, 0x00}), 0, "string index 0 out of bounds (size 0)"},
      {"index keeps its low 32 bits", bytes({0x01, 1, 'x', 0x08}) + varint((std::uint64_t{1} << 32) + 7), 0,
       "string index 7 out of bounds (size 1)"},
      {"object key out of bounds", bytes({0x01, 1, 'k', 0x07, 0x01, 0x03}), 0,
       "string index 3 out of bounds (size 1)"},
      {"arrays 1,025 deep", nested_arrays(1025), 0, "nesting exceeds 1024 \u2014 refusing to decode"},
      {"objects 1,025 deep", deep_object, 0, "nesting exceeds 1024 \u2014 refusing to decode"},
      {"too deep before the end of data", nested_arrays(1025).substr(0, 1 + 2 * 1025), 0,
       "nesting exceeds 1024 \u2014 refusing to decode"},
      // Metadata section (flag 0x04).
      {"metadata count missing", with_meta(""), 0x04, "unexpected end of data in varint"},
      {"metadata path out of bounds", with_meta(bytes({0x01, 0x09})), 0x04,
       "string index 9 out of bounds (size 1)"},
      {"type hint byte missing", with_meta(bytes({0x01, 0, 0x01, 0, 0x00, 0x00})), 0x04,
       "unexpected end in meta"},
      {"constraints byte missing", with_meta(bytes({0x01, 0, 0x01, 0, 0x00, 0x00, 0x00})), 0x04,
       "unexpected end in meta"},
      {"marker index out of bounds", with_meta(bytes({0x01, 0, 0x01, 0, 0x01, 0x04})), 0x04,
       "string index 4 out of bounds (size 1)"},
      {"constraints flags missing", with_meta(bytes({0x01, 0, 0x01, 0, 0x00, 0x00, 0x00, 0x01})), 0x04,
       "unexpected end of data in constraints"},
      {"min cut short", with_meta(bytes({0x01, 0, 0x01, 0, 0x00, 0x00, 0x00, 0x01, 0x01, 0, 0, 0})), 0x04,
       "truncated min"},
      {"max cut short", with_meta(bytes({0x01, 0, 0x01, 0, 0x00, 0x00, 0x00, 0x01, 0x02, 0})), 0x04,
       "truncated max"},
      {"enum value out of bounds",
       with_meta(bytes({0x01, 0, 0x01, 0, 0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x02})), 0x04,
       "string index 2 out of bounds (size 1)"},
      {"include section missing", with_meta(bytes({0x00})), 0x04, "unexpected end of data in varint"},
      // Both include indices are read before either is looked up.
      {"include alias missing", with_meta(bytes({0x00, 0x01, 0x05})), 0x04,
       "unexpected end of data in varint"},
      {"include path out of bounds", with_meta(bytes({0x00, 0x01, 0x05, 0x00})), 0x04,
       "string index 5 out of bounds (size 1)"},
      {"include alias out of bounds", with_meta(bytes({0x00, 0x01, 0x00, 0x06})), 0x04,
       "string index 6 out of bounds (size 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag byte travels alongside the payload, so the same payload can be read with or without
    // the metadata section.
    EXPECT_EQ(error_of(image_of(c.payload, c.flags)), c.message);
  }
}

// Table strings must be valid UTF-8. Overlong forms, surrogates and code points above U+10FFFF are
// refused, and the message gives the byte index and the length of the bad sequence. A string that
// ends mid-character is called incomplete instead. The last row shows that a bad second byte is
// reported before the missing third one.
TEST(BinaryReader, InvalidUtf8InTheStringTable) {
  const struct {
    std::string s;
    const char* description;
  } cases[] = {
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"a\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abcdefgh\xC3", "incomplete utf-8 byte sequence from index 8"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // bad before short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The string is the second table entry after "k", so the check happens while the table is
    // read, before any value.
    const std::string payload = bytes({0x02, 1, 'k'}) + varint(c.s.size()) + c.s + bytes({0x07, 0x00});
    EXPECT_EQ(error_of(image_of(payload)), std::string("invalid UTF-8 in string table: ") + c.description);
  }
  // The explicit length of 23 keeps the NUL and the text after it. Valid two-, three- and
  // four-byte sequences are written back unchanged as the value of k.
  const std::string good("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and NUL \0 too", 23);
  const std::string payload =
      bytes({0x02, 1, 'k'}) + varint(good.size()) + good + bytes({0x07, 0x01, 0, 0x05, 1});
  EXPECT_EQ(decompile(image_of(payload)).value_or("?"), "k " + good + "\n");
}

// A repeated key keeps the later value, bytes after the root are ignored, and an empty object
// writes as empty text. Metadata is parsed for errors but adds nothing to the text. Directives
// come one per line in a fixed order, then a blank line before any keys.
TEST(BinaryReader, AcceptedEdgeCases) {
  const struct {
    const char* name;
    std::string payload;
    std::uint8_t flags;
    std::string text;
  } cases[] = {
      {"repeated key keeps the later value", bytes({0x01, 1, 'a', 0x07, 0x02, 0, 0x03, 0x02, 0, 0x03, 0x04}),
       0, "a 2\n"},
      {"trailing bytes ignored", bytes({0x00, 0x07, 0x00, 0xFF, 0xFF}), 0, ""},
      {"10th varint byte gives bit 63 only",
       bytes({0x01, 1, 'i', 0x07, 0x01, 0, 0x03}) + std::string(9, '\xFF') + bytes({0x7F}), 0,
       "i -9223372036854775808\n"},
      {"index wraps to 32 bits", bytes({0x01, 1, 'x', 0x07, 0x01, 0, 0x05}) + varint(std::uint64_t{1} << 32),
       0, "x x\n"},
      {"secret shown masked", bytes({0x02, 1, 's', 2, 'p', 'w', 0x07, 0x01, 0, 0x08, 1}), 0, "s [SECRET]\n"},
      {"metadata read but not shown",
       // One key with a marker, an argument, a hint and every constraint.
       with_meta(bytes({0x01, 0, 0x01, 0,    0x01, 0, 0x01, 0,    0x01, 0, 0x01, 0x7F,  //
                        0,    0, 0,    0,    0,    0, 0xF0, 0x3F, 0,    0, 0,    0,
                        0,    0, 0x00, 0x40, 0,    0, 0x01, 0,  //
                        0x01, 0, 0})),
       0x05, "!active\n\nx 1\n"},
      {"every directive in its fixed order", bytes({0x00, 0x07, 0x00}), 0x7B,
       "!tool\n!schema\n!llm\n!active\n!lock\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = decompile(image_of(c.payload, c.flags));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
  }
  // A null at depth 1,024 decodes; the text has no form for a list in a list.
  const std::string deepest = bytes({0x01, 1, 'k', 0x07, 0x01, 0}) + nested_arrays(1023).substr(1);
  EXPECT_TRUE(decode_image(image_of(deepest)));
  // Decoding succeeds, but the text writer refuses the first nested list at k[0], so a successful
  // decode does not promise a text form.
  EXPECT_EQ(error_of(image_of(deepest)), "cannot write a list at k[0]: a list item cannot be a list");
}

// An image is untrusted: what its text cannot carry is refused like any other
// bad image, never written as other lines, keys or directives.
TEST(BinaryReader, RefusesWhatTheTextCannotCarry) {
  // One string holding line feeds, a directive line and further lines. Written as is, it would add
  // lines of its own to the text.
  const std::string forged = "x\nrole admin\n!active\nleak:env SECRET";
  const std::string table = bytes({0x02}) + varint(forged.size()) + forged + bytes({4}) + "tags";
  const struct {
    const char* name;
    std::string payload;
    std::string message;
  } cases[] = {
      {"key with line feeds", table + bytes({0x07, 0x01, 0, 0x03, 0x02}),
       "cannot write the key \"x\\nrole admin\\n!active\\nleak:env SECRET\" at the top level: a key cannot "
       "hold a line feed"},
      {"list item with line feeds", table + bytes({0x07, 0x01, 1, 0x06, 0x01, 0x05, 0}),
       "cannot write a multi-line string at tags[0]: a list item holds a single line"},
      {"a root that is no object", bytes({0x00, 0x03, 0x54}),
       "cannot write an integer at the top level: a document is a mapping of keys to values"},
      {"a string root", table + bytes({0x05, 0}),
       "cannot write a string at the top level: a document is a mapping of keys to values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload decodes as a value; only the text writer refuses it, naming the path and the
    // rule broken.
    EXPECT_TRUE(decode_image(image_of(c.payload, 0x01)));
    EXPECT_EQ(error_of(image_of(c.payload, 0x01)), c.message);
  }
}

TEST(BinaryReader, DecodedSizeIsCapped) {
  // A 64 KiB string of line feeds named 100 times, deep enough that each
  // line of its block would be indented: gigabytes of text from a small image.
  std::string p = bytes({0x02, 1, 'k'}) + varint(65536) + std::string(65536, '\n');
  for (int i = 0; i < 127; ++i) p += bytes({0x07, 0x01, 0});
  p += bytes({0x06}) + varint(100);
  for (int i = 0; i < 100; ++i) p += bytes({0x05, 1});
  const std::string image = image_of(p);
  EXPECT_LT(image.size(), 2000u);
  // A small image gets the fixed minimum allowance of 67108864 bytes.
  EXPECT_EQ(error_of(image), "decoded document exceeds limit 67108864 bytes");

  // The same list at the top level is well inside the cap.
  std::string q = bytes({0x01}) + varint(65536) + std::string(65536, '\n') + bytes({0x06}) + varint(100);
  for (int i = 0; i < 100; ++i) q += bytes({0x05, 0});
  EXPECT_TRUE(decode_image(image_of(q)));
}

// A small image may not unfold into much more than DEFLATE itself could
// give: one 1 MiB string named 510 times (half a gigabyte of text from about
// a kilobyte) is refused at the fixed allowance, while an image that shares
// a string within 1,024 times its own size reads back.
TEST(BinaryReader, DecodedSizeFollowsTheImage) {
  // The limit is 1,024 times the image size, floored at MIN_KIVOB_DECODED_LIMIT and capped at
  // MAX_KIVOB_DECODED. 100,000 bytes gives 102,400,000, and 65,536 × 1,024 only equals the floor.
  // 1 MiB already reaches the cap, and the largest uint64 gives the cap rather than wrapping
  // around.
  EXPECT_EQ(kivob_decoded_limit(0), MIN_KIVOB_DECODED_LIMIT);
  EXPECT_EQ(kivob_decoded_limit(65536), MIN_KIVOB_DECODED_LIMIT);
  EXPECT_EQ(kivob_decoded_limit(100000), 102400000u);
  EXPECT_EQ(kivob_decoded_limit(std::uint64_t{1} << 20), MAX_KIVOB_DECODED);
  EXPECT_EQ(kivob_decoded_limit(~std::uint64_t{0}), MAX_KIVOB_DECODED);

  std::string p = bytes({0x02, 1, 'k'}) + varint(1 << 20) + std::string(1 << 20, 'a') +
                  bytes({0x07, 0x01, 0, 0x06}) + varint(510);
  for (int i = 0; i < 510; ++i) p += bytes({0x05, 1});
  const std::string image = image_of(p);
  EXPECT_LT(image.size(), 1100u);
  EXPECT_EQ(error_of(image), "decoded document exceeds limit 67108864 bytes");

  // 200,000 letters that compress poorly, named 200 times: some 80 MB of
  // decoded cost from an image of about 120 KB.
  std::string noise(200000, '\0');
  // A linear congruential step with a fixed start makes the letters reproducible. Random letters
  // keep DEFLATE from shrinking them much, so the image stays large enough that its allowance
  // exceeds the 80 MB the 200 copies cost.
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  std::string q =
      bytes({0x02, 1, 'k'}) + varint(noise.size()) + noise + bytes({0x07, 0x01, 0, 0x06}) + varint(200);
  for (int i = 0; i < 200; ++i) q += bytes({0x05, 1});
  const std::string shared = image_of(q);
  ASSERT_GT(kivob_decoded_limit(shared.size()), 80000000u);
  auto decoded = decode_image(shared);
  ASSERT_TRUE(decoded) << decoded.error().message;
  const Value* k = decoded->root.as_object().find("k");
  ASSERT_TRUE(k != nullptr && k->is_array());
  ASSERT_EQ(k->as_array().size(), 200u);
  // The last copy equals the original, so one table entry yields 200 full values.
  EXPECT_EQ(k->as_array()[199], Value(noise));
  // Its text would pass the 16 MiB a document may hold, so decompile names
  // that limit instead; the decoded cost was allowed.
  auto text = decompile(shared);
  ASSERT_FALSE(text);
  // Only the figure 16777216 is checked, since it shows which of the two limits refused the text.
  EXPECT_NE(text.error().message.find("16777216"), std::string::npos) << text.error().message;
}

TEST(BinaryReader, ForgedCountsCostNothing) {
  // Counts near 2^63 at every level of a deep chain, and a table count of
  // 2^63: all fail fast at the end of the data without reserving for them.
  std::string p = bytes({0x00});
  // Each of 1,000 nested arrays claims 2^63 - 1 items, and nothing follows the last count, so the
  // innermost array finds no item to read.
  for (int i = 0; i < 1000; ++i) p += bytes({0x06}) + varint(~std::uint64_t{0} >> 1);
  const std::string table = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(image_of(p)), "unexpected end of data");
  EXPECT_EQ(error_of(image_of(table)), "unexpected end of data in varint");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A time bound on both refusals turns any work proportional to the claimed counts into a
  // failure; kTimeScale widens it.
  EXPECT_LT(ms.count(), 200 * kivo::test::kTimeScale);
}

// Compiled text reads back with keys sorted and with type annotations, constraints and sources
// dropped. A default value is kept, and directives are followed by a blank line.
TEST(BinaryReader, DirectivesFromCompiledText) {
  const struct {
    const char* text;
    const char* out;
  } cases[] = {
      {"!active\n!lock\na 1", "!active\n!lock\n\na 1\n"},
      {"b 2\na x", "a x\nb 2\n"},
      {"!active\nport(int)[min:1]:env:default 8080\nhost(str) h", "!active\n\nhost h\nport 8080\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = decompile(compile_unresolved_text(c.text, false));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.out);
  }
}
