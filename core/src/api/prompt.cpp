/*
 * Wraps the trimmed text in a labelled block: the label, then a fenced code block tagged kivo,
 * whose fence length comes from the text.
 */
#include "kivo/api/prompt.hpp"

#include "kivo/engine/markers.hpp"
#include "kivo/support/space.hpp"

namespace kivo {

std::string prompt_block(std::string_view text, std::string_view label) {
  static constexpr std::string_view kAfterLabel = " (KIVO):\n";
  static constexpr std::string_view kLanguage = "kivo\n";
  text = trim(text);
  const std::size_t fence = engine::prompt_fence_length(text);
  std::string out;
  // Reserves one byte for the newline after the text, plus room for both fences.
  out.reserve(label.size() + kAfterLabel.size() + kLanguage.size() + text.size() + 1 + 2 * fence);
  out += label;
  out += kAfterLabel;
  out.append(fence, '`');
  out += kLanguage;
  out += text;
  out += '\n';
  out.append(fence, '`');
  return out;
}

}  // namespace kivo
