#include "kivo/api/input_limits.hpp"

#include <algorithm>

#include "kivo/text/parser.hpp"

namespace kivo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<void, InputTooLarge> check_input_limits(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (text.size() > MAX_INPUT_BYTES) {
    return std::unexpected(InputTooLarge{input_bytes_message(text.size())});
  }
  // More lines than the limit need at least that many newlines and one byte
  // after the last of them.
  if (text.size() <= MAX_INPUT_LINES) return {};
  const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  const std::size_t lines = newlines + (text.back() != '\n' ? 1 : 0);
  if (lines <= MAX_INPUT_LINES) return {};
  return std::unexpected(InputTooLarge{input_lines_message(lines)});
}

}  // namespace kivo
