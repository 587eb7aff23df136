// The compiled-pattern cache shared by constraint validation in the active
// engine and in the KIVOL reader.
#include "kivo/model/pattern.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kivo/model/value.hpp"

namespace kivo {

// Gives the short text for each skip reason; a value outside the four named reasons falls back to
// "invalid".
std::string_view pattern_skip_text(PatternSkip reason) noexcept {
  switch (reason) {
    case PatternSkip::TooLong:
      return "too long";
    case PatternSkip::Invalid:
      return "invalid";
    case PatternSkip::TooLarge:
      return "too large";
    case PatternSkip::OverBudget:
      return "over budget";
  }
  return "invalid";
}

namespace {

// Transparent hash over hash_key, so `compiled.find` can take a string_view without building a
// std::string first.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_key(s)); }
};

}  // namespace

// Two budgets limit compilation: allowance_left counts compile cost units and memory_left counts
// the RE2 program memory granted so far.
struct PatternCache::Impl {
  // A compiled pattern, or the reason it is not applied.
  struct Entry {
    std::unique_ptr<RE2> re;
    PatternSkip skip = PatternSkip::Invalid;
  };

  explicit Impl(std::size_t allowance) : allowance_left(allowance) {}

  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> compiled;
  std::size_t allowance_left;
  std::int64_t memory_left = MEMORY_ALLOWANCE;
  std::vector<SkippedPattern> skipped;
  // Key and pattern of every record kept, joined by a NUL byte.
  std::unordered_set<std::string> recorded;

  // Saturates at zero instead of wrapping: charging 10 with 4 left leaves 0, which exhausted()
  // then reports.
  void charge(std::size_t cost) noexcept { allowance_left -= std::min(cost, allowance_left); }

  // Nothing is compiled once either allowance is used up.
  bool exhausted() const noexcept { return allowance_left == 0 || memory_left < SMALL_PROGRAM_MEMORY; }

  // Captures are turned off because callers only need a yes/no match; max_mem bounds the program,
  // and errors are read through ok() and error_code() instead of being logged.
  static std::unique_ptr<RE2> build(std::string_view pattern, std::int64_t memory) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_never_capture(true);
    opts.set_max_mem(memory);
    return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  }

  // Tries the small memory limit first and retries with MAX_PROGRAM_MEMORY only if the pattern was
  // too large and memory_left can still cover it. A success deducts the memory granted, not the
  // memory used, and charges base plus program size.
  Entry compile(std::string_view pattern) {
    Entry e;
    std::int64_t memory = SMALL_PROGRAM_MEMORY;
    e.re = build(pattern, memory);
    if (!e.re->ok() && e.re->error_code() == RE2::ErrorPatternTooLarge) {
      // The small attempt gave up after building about 5,000 instructions.
      charge(COMPILE_BASE_COST + 5000);
      if (memory_left < MAX_PROGRAM_MEMORY) {
        e.re.reset();
        e.skip = PatternSkip::OverBudget;
        return e;
      }
      memory = MAX_PROGRAM_MEMORY;
      e.re = build(pattern, memory);
    }
    if (e.re->ok()) {
      memory_left -= memory;
      charge(COMPILE_BASE_COST + static_cast<std::size_t>(std::max(e.re->ProgramSize(), 0)));
      return e;
    }
    // Failures are charged too, so repeated bad patterns still use up the allowance.
    if (e.re->error_code() == RE2::ErrorPatternTooLarge) {
      e.skip = PatternSkip::TooLarge;
      charge(COMPILE_BASE_COST + TOO_LARGE_COST);
    } else {
      e.skip = PatternSkip::Invalid;
      charge(COMPILE_BASE_COST + pattern.size());
    }
    e.re.reset();
    return e;
  }

  // Keeps at most MAX_SKIPPED records and truncates the pattern so a record stays bounded. The
  // NUL-joined id makes each key/pattern pair count once, so later lines with the same pair add
  // nothing.
  void record(std::string_view key, std::size_t line, std::string_view pattern, PatternSkip reason) {
    if (skipped.size() >= MAX_SKIPPED) return;
    pattern = pattern.substr(0, MAX_PATTERN_BYTES);
    std::string id;
    id.reserve(key.size() + 1 + pattern.size());
    id.append(key).push_back('\0');
    id.append(pattern);
    if (!recorded.insert(std::move(id)).second) return;
    skipped.push_back(SkippedPattern{std::string(key), line, std::string(pattern), reason});
  }
};

PatternCache::PatternCache(std::size_t compile_allowance)
    : impl_(std::make_unique<Impl>(compile_allowance)) {}
PatternCache::~PatternCache() = default;

// Returns nullopt when the pattern is not applied, otherwise whether it matches anywhere in
// `text`. Failed compilations are cached as entries with no RE2, so each bad pattern is compiled
// only once.
std::optional<bool> PatternCache::search(std::string_view pattern, std::string_view text,
                                         std::string_view key, std::size_t line) {
  if (pattern.size() > MAX_PATTERN_BYTES) {
    impl_->record(key, line, pattern, PatternSkip::TooLong);
    return std::nullopt;
  }
  auto it = impl_->compiled.find(pattern);
  if (it == impl_->compiled.end()) {
    if (impl_->exhausted()) {
      // Not cached: the next lookup of this pattern comes here again and
      // costs a hash, not a compilation.
      impl_->record(key, line, pattern, PatternSkip::OverBudget);
      return std::nullopt;
    }
    it = impl_->compiled.emplace(std::string(pattern), impl_->compile(pattern)).first;
  }
  const Impl::Entry& e = it->second;
  if (!e.re) {
    impl_->record(key, line, pattern, e.skip);
    return std::nullopt;
  }
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *e.re);
}

const std::vector<SkippedPattern>& PatternCache::skipped() const noexcept { return impl_->skipped; }

// Hands over the records and leaves the list empty; `recorded` is kept, so pairs already seen stay
// suppressed afterwards.
std::vector<SkippedPattern> PatternCache::take_skipped() noexcept {
  return std::exchange(impl_->skipped, {});
}

std::size_t PatternCache::allowance_left() const noexcept { return impl_->allowance_left; }

std::int64_t PatternCache::memory_left() const noexcept { return impl_->memory_left; }

}  // namespace kivo
