// Images as hexadecimal text, for callers that can pass strings but not
// bytes: the codec, and compile, decompile and the magic test over it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kivo/kivob/image.hpp"

namespace kivo {

// Lowercase digits, two per byte, no prefix.
std::string hex_encode(std::string_view bytes);

enum class HexError { OddLength, InvalidDigit };

// "hex string must have even length" or "invalid hex digit".
std::string_view hex_error_message(HexError error) noexcept;

// The bytes of hexadecimal text; white space around it is ignored. Each pair
// reads as an unsigned base-16 number with an optional plus sign, so "+f" is
// the byte 0x0f; digits of either case.
std::expected<std::string, HexError> hex_decode(std::string_view text);

// hex_encode of compile(text, resolved).
std::string compile_hex(std::string_view text, bool resolved);

// Why decompile_hex failed: the text is no hex, or its bytes are refused as
// an image. `message` is hex_error_message of the one or the message of the
// other.
struct DecompileHexError {
  std::variant<HexError, ImageError> cause;
  std::string message;

  bool operator==(const DecompileHexError&) const = default;
};

// The KIVO text of an image given as hex.
std::expected<std::string, DecompileHexError> decompile_hex(std::string_view hex);

// Whether the hex text starts with an image's magic header. White space around
// it is ignored; only the first 16 characters (8 bytes) are decoded, whatever
// follows; fewer than 10 digits (the 5-byte magic) is no image. An error when
// those characters are no hex (as when a white space falls among them).
std::expected<bool, HexError> is_kivob_hex(std::string_view hex);

}  // namespace kivo
