// The compiled-pattern cache: each pattern compiled once, every compilation
// charged to one allowance, and every pattern that is not applied recorded.
#include <gtest/gtest.h>

#include <string>

#include "kivo/model/pattern.hpp"

namespace kivo {
namespace {

// About 134,000 program instructions each, and a tenth of a second to
// compile: a hundred of them took 15 s before compilation was charged.
std::string heavy(int i) { return "(\\pL|\\pN){100}" + std::to_string(i); }

TEST(PatternCache, CompilationsStopAtTheAllowance) {
  PatternCache cache;
  int applied = 0;
  for (int i = 0; i < 100; ++i) {
    const std::optional<bool> hit = cache.search(heavy(i), "abc", "k" + std::to_string(i), 3);
    if (hit) {
      EXPECT_FALSE(*hit) << i;
      ++applied;
    }
  }
  // Four programs of that size fill the allowance; the one that passes it is
  // kept, the rest are not compiled.
  EXPECT_GE(applied, 3);
  EXPECT_LE(applied, 5);
  EXPECT_EQ(cache.allowance_left(), 0u);
  ASSERT_EQ(cache.skipped().size(), static_cast<std::size_t>(100 - applied));
  for (const SkippedPattern& s : cache.skipped()) {
    EXPECT_EQ(s.reason, PatternSkip::OverBudget);
    EXPECT_EQ(s.line, 3u);
    EXPECT_EQ("k" + s.pattern.substr(heavy(0).size() - 1), s.key);
  }
  // What was compiled is still applied; nothing new is compiled.
  EXPECT_EQ(cache.search(heavy(0), std::string(100, 'a') + "0"), std::optional<bool>(true));
  EXPECT_EQ(cache.search("^a$", "b", "late"), std::nullopt);
  EXPECT_EQ(cache.skipped().back().key, "late");
}

TEST(PatternCache, EachPatternIsCompiledOnce) {
  // Far more distinct patterns than a small cache would keep: reusing them
  // charges nothing more.
  PatternCache cache;
  std::size_t after_first_round = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      const std::string p = "^v" + std::to_string(i) + "$";
      EXPECT_EQ(cache.search(p, "v" + std::to_string(i)), std::optional<bool>(true)) << p;
      EXPECT_EQ(cache.search(p, "w"), std::optional<bool>(false)) << p;
    }
    if (round == 0) after_first_round = cache.allowance_left();
    EXPECT_EQ(cache.allowance_left(), after_first_round) << round;
  }
  EXPECT_LT(after_first_round, PatternCache::COMPILE_ALLOWANCE);
  EXPECT_TRUE(cache.skipped().empty());
}

TEST(PatternCache, CompiledPatternsShareAMemoryAllowance) {
  // Each pattern's search cache grows to the memory it was compiled with:
  // small programs get a small share, large ones the full one, and the
  // shares of one cache are bounded in all.
  PatternCache cache;
  const std::string large =
      "[a-z]{500}[a-z]{500}[a-z]{500}[a-z]{500}[a-z]{500}[a-z]{500}[a-z]{500}"
      "[a-z]{500}[a-z]{500}[a-z]{500}[a-z]{500}[a-z]{500}";  // 6,000 instructions
  EXPECT_EQ(cache.search(large, std::string(6000, 'q')), std::optional<bool>(true));
  EXPECT_EQ(cache.memory_left(), PatternCache::MEMORY_ALLOWANCE - PatternCache::MAX_PROGRAM_MEMORY);
  constexpr std::size_t small_fit = (PatternCache::MEMORY_ALLOWANCE - PatternCache::MAX_PROGRAM_MEMORY) /
                                    PatternCache::SMALL_PROGRAM_MEMORY;
  for (std::size_t i = 0; i < small_fit; ++i) {
    const std::string p = "^v" + std::to_string(i) + "$";
    ASSERT_EQ(cache.search(p, "v" + std::to_string(i)), std::optional<bool>(true)) << p;
  }
  EXPECT_EQ(cache.memory_left(), 0);
  EXPECT_GT(cache.allowance_left(), 0u);
  EXPECT_EQ(cache.search("^late$", "late", "k"), std::nullopt);
  ASSERT_EQ(cache.skipped().size(), 1u);
  EXPECT_EQ(cache.skipped()[0].reason, PatternSkip::OverBudget);
  EXPECT_EQ(cache.search("^v0$", "v1"), std::optional<bool>(false));  // compiled ones still apply
}

TEST(PatternCache, SkippedPatternsAreRecordedOncePerKeyAndPattern) {
  const std::string too_long = "^" + std::string(300, 'x');
  const struct {
    std::string pattern;
    PatternSkip reason;
  } cases[] = {
      {"[a-", PatternSkip::Invalid},
      {"a{1001}", PatternSkip::Invalid},
      {too_long, PatternSkip::TooLong},
      {"(\\pL|\\pN){300}", PatternSkip::TooLarge},
  };
  PatternCache cache;
  for (const auto& c : cases) {
    for (int use = 0; use < 3; ++use)
      EXPECT_EQ(cache.search(c.pattern, "x", "a.k", 4), std::nullopt) << c.pattern;
    EXPECT_EQ(cache.search(c.pattern, "x", "other", 9), std::nullopt) << c.pattern;
  }
  const auto& got = cache.skipped();
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string kept = cases[i].pattern.substr(0, MAX_PATTERN_BYTES);
    EXPECT_EQ(got[2 * i], (SkippedPattern{"a.k", 4, kept, cases[i].reason}));
    EXPECT_EQ(got[2 * i + 1], (SkippedPattern{"other", 9, kept, cases[i].reason}));
  }
  EXPECT_EQ(pattern_skip_text(PatternSkip::TooLarge), "too large");
  EXPECT_EQ(cache.take_skipped().size(), 2 * std::size(cases));
  EXPECT_TRUE(cache.skipped().empty());
}

TEST(PatternCache, RecordsAreCapped) {
  PatternCache cache;
  for (std::size_t i = 0; i < PatternCache::MAX_SKIPPED + 100; ++i) {
    EXPECT_EQ(cache.search("(" + std::to_string(i), "x", "k"), std::nullopt);
  }
  EXPECT_EQ(cache.skipped().size(), PatternCache::MAX_SKIPPED);
}

}  // namespace
}  // namespace kivo
