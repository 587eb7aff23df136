// The one table of error-text prefixes.
#include "kivo/model/resolve_error.hpp"

#include <array>

namespace kivo {

namespace {

// Indexed by the ErrorKind value, so the order must follow the enum; the static_assert checks only
// the count.
constexpr std::array<std::string_view, 11> kPrefixes = {
    "ALIAS_ERR: ", "CALC_ERR: ", "CONSTRAINT_ERR: ", "INCLUDE_ERR: ", "LIMIT_ERR: ", "NESTING_ERR: ",
    "ONCE_ERR: ",  "SPAM_ERR: ", "TYPE_ERR: ",       "WASM_ERR: ",    "WATCH_ERR: ",
};
static_assert(kPrefixes.size() == static_cast<std::size_t>(ErrorKind::Watch) + 1, "one prefix per kind");

// Diagnostic codes, in the order of the kinds.
constexpr std::array<std::string_view, 11> kCodes = {
    "alias-error", "calc-error", "constraint-error", "include-error", "limit-error", "nesting-error",
    "once-error",  "spam-error", "type-error",       "wasm-error",    "watch-error",
};
static_assert(kCodes.size() == kPrefixes.size(), "one code per kind");

constexpr std::string_view prefix_of(ErrorKind kind) noexcept {
  return kPrefixes[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string render_error(ErrorKind kind, std::string_view message) {
  const std::string_view prefix = prefix_of(kind);
  std::string out;
  out.reserve(prefix.size() + message.size());
  out.append(prefix);
  out.append(message);
  return out;
}

bool is_error_text(std::string_view text, ErrorKind kind) noexcept {
  std::string_view prefix = prefix_of(kind);
  // Without the trailing space, a bare "TYPE_ERR:" still counts as a type error.
  prefix.remove_suffix(1);  // the space
  return text.starts_with(prefix);
}

std::optional<ErrorKind> error_kind_of(std::string_view text) noexcept {
  // Every prefix is upper-case letters, "_ERR: "; most texts fail the first test.
  if (text.size() < 6 || text[0] < 'A' || text[0] > 'Z') return std::nullopt;
  // Scans the prefixes in table order, and the matching index is cast back to the kind.
  for (std::size_t k = 0; k < kPrefixes.size(); ++k) {
    if (text.starts_with(kPrefixes[k])) return static_cast<ErrorKind>(k);
  }
  return std::nullopt;
}

// Uses the same kind index as kPrefixes, so both tables must keep one order.
std::string_view error_code(ErrorKind kind) noexcept { return kCodes[static_cast<std::size_t>(kind)]; }

}  // namespace kivo
