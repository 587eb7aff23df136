// Time budgets of the tests that guard against quadratic or runaway work.
// They are generous for optimised builds; sanitizer builds run many times
// slower, so their budgets stretch accordingly, and the environment variable
// KIVO_TEST_TIME_SCALE (a positive integer) stretches them further for runs
// under a slow tool such as valgrind.
#pragma once

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_TEST_SANITIZED 1
#endif
#endif

namespace kivo::test {

#ifdef KIVO_TEST_SANITIZED
inline constexpr long kBuildTimeScale = 20;
#else
inline constexpr long kBuildTimeScale = 1;
#endif

inline const long kTimeScale = [] {
  const char* env = std::getenv("KIVO_TEST_TIME_SCALE");
  long extra = env != nullptr ? std::strtol(env, nullptr, 10) : 1;
  return kBuildTimeScale * (extra > 0 && extra <= 1000 ? extra : 1);
}();

}  // namespace kivo::test
