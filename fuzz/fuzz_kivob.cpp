// The .kivob reader and writer. The first byte picks what the rest is:
//   0: a whole image, read as it is;
//   1: a payload (second byte: header flags), wrapped in a valid header and
//      DEFLATE stream so mutations reach the decoder past the compression;
//   2: KIVO text, which must compile into an image that reads back.
// Beyond "no crash": whatever an image that reads holds survives being
// written and read again; decompile gives the directive lines and the
// serialised root of what decodes, which reads back as that root, or refuses
// a root the text cannot carry; and text always compiles to an image that
// decodes to exactly the parsed tree (tags, float bits, secrets), the flags,
// and, for a document with metadata, its metadata and includes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_common.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/text/parser.hpp"

namespace {

std::string wrap_payload(std::string_view payload, std::uint8_t flags) {
  std::string image = "KIVOB";
  image.push_back(1);
  image.push_back(static_cast<char>(flags));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>(n >> (8 * i)));
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  std::string out(deflateBound(&zs, payload.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return image + out;
}

std::uint8_t as_flags(const kivo::ParseResult& doc) {
  std::uint8_t f = 0;
  if (doc.mode == kivo::Mode::Active) f |= kivo::kivob_flag::ACTIVE;
  if (doc.locked) f |= kivo::kivob_flag::LOCKED;
  if (doc.tool) f |= kivo::kivob_flag::TOOL;
  if (doc.schema) f |= kivo::kivob_flag::SCHEMA;
  if (doc.llm) f |= kivo::kivob_flag::LLM;
  return f;
}

kivo::ParseResult as_document(const kivo::KivobImage& image) {
  kivo::ParseResult doc;
  doc.root = image.root;
  doc.metadata = image.metadata;
  doc.includes = image.includes;
  doc.mode = (image.flags & kivo::kivob_flag::ACTIVE) ? kivo::Mode::Active : kivo::Mode::Static;
  doc.locked = image.flags & kivo::kivob_flag::LOCKED;
  doc.tool = image.flags & kivo::kivob_flag::TOOL;
  doc.schema = image.flags & kivo::kivob_flag::SCHEMA;
  doc.llm = image.flags & kivo::kivob_flag::LLM;
  return doc;
}

std::string dump(const kivo::KivobImage& image, bool with_sections) {
  std::string out;
  // The writer sets the metadata bit itself and never bit 7.
  out.push_back(static_cast<char>(image.flags & 0x7F & ~kivo::kivob_flag::METADATA));
  fuzz::dump(out, image.root);
  if (!with_sections) return out;
  out += fuzz::dump(image.metadata);
  for (const auto& inc : image.includes) {
    out += "I";
    fuzz::dump_text(out, inc.path);
    fuzz::dump_text(out, inc.alias);
  }
  return out;
}

// The directive lines decompile writes before the root: in their fixed
// order, then an empty line.
std::string directive_head(const kivo::KivobImage& image) {
  std::string out;
  const std::pair<std::uint8_t, const char*> lines[] = {{kivo::kivob_flag::TOOL, "!tool\n"},
                                                        {kivo::kivob_flag::SCHEMA, "!schema\n"},
                                                        {kivo::kivob_flag::LLM, "!llm\n"},
                                                        {kivo::kivob_flag::ACTIVE, "!active\n"},
                                                        {kivo::kivob_flag::LOCKED, "!lock\n"}};
  for (const auto& [bit, line] : lines) {
    if (image.flags & bit) out += line;
  }
  if (!out.empty()) out += "\n";
  return out;
}

// A document the text form cannot carry: the serialiser's refusal, with no
// place in the image.
bool unwritable(const kivo::ImageError& error) {
  return error.kind == kivo::ImageError::Kind::Unwritable && !error.offset &&
         error.message.starts_with("cannot write ");
}

void check_image(std::string_view image) {
  const auto text = kivo::decompile(image);
  const auto decoded = kivo::decode_image(image);
  if (!decoded) {
    if (text || text.error() != decoded.error()) __builtin_trap();
    return;
  }
  // What decodes is written as the serialiser writes it, and reads back; a
  // root, key or string the text cannot carry fails like a bad image.
  const auto written = fuzz::check_text_round_trip(decoded->root, directive_head(*decoded));
  if (text.has_value() != written.has_value()) __builtin_trap();
  if (text ? *text != *written : !unwritable(text.error())) __builtin_trap();
  // Whatever an image holds, writing it again and reading that back gives
  // the same content (repeated keys were already merged by the reader). The
  // writer keeps the sections only for metadata in an unresolved image.
  const bool resolved = decoded->flags & kivo::kivob_flag::RESOLVED;
  const bool sections = !resolved && !decoded->metadata.empty();
  const std::string rewritten = kivo::compile(as_document(*decoded), resolved);
  const auto again = kivo::decode_image(rewritten);
  if (!again) __builtin_trap();
  if (dump(*again, sections) != dump(*decoded, sections)) __builtin_trap();
  if (!sections && !(again->metadata.empty() && again->includes.empty())) __builtin_trap();
}

// Whether the reader takes `text` as a string: an image whose table holds it.
bool valid_utf8(std::string_view text) {
  std::string payload = "\x01";
  for (std::uint64_t n = text.size();; n >>= 7) {
    payload.push_back(static_cast<char>(n >= 0x80 ? (n & 0x7F) | 0x80 : n));
    if (n < 0x80) break;
  }
  payload += text;
  payload += "\x07";
  payload.push_back('\0');
  return kivo::decode_image(wrap_payload(payload, 0)).has_value();
}

void check_text(std::string_view text) {
  // Text reaches the compiler from Python strings, so it is valid UTF-8; the
  // image of such text must always read back.
  if (!valid_utf8(text)) return;
  // Random hints off: they draw fresh numbers on every parse.
  const kivo::ParseResult doc = kivo::parse_with(text, true, false);
  const std::string image = kivo::compile(doc, false);
  const auto decoded = kivo::decode_image(image);
  if (!decoded) __builtin_trap();
  // Decompiling gives text that reads back as the same tree, or refuses a
  // tree the text cannot carry (a key ending in white space as an object,
  // an empty object as a list item, ...).
  if (const auto text = kivo::decompile(image)) {
    const kivo::ParseResult back = kivo::parse_with(*text, true, false);
    if (fuzz::dump(back.root) != fuzz::dump(doc.root)) __builtin_trap();
  } else if (!unwritable(text.error())) {
    __builtin_trap();
  }
  // Everything the writer keeps reads back exactly: tags, float bits,
  // secrets, the flags, and with metadata the metadata and includes.
  if (fuzz::dump(decoded->root) != fuzz::dump(doc.root)) __builtin_trap();
  if (as_document(*decoded).mode != doc.mode ||
      decoded->flags != (as_flags(doc) | (doc.metadata.empty() ? 0 : kivo::kivob_flag::METADATA))) {
    __builtin_trap();
  }
  if (doc.metadata.empty()) {
    if (!decoded->metadata.empty() || !decoded->includes.empty()) __builtin_trap();
  } else {
    if (fuzz::dump(decoded->metadata) != fuzz::dump(doc.metadata)) __builtin_trap();
    if (decoded->includes != doc.includes) __builtin_trap();
  }
  // The resolved image of the same tree drops the sections.
  const auto plain = kivo::decode_image(kivo::compile(doc, true));
  if (!plain || fuzz::dump(plain->root) != fuzz::dump(doc.root) || !plain->metadata.empty() ||
      !plain->includes.empty() || !(plain->flags & kivo::kivob_flag::RESOLVED)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_image(rest);
      break;
    case 1:
      if (!rest.empty()) check_image(wrap_payload(rest.substr(1), static_cast<std::uint8_t>(rest[0])));
      break;
    default:
      check_text(rest);
      break;
  }
  return 0;
}
