// The one table of error-text prefixes.
#include "kivo/model/resolve_error.hpp"

#include <array>

namespace kivo {

namespace {

constexpr std::array<std::string_view, 11> kPrefixes = {
    "ALIAS_ERR: ", "CALC_ERR: ", "CONSTRAINT_ERR: ", "INCLUDE_ERR: ", "LIMIT_ERR: ", "NESTING_ERR: ",
    "ONCE_ERR: ",  "SPAM_ERR: ", "TYPE_ERR: ",       "WASM_ERR: ",    "WATCH_ERR: ",
};
static_assert(kPrefixes.size() == static_cast<std::size_t>(ErrorKind::Watch) + 1, "one prefix per kind");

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
  prefix.remove_suffix(1);  // the space
  return text.starts_with(prefix);
}

}  // namespace kivo
