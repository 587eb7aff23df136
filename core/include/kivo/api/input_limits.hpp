// Whether a text fits what the parser reads. The parser reads at most
// MAX_INPUT_BYTES bytes (after a byte order mark) and MAX_INPUT_LINES lines
// and drops the rest; the entry points that read a document ask here first
// and refuse a text that does not fit, so no document is ever cut silently.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kivo {

// A text past the parser's input limits, with the message that names the
// limit and the text's size: "document is 67108864 bytes, more than the
// 16777216 bytes a document may have", or the same with lines.
struct InputTooLarge {
  std::string message;
  friend bool operator==(const InputTooLarge&, const InputTooLarge&) = default;
};

// Nothing when the parser reads all of `text`. A line is what a '\n' ends,
// plus what follows the last '\n' when that is not empty, so a text of
// exactly MAX_INPUT_LINES lines may end with a newline. The lines are only
// counted when the text is long enough to have too many: a text of 2000000
// bytes or fewer costs one comparison.
std::expected<void, InputTooLarge> check_input_limits(std::string_view text);

}  // namespace kivo
