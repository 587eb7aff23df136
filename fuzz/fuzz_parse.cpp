// Parser, writers and formatter on arbitrary bytes. Checks, beyond "no crash":
// the canonical JSON of a parsed document is stable, the direct text-to-JSON
// path writes the same bytes as the Value tree writer, and formatting never
// changes what the document means.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/kivo.hpp"

namespace {

std::string canonical(const kivo::ParseResult& r) {
  std::string out = kivo::to_canonical_json(r.root);
  out += r.mode == kivo::Mode::Active ? "|A" : "|S";
  out += r.locked ? 'L' : '-';
  out += r.tool ? 'T' : '-';
  out += r.schema ? 'S' : '-';
  out += r.llm ? 'M' : '-';
  for (const auto& i : r.includes) out += "|i" + i.path + "\x01" + i.alias;
  for (const auto& u : r.uses) out += "|u" + u.package + "\x01" + u.alias;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Random hints off: they draw fresh numbers on every parse.
  const kivo::ParseResult first = kivo::parse_with(text, true, false);
  (void)kivo::serialize(first.root, 0);
  if (kivo::parse_to_canonical_json(text, false) != kivo::to_canonical_json(first.root)) {
    __builtin_trap();
  }

  const std::string formatted = kivo::format_document(text);
  const kivo::ParseResult again = kivo::parse_with(formatted, true, false);
  if (!first.truncated && canonical(first) != canonical(again)) __builtin_trap();
  if (kivo::format_document(formatted) != formatted) __builtin_trap();
  return 0;
}
