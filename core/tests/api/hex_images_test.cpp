// Images as hex text: the codec and its rules, and the image functions over it.
#include <gtest/gtest.h>

#include <string>

#include "kivo/api/documents.hpp"
#include "kivo/api/hex_images.hpp"
#include "kivo/kivob/image.hpp"

using namespace kivo;

// Every byte value from 0 to 255 encodes as two lowercase digits, 512 digits in all, and decodes
// back to the same bytes.
TEST(ApiHex, EncodesLowercaseAndDecodesBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = hex_encode(all);
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(hex_decode(hex), all);
  EXPECT_EQ(hex_encode(""), "");
}

// White space at the ends is trimmed, and digits of either case are accepted. "+f" reads as the
// single byte 0f, while "f+" fails. Length is checked before digits. "0a 0b" has five characters,
// so it fails as OddLength. "0a 0" has four characters, so it passes the length check and then
// fails on the inner space as InvalidDigit.
TEST(ApiHex, DecodeRules) {
  const struct {
    const char* text;
    std::expected<std::string, HexError> bytes;
  } cases[] = {
      {"", ""},
      {" \t0aFf\n", std::string("\x0a\xff", 2)},
      {"+f+0", std::string("\x0f\x00", 2)},  // a pair may carry a plus sign
      {"f+", std::unexpected(HexError::InvalidDigit)},
      {"abc", std::unexpected(HexError::OddLength)},
      {"0g", std::unexpected(HexError::InvalidDigit)},
      {"0a 0b", std::unexpected(HexError::OddLength)},
      {"0a 0", std::unexpected(HexError::InvalidDigit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_decode(c.text), c.bytes);
  }
  EXPECT_EQ(hex_error_message(HexError::OddLength), "hex string must have even length");
  EXPECT_EQ(hex_error_message(HexError::InvalidDigit), "invalid hex digit");
}

TEST(ApiHex, ImagesRoundTripThroughHex) {
  const std::string text = "b 1\na\n  k v\n";
  const std::string hex = compile_hex(text, false);
  EXPECT_EQ(hex, hex_encode(compile(text, false)));
  ASSERT_TRUE(decompile(compile(text, false)).has_value());
  EXPECT_EQ(decompile_hex(" " + hex + "\n"), *decompile(compile(text, false)));
  ASSERT_TRUE(decompile_hex(hex).has_value());

  EXPECT_EQ(decompile_hex("4"),
            std::unexpected(DecompileHexError{HexError::OddLength, "hex string must have even length"}));
  EXPECT_EQ(decompile_hex("zz"),
            std::unexpected(DecompileHexError{HexError::InvalidDigit, "invalid hex digit"}));
  // Hex that decodes but is no image fails as decompile does.
  const auto not_image = decompile(std::string(1, '\0'));
  ASSERT_FALSE(not_image.has_value());
  EXPECT_EQ(decompile_hex("00"),
            std::unexpected(DecompileHexError{not_image.error(), not_image.error().message}));
}

// The test compares the start of the text against the five header bytes. At most the first 16
// characters are read, and only after trimming at the ends does the digit count decide OddLength.
// "4b49" is too short and gives false. The plus-sign form decodes to only three bytes, fewer than
// the header needs, so it also gives false.
TEST(ApiHex, MagicTestReadsOnlyTheHeaderDigits) {
  const struct {
    const char* hex;
    std::expected<bool, HexError> result;
  } cases[] = {
      {"4b49564f42", true},
      {" 4b49564f42\t", true},
      {"4B49564F4201", true},
      {"4b49", false},
      {"4b49564f41", false},
      {"  4b49 ", false},
      {"4b49564f4201000300000003ZZzz!!..", true},  // only 16 digits are read
      {"+4+b+4+9+5+6", false},
      {"4b49564f420", std::unexpected(HexError::OddLength)},
      {"4b49564f42zz", std::unexpected(HexError::InvalidDigit)},
      {"4b49564f4201 0000", std::unexpected(HexError::InvalidDigit)},
      // The 16th character is white space: trimmed away, 15 digits are left.
      {"4b49564f4201000 1", std::unexpected(HexError::OddLength)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(is_kivob_hex(c.hex), c.result);
  }
  // The hex of any compiled image passes the test.
  EXPECT_EQ(is_kivob_hex(compile_hex("a 1", false)), true);
}
