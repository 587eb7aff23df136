// The whole-document KIVOL readers poll an installed Interrupt every 256
// records: same results when it never asks to stop, a stop at the poll.
#include <gtest/gtest.h>

#include <string>

#include "kivo/support/interrupt.hpp"
#include "kivo/kivol/kivol.hpp"

#include "common/interrupt_counter.hpp"

using namespace kivo;
using kivo::test::Counter;

namespace {

std::string records(int n) {
  std::string text = "!kivol 1\n!fields id; name\n";
  for (int i = 0; i < n; ++i) text += std::to_string(i) + "; n" + std::to_string(i) + "\n";
  return text;
}

}  // namespace

TEST(KivolInterrupt, ParseAndProjectionsPollEvery256Records) {
  const std::string text = records(1000);
  const auto plain = parse_lines_with(text, false);
  const auto plain_json = kivol_text_to_json(text, false);
  ASSERT_TRUE(plain && plain_json);

  Counter never;
  Interrupt quiet(&Counter::check, &never);
  {
    InterruptScope scope(quiet);
    const auto doc = parse_lines_with(text, false);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->records, plain->records);
    EXPECT_EQ(kivol_text_to_json(text, false), plain_json);
  }
  EXPECT_EQ(never.polls, 8);  // before records 0, 256, 512 and 768, in each

  Counter second{0, 2};
  Interrupt stop(&Counter::check, &second);
  InterruptScope scope(stop);
  const auto cut = parse_lines_with(text, false);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->records.size(), 256u);
  EXPECT_FALSE(stop.status());
  // Stopped for good: the projection ends at its first poll.
  const auto json = kivol_text_to_json(text, false);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "[]");
}
