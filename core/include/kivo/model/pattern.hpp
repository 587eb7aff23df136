// Compiled `pattern` constraints: the regular expressions the active engine
// and the KIVOL validator apply to string values, compiled once per
// resolution or document and within a compile allowance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Patterns longer than this are not applied.
inline constexpr std::size_t MAX_PATTERN_BYTES = 256;

// Why a pattern was not applied. A pattern that is not applied checks
// nothing, exactly as if it had not been declared; the record only lets a
// caller tell the document's author.
enum class PatternSkip : std::uint8_t {
  TooLong,     // longer than MAX_PATTERN_BYTES
  Invalid,     // not a regular expression the engine accepts
  TooLarge,    // its compiled program passes PatternCache::MAX_PROGRAM_MEMORY
  OverBudget,  // the compilations of this resolution or document used up an allowance
};

// "too long", "invalid", "too large", "over budget".
std::string_view pattern_skip_text(PatternSkip reason) noexcept;

// One pattern that was not applied to one key or field.
struct SkippedPattern {
  std::string key;       // key path (active engine) or field name (KIVOL)
  std::size_t line = 0;  // line of the declaration when known, else 0
  std::string pattern;   // the pattern, cut to MAX_PATTERN_BYTES
  PatternSkip reason = PatternSkip::Invalid;

  friend bool operator==(const SkippedPattern&, const SkippedPattern&) = default;
};

// The compiled patterns of one resolution (shared with the documents it
// includes) or of one KIVOL document, so each distinct pattern is compiled at
// most once however many values it checks. Not thread-safe.
//
// Compiling is the costly part: a 20-byte pattern such as `(\pL|\pN){100}`
// builds a program of about 134,000 instructions in about 0.1 s, so a few
// kilobytes of such patterns took minutes. Every compilation is therefore
// charged to an allowance counted in program instructions; once it is used
// up, further patterns are not applied (and are recorded as skipped).
class PatternCache {
 public:
  // Memory for one compiled program and its search caches. A pattern whose
  // program does not fit is not applied. The largest program that fits has
  // about 270,000 instructions.
  static constexpr std::int64_t MAX_PROGRAM_MEMORY = std::int64_t{4} << 20;
  // Patterns are first compiled with this much, which holds programs of
  // about 5,000 instructions, and only compiled again with
  // MAX_PROGRAM_MEMORY when theirs does not fit. The search cache grows to
  // what it is given (1.5 MiB for a pattern such as `a[ab]{14}c` on 100 KB
  // of text with 4 MiB), so this keeps thousands of patterns small; a search
  // whose cache fills up still gives the same answer, more slowly.
  static constexpr std::int64_t SMALL_PROGRAM_MEMORY = std::int64_t{64} << 10;
  // Memory the compiled patterns of one cache may be given in all, counting
  // SMALL_PROGRAM_MEMORY or MAX_PROGRAM_MEMORY per pattern: 4,096 small
  // patterns, or 64 large ones. Past it, further patterns are not applied.
  static constexpr std::int64_t MEMORY_ALLOWANCE = std::int64_t{256} << 20;
  // Program instructions one cache may compile in all: 512 Ki, about half a
  // second of compiling, and 8 MiB of programs. Ordinary patterns take tens to
  // hundreds of instructions each.
  static constexpr std::size_t COMPILE_ALLOWANCE = std::size_t{512} << 10;
  // Charged on top of the program for every compilation, so the number of
  // compilations is bounded too (at most 8,192 per allowance).
  static constexpr std::size_t COMPILE_BASE_COST = 64;
  // Charged for a pattern refused as too large: the compiler gave up only
  // after building the largest program that fits, which takes about a third
  // of the time of a successful compilation of that size.
  static constexpr std::size_t TOO_LARGE_COST = std::size_t{128} << 10;
  // Skipped patterns recorded at most; further ones are still skipped.
  static constexpr std::size_t MAX_SKIPPED = 1024;

  explicit PatternCache(std::size_t compile_allowance = COMPILE_ALLOWANCE);
  ~PatternCache();
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // Unanchored search of `pattern` in `text`; nullopt when the pattern is not
  // applied, which is then recorded once per key and pattern under `key` and
  // `line`.
  std::optional<bool> search(std::string_view pattern, std::string_view text, std::string_view key = {},
                             std::size_t line = 0);

  // The patterns not applied so far, in the order first met.
  const std::vector<SkippedPattern>& skipped() const noexcept;
  std::vector<SkippedPattern> take_skipped() noexcept;
  // Instructions the allowance still holds.
  std::size_t allowance_left() const noexcept;
  // Bytes the memory allowance still holds.
  std::int64_t memory_left() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
