// The .kivob reader and writer. The first byte picks what the rest is:
//   0: a whole image, read as it is;
//   1: a payload (second byte: header flags), wrapped in a valid header and
//      DEFLATE stream so mutations reach the decoder past the compression;
//   2: KIVO text, which must compile into an image that reads back.
// Beyond "no crash": whatever an image that reads holds survives being
// written and read again, and text always compiles to an image that decodes
// to the same values.
#include <zlib.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/binary.hpp"
#include "kivo/parser.hpp"
#include "kivo/writers.hpp"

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

// A canonical dump: tags, exact float bits, keys in byte order, metadata
// sorted, so two decodings compare equal exactly when they hold the same.
void dump(std::string& out, const kivo::Value& v) {
  out.push_back(static_cast<char>('0' + static_cast<int>(v.tag())));
  switch (v.tag()) {
    case kivo::Tag::String:
    case kivo::Tag::Secret:
      out += std::to_string(v.as_string().size()) + ":" + v.as_string();
      break;
    case kivo::Tag::Int:
      out += std::to_string(v.as_int());
      break;
    case kivo::Tag::Float:
      out += std::to_string(std::bit_cast<std::uint64_t>(v.as_float()));
      break;
    case kivo::Tag::Bool:
      out.push_back(v.as_bool() ? 't' : 'f');
      break;
    case kivo::Tag::Null:
      break;
    case kivo::Tag::Array:
      out += std::to_string(v.as_array().size()) + "[";
      for (const auto& item : v.as_array()) dump(out, item);
      break;
    case kivo::Tag::Object:
      out += std::to_string(v.as_object().size()) + "{";
      for (const auto* e : v.as_object().sorted_entries()) {
        out += std::to_string(e->first.size()) + ":" + e->first;
        dump(out, e->second);
      }
      break;
  }
}

void dump_strings(std::string& out, const std::vector<std::string>& list) {
  out += std::to_string(list.size()) + "(";
  for (const auto& s : list) out += std::to_string(s.size()) + ":" + s;
}

std::string dump(const kivo::KivobImage& image, bool with_sections) {
  std::string out;
  // The writer sets the metadata bit itself and never bit 7.
  out.push_back(static_cast<char>(image.flags & 0x7F & ~kivo::kivob_flag::METADATA));
  dump(out, image.root);
  if (!with_sections) return out;
  std::map<std::string, std::map<std::string, const kivo::Meta*>> sorted;
  for (const auto& [path, keys] : image.metadata) {
    for (const auto& [key, meta] : keys) sorted[path][key] = &meta;
  }
  for (const auto& [path, keys] : sorted) {
    out += "P" + std::to_string(path.size()) + ":" + path;
    for (const auto& [key, meta] : keys) {
      out += "K" + std::to_string(key.size()) + ":" + key;
      dump_strings(out, meta->markers);
      dump_strings(out, meta->args);
      out += meta->type_hint ? "h" + *meta->type_hint : "-";
      if (const auto& c = meta->constraints) {
        out += "c" + std::to_string(c->min ? std::bit_cast<std::uint64_t>(*c->min) : 1);
        out += "," + std::to_string(c->max ? std::bit_cast<std::uint64_t>(*c->max) : 1);
        out += c->type_name ? "t" + std::to_string(c->type_name->size()) + ":" + *c->type_name : "-";
        out += c->pattern ? "p" + std::to_string(c->pattern->size()) + ":" + *c->pattern : "-";
        out += c->required ? "r" : "-";
        out += c->readonly ? "o" : "-";
        if (c->enum_values) dump_strings(out, *c->enum_values);
      }
    }
  }
  for (const auto& inc : image.includes) {
    out += "I" + std::to_string(inc.path.size()) + ":" + inc.path + std::to_string(inc.alias.size()) + ":" + inc.alias;
  }
  return out;
}

void check_image(std::string_view image) {
  const auto text = kivo::decompile(image);
  const auto decoded = kivo::decode_image(image);
  if (text.has_value() != decoded.has_value()) __builtin_trap();
  if (!decoded) {
    if (text.error() != decoded.error()) __builtin_trap();
    return;
  }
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
  for (std::uint64_t n = text.size(); ; n >>= 7) {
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
  if (!decoded || !kivo::decompile(image)) __builtin_trap();
  if (kivo::to_canonical_json(decoded->root) != kivo::to_canonical_json(doc.root)) __builtin_trap();
  if (decoded->metadata.size() != doc.metadata.size()) __builtin_trap();
  if (!doc.metadata.empty() && decoded->includes != doc.includes) __builtin_trap();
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
