// JSON reader on arbitrary bytes; an accepted text written canonically reads
// back to the same canonical text, and its KIVO text (from_json) reads back
// as the same value or is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kivo::read_json(text);
  if (!value) {
    (void)value.error().message();
    return 0;
  }
  const std::string once = kivo::to_canonical_json(*value);
  (void)fuzz::check_text_round_trip(*value);
  auto back = kivo::read_json(once);
  if (!back) __builtin_trap();
  if (kivo::to_canonical_json(*back) != once) __builtin_trap();
  return 0;
}
