// Time budgets of the tests that guard against quadratic or runaway work.
// They are generous for optimised builds; sanitizer builds run many times
// slower, so their budgets stretch accordingly.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_TEST_SANITIZED 1
#endif
#endif

namespace kivo::test {

#ifdef KIVO_TEST_SANITIZED
inline constexpr long kTimeScale = 20;
#else
inline constexpr long kTimeScale = 1;
#endif

}  // namespace kivo::test
