// Prompt blocks: a document's text fenced and labelled for a language
// model's system prompt.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The label a prompt block has when the caller names none.
inline constexpr std::string_view DEFAULT_PROMPT_LABEL = "Memory";

// "<label> (KIVO):\n```kivo\n<text>\n```", the text trimmed of white space at
// both ends; the fence is longer than any run of backquotes in the text that
// could end it early.
std::string prompt_block(std::string_view text, std::string_view label);

}  // namespace kivo
