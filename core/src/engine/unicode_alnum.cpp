// Unicode letters and numbers, for the names inside placeholders.
#include <algorithm>
#include <iterator>

#include "engine_impl.hpp"

namespace kivo::engine {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kAlnum[] = {
#include "unicode_alnum.inc"
};

}  // namespace

bool is_unicode_alnum(char32_t cp) noexcept {
  // ASCII is answered without the table: only a–z, A–Z and 0–9 count.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // upper_bound finds the first range starting above cp, so only the range before it can hold cp;
  // this needs kAlnum sorted by lo with disjoint, inclusive ranges.
  auto it = std::upper_bound(std::begin(kAlnum), std::end(kAlnum), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(kAlnum) && cp <= std::prev(it)->hi;
}

}  // namespace kivo::engine
