// Helpers behind the built-in markers, usable and testable on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo/engine/engine.hpp"
#include "kivo/model/document.hpp"
#include "kivo/model/value.hpp"

namespace kivo::engine {

// ---- random choice and one-time values ----

// The calling thread's next draw modulo n (n >= 1).
std::size_t random_usize(std::size_t n) noexcept;

// The index weighted_random picks among `item_count` items (at least one);
// `draw(n)` gives a number in [0, n). Missing weights are filled in, extra
// weights still count towards the total.
std::size_t weighted_index(std::size_t item_count, std::span<const double> weights,
                           const std::function<std::size_t(std::size_t)>& draw);
// A copy of one item, drawn from the calling thread's generator.
Value weighted_random(std::span<const Value> items, std::span<const double> weights);

// Where "once" keeps its values: ".kivo.lock" in the base path, else in the
// working directory.
std::filesystem::path lock_path(const Options& options);
// The value stored for `key` in the lock file, if any.
std::optional<std::string> read_lock_value(const std::filesystem::path& lock, std::string_view key);
// Replaces or appends the entry of `key`; never loses the other entries, also
// when the process dies mid-write. Write failures are ignored.
void write_lock_value(const std::filesystem::path& lock, std::string_view key, std::string_view value);
// The version-4 UUID text "once" makes from two draws.
std::string uuid_text(std::uint64_t a, std::uint64_t b);

// ---- rate limiting ----

// What the process-wide table of rate-limit buckets may hold: 64 MiB of
// bucket texts and recorded accesses (about 400,000 buckets of short keys).
// Windows can be centuries long, so beyond this the least recently used
// buckets are forgotten (and a bucket alone over it keeps only its newest
// accesses): a forgotten bucket lets through accesses it would have refused.
inline constexpr std::size_t MAX_SPAM_TABLE_BYTES = std::size_t{64} << 20;

// Records an access to `bucket` and answers true when fewer than `limit`
// accesses were recorded within the last `window_seconds` (at least 1).
bool allow_spam_access(std::string_view bucket, std::uint64_t limit, std::uint64_t window_seconds);

// ---- list and text transforms ----

// "space", "pipe", "dash", "dot", "semi", "tab", "slash", else the text itself.
std::string_view delimiter_from_keyword(std::string_view keyword) noexcept;

// ---- localisation and prompts ----

// "zero", "one", "two", "few", "many" or "other" for a count in a language.
std::string_view plural_category(std::string_view lang, std::int64_t n) noexcept;
// The backquotes that open and close a prompt block around `body`: three,
// or one more than its longest run of three or more, so that no line of the
// body can end the block early.
std::size_t prompt_fence_length(std::string_view body) noexcept;

// ---- numbers, formatting and versions ----

// A float through "%e", "%.Nf" or "%.Ne"; any other pattern gives the
// shortest positional text.
std::string format_float_pattern(std::string_view pattern, double x);
// An Int through a "%d"/"%i"-family pattern (zero or space padded width).
std::string format_int_pattern(std::string_view pattern, std::int64_t n);
// "<", "=", "==", ">", ">=", "<=", "!=" between dotted numeric versions.
bool compare_versions(std::string_view current, std::string_view op, std::string_view required);

}  // namespace kivo::engine
