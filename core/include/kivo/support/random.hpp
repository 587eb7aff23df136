// The per-thread random generator behind the random type hints and markers.
#pragma once

#include <cstdint>

namespace kivo {

// One draw of the calling thread's xorshift64 generator. It is seeded from
// the system's entropy source mixed with the clock, and seeded again in a
// child process after fork. Not a cryptographic generator: its values are
// guessable from earlier ones and are no secrets.
std::uint64_t next_random() noexcept;

}  // namespace kivo
