// Prompt blocks: label, trimmed text and a fence no line of the text can end.
#include <gtest/gtest.h>

#include <string>

#include "kivo/api/prompt.hpp"

using namespace kivo;

// The text is trimmed at both ends of Unicode white space, including ideographic space, no-break
// space and the paragraph separator. The fence is three backticks, or one longer than the longest
// backtick run in the text, so six give seven. An empty label still yields " (KIVO):".
TEST(ApiPrompt, BlockFencesTheTrimmedText) {
  const struct {
    const char* text;
    std::string_view label;
    const char* block;
  } cases[] = {
      {"  a 1  ", DEFAULT_PROMPT_LABEL, "Memory (KIVO):\n```kivo\na 1\n```"},
      {"x\n", "Core memory", "Core memory (KIVO):\n```kivo\nx\n```"},
      {"\u3000\u00a0a\n b\u2029", DEFAULT_PROMPT_LABEL, "Memory (KIVO):\n```kivo\na\n b\n```"},
      {"", "", " (KIVO):\n```kivo\n\n```"},
      {"a\n```\nb", DEFAULT_PROMPT_LABEL, "Memory (KIVO):\n````kivo\na\n```\nb\n````"},
      {"``````", "L", "L (KIVO):\n```````kivo\n``````\n```````"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(prompt_block(c.text, c.label), c.block);
  }
}
