#include "kivo/api/hex_images.hpp"

#include "kivo/api/documents.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/support/space.hpp"

namespace kivo {
namespace {

// Value of one hex digit in either case, or -1 for any other character, which hex_decode refuses.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits a magic test decodes at most (8 bytes); what follows may be
// anything.
constexpr std::size_t kHeaderDigits = 16;
// The digits of the 5-byte magic: shorter hex text holds no image.
constexpr std::size_t kMagicDigits = 10;

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* dst = out.data();
  for (unsigned char b : bytes) {
    *dst++ = kDigits[b >> 4];
    *dst++ = kDigits[b & 15];
  }
  return out;
}

std::string_view hex_error_message(HexError error) noexcept {
  switch (error) {
    case HexError::OddLength:
      return "hex string must have even length";
    case HexError::InvalidDigit:
      return "invalid hex digit";
  }
  // Reached only for a value outside the enum's two names.
  return "invalid hex digit";
}

// Surrounding space is trimmed first. Each pair gives one byte, high digit first, so "4A" gives
// 74, and a '+' in a high position reads as 0.
std::expected<std::string, HexError> hex_decode(std::string_view text) {
  text = trim(text);
  if (text.size() % 2 != 0) return std::unexpected(HexError::OddLength);
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = text[i] == '+' ? 0 : hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HexError::InvalidDigit);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string compile_hex(std::string_view text, bool resolved) { return hex_encode(compile(text, resolved)); }

std::expected<std::string, DecompileHexError> decompile_hex(std::string_view hex) {
  auto image = hex_decode(hex);
  if (!image) {
    return std::unexpected(DecompileHexError{image.error(), std::string(hex_error_message(image.error()))});
  }
  auto text = decompile(*image);
  if (!text) {
    std::string message = text.error().message;
    return std::unexpected(DecompileHexError{std::move(text.error()), std::move(message)});
  }
  return std::move(*text);
}

std::expected<bool, HexError> is_kivob_hex(std::string_view hex) {
  hex = trim(hex);
  // Text shorter than the magic is false, not an error. Only the first 16 digits are decoded, so
  // what follows them is never checked, while text of 10 to 15 characters must still have even
  // length.
  if (hex.size() < kMagicDigits) return false;
  // A character cut at the last digit read is no hex digit and is refused.
  auto head = hex_decode(hex.substr(0, kHeaderDigits));
  if (!head) return std::unexpected(head.error());
  return is_kivob(*head);
}

}  // namespace kivo
