// The .kivob binary image: an 11-byte header ("KIVOB", version, flags,
// payload length) and a raw DEFLATE payload holding a string table, the value
// tree and, for documents with metadata, the per-key metadata and includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/document.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

inline constexpr std::size_t KIVOB_HEADER_BYTES = 11;
inline constexpr std::uint8_t KIVOB_VERSION = 1;
// Largest payload the reader inflates, declared or actual.
inline constexpr std::uint64_t MAX_KIVOB_PAYLOAD = 268'435'456;
// Deepest value the reader decodes; the root is depth 0.
inline constexpr int MAX_KIVOB_DEPTH = 1024;
// What a decoded image may cost: the memory of its values and metadata plus
// the text they become. A few payload bytes can name a long string many
// times or fill a deep list with nulls, so the payload limit alone does not
// bound the document an image unfolds into. Every document the parser can
// produce stays far below this.
inline constexpr std::uint64_t MAX_KIVOB_DECODED = std::uint64_t{1} << 30;
// Below that ceiling the cost is also held in proportion to the image: an
// image may unfold to KIVOB_DECODED_PER_IMAGE_BYTE times its own size, which
// is what DEFLATE alone can reach (about 1,032 to 1), or to
// MIN_KIVOB_DECODED_LIMIT whatever its size. A string table exists to share
// strings, so a document naming a few strings many times must still read
// back: 64 MiB is some 30 MiB of text, far beyond what a small image of a
// real document holds, while a 1 KiB image naming one 1 MiB string 510 times
// (half a gigabyte of text) is refused after 64 MiB.
inline constexpr std::uint64_t KIVOB_DECODED_PER_IMAGE_BYTE = 1024;
inline constexpr std::uint64_t MIN_KIVOB_DECODED_LIMIT = std::uint64_t{64} << 20;

// The decoded-cost limit of an image of `image_bytes` bytes:
// min(MAX_KIVOB_DECODED, max(MIN_KIVOB_DECODED_LIMIT, 1024 * image_bytes)).
constexpr std::uint64_t kivob_decoded_limit(std::uint64_t image_bytes) noexcept {
  const std::uint64_t scaled = image_bytes > MAX_KIVOB_DECODED / KIVOB_DECODED_PER_IMAGE_BYTE
                                   ? MAX_KIVOB_DECODED
                                   : image_bytes * KIVOB_DECODED_PER_IMAGE_BYTE;
  const std::uint64_t limit = scaled < MIN_KIVOB_DECODED_LIMIT ? MIN_KIVOB_DECODED_LIMIT : scaled;
  return limit < MAX_KIVOB_DECODED ? limit : MAX_KIVOB_DECODED;
}

// Bits of the header's flags byte.
namespace kivob_flag {
inline constexpr std::uint8_t ACTIVE = 0x01;
inline constexpr std::uint8_t LOCKED = 0x02;
inline constexpr std::uint8_t METADATA = 0x04;
inline constexpr std::uint8_t RESOLVED = 0x08;
inline constexpr std::uint8_t TOOL = 0x10;
inline constexpr std::uint8_t SCHEMA = 0x20;
inline constexpr std::uint8_t LLM = 0x40;
}  // namespace kivob_flag

// The image of a parsed document. With `resolved` the image carries no
// metadata and is flagged as resolved; the caller resolves beforehand.
// Cannot fail.
std::string compile(const ParseResult& doc, bool resolved);

// The image of `text` as written, without resolving it, straight from the
// parser's own tree (no Value tree is built). With `resolved` the image is
// flagged as resolved, which is only true of a static document; resolving an
// active one is the api layer's compile(text, resolved).
std::string compile_unresolved_text(std::string_view text, bool resolved);

// Everything an image holds.
struct KivobImage {
  std::uint8_t flags = 0;
  Value root;
  MetaMap metadata;
  std::vector<IncludeDirective> includes;
};

// Why an image was refused. `message` is the reader's text, unchanged from
// what callers have always shown; `kind` and `offset` let a caller act on it.
struct ImageError {
  enum class Kind {
    NotAnImage,          // shorter than the header, or no "KIVOB" magic
    UnsupportedVersion,  // a version byte other than KIVOB_VERSION
    Compression,         // the DEFLATE stream is bad or ends early
    Truncated,           // the payload ends inside a section or value
    Corrupt,             // a bad varint, index, tag, UTF-8 or payload size
    TooLarge,            // past MAX_KIVOB_PAYLOAD or the decoded-cost limit
    TooDeep,             // nesting past MAX_KIVOB_DEPTH
    Interrupted,         // an installed Interrupt stopped the decoding
    Unwritable,          // decompile: the text form cannot carry the document
  };
  // Which bytes `offset` counts: the image as given (header faults, the
  // declared size, the compressed stream) or the inflated payload (every
  // fault of the string table, values, metadata and includes).
  enum class Region { Image, Payload };

  Kind kind;
  std::string message;
  // Where the reader found the fault: the start of the bad field, item or
  // sequence, or the end of the bytes when they run out. None when the fault
  // has no place (an interruption, a document the text cannot carry).
  std::optional<std::size_t> offset;
  Region region = Region::Payload;

  bool operator==(const ImageError&) const = default;
};

// Checks and decodes a whole image.
std::expected<KivobImage, ImageError> decode_image(std::string_view image);

// The KIVO text of an image: its directive lines, then the serialised root.
// The metadata and include sections are checked but do not appear. Both
// this and decode_image refuse an image whose decoded document would cost
// more than kivob_decoded_limit(image.size()).
std::expected<std::string, ImageError> decompile(std::string_view image);

// True when `data` starts with the 5-byte magic "KIVOB".
bool is_kivob(std::string_view data) noexcept;

}  // namespace kivo
