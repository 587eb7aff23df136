// The kind, place and message of the error for each way an image can be
// refused. The messages are the ones callers have always shown; the kinds
// and offsets say which check refused the image and where.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/binary_image.hpp"
#include "kivo/kivob/image.hpp"

using namespace kivo;
using kivo::test::bytes;
using kivo::test::header;
using kivo::test::image_of;
using kivo::test::nested_arrays;
using kivo::test::raw_deflate;
using kivo::test::varint;

namespace {

using Kind = ImageError::Kind;
using Region = ImageError::Region;

// The table ["k", a 1 MiB string], then {k: [the long string 510 times]}.
// Each copy costs 64 + 4 (depth 2) + 2 MiB; after the 164 bytes of table,
// object, key and list, the 64 MiB limit of a small image is passed by the
// 32nd copy. The root starts after the table (3 + 3 + 1 MiB bytes) and its
// list items 6 bytes after that, 2 bytes each.
std::string shared_string_payload() {
  std::string p = bytes({0x02, 1, 'k'}) + varint(1 << 20) + std::string(1 << 20, 'a') +
                  bytes({0x07, 0x01, 0, 0x06}) + varint(510);
  for (int i = 0; i < 510; ++i) p += bytes({0x05, 1});
  return p;
}
constexpr std::size_t kThirtySecondCopy = 3 + 3 + (1 << 20) + 6 + 31 * 2;

TEST(ImageError, KindOffsetAndMessageOfEachRefusal) {
  const std::string whole = image_of(bytes({0x00, 0x00}));
  const struct {
    const char* name;
    std::string image;
    Kind kind;
    std::optional<std::size_t> offset;
    Region region;
    std::string message;
  } cases[] = {
      {"header cut short", "KIVOB\x01", Kind::NotAnImage, 6, Region::Image,
       "file too small for .kivob header"},
      {"bad magic", "KIVOX" + whole.substr(5), Kind::NotAnImage, 0, Region::Image,
       "invalid .kivob magic (expected KIVOB)"},
      {"unknown version", header(0, 2, 2) + raw_deflate(bytes({0x00, 0x00})), Kind::UnsupportedVersion, 5,
       Region::Image, "unsupported .kivob version: 2 (expected 1)"},
      {"declared size over the limit", header(0, 0xFFFFFFFF) + raw_deflate(""), Kind::TooLarge, 7,
       Region::Image, "declared size 4294967295 exceeds limit 268435456"},
      {"declared size wrong", header(0, 5) + raw_deflate(bytes({0x00, 0x00})), Kind::Corrupt, 7,
       Region::Image, "size mismatch: expected 5, got 2"},
      {"compressed stream cut short", whole.substr(0, whole.size() - 1), Kind::Compression, whole.size() - 1,
       Region::Image, "decompression failed: unexpected end of compressed data"},
      {"varint past ten bytes", image_of(bytes({0x00, 0x03}) + std::string(10, '\x80')), Kind::Corrupt, 2,
       Region::Payload, "varint overflow"},
      {"varint cut short", image_of(bytes({0x00, 0x03, 0x80})), Kind::Truncated, 3, Region::Payload,
       "unexpected end of data in varint"},
      {"string bytes missing", image_of(bytes({0x01, 0x05, 'a', 'b'})), Kind::Truncated, 4, Region::Payload,
       "unexpected end of data in string table"},
      {"string index out of range", image_of(bytes({0x01, 1, 'a', 0x05, 0x07})), Kind::Corrupt, 4,
       Region::Payload, "string index 7 out of bounds (size 1)"},
      {"include alias out of range", image_of(bytes({0x01, 1, 'x', 0x00, 0x00, 0x01, 0x00, 0x05}), 0x04),
       Kind::Corrupt, 7, Region::Payload, "string index 5 out of bounds (size 1)"},
      {"bad UTF-8 in the table", image_of(bytes({0x01, 3, 'a', 0xC3, 0x28, 0x00})), Kind::Corrupt, 3,
       Region::Payload, "invalid UTF-8 in string table: invalid utf-8 sequence of 1 bytes from index 1"},
      {"unknown type tag", image_of(bytes({0x00, 0x09})), Kind::Corrupt, 1, Region::Payload,
       "unknown type tag: 0x09"},
      {"nesting too deep", image_of(nested_arrays(1025)), Kind::TooDeep, 1 + 2 * 1025, Region::Payload,
       "nesting exceeds 1024 \u2014 refusing to decode"},
      {"decoded cost over the limit", image_of(shared_string_payload()), Kind::TooLarge, kThirtySecondCopy,
       Region::Payload, "decoded document exceeds limit 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageError expected{c.kind, c.message, c.offset, c.region};
    const auto decoded = decode_image(c.image);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), expected) << decoded.error().message;
    // decompile runs the same checks and fails the same way.
    const auto text = decompile(c.image);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), expected) << text.error().message;
  }
}

TEST(ImageError, ADocumentTheTextCannotCarryIsUnwritable) {
  // A root that is an integer decodes, but a document is a mapping.
  const std::string image = image_of(bytes({0x00, 0x03, 0x02}));
  ASSERT_TRUE(decode_image(image));
  const auto text = decompile(image);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), (ImageError{Kind::Unwritable,
                                      "cannot write an integer at the top level: a document is a mapping of "
                                      "keys to values",
                                      std::nullopt, Region::Image}));
}

}  // namespace
