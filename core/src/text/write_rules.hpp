// What the two writers of KIVO text share: the value tree's serializer
// (serialize.cpp) and the streaming emitter (emitter.cpp). Each piece is
// checked against what the reader does with it, so that data never becomes
// structure: how a string is spelled at each place of a line, when a string
// needs a block, what a key may hold, the text after a scalar's key, and the
// key path and wording of a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"

namespace kivo::text {

// The deepest level at which an object may hold entries. The reader keeps at
// most MAX_STACK_ENTRIES (128) open containers, the root among them, and
// every object at a key or in a list takes one; lists take none.
inline constexpr int kMaxWriteLevel = static_cast<int>(MAX_STACK_ENTRIES) - 1;

// Where a one-line string is written, which decides how the reader takes it:
// - Line: after "key " on a key line: spaces and tabs before the value are
//   skipped, white space after it trimmed, a comment cut, and a value "|" or
//   "|+" opens a block;
// - Lead: after "- key " on the first line of a list item object: the same,
//   but "|" is just text there, and a comment may start right at the value;
// - Item: after "- ": white space trimmed at both ends, a comment cut.
enum class Spot { Line, Lead, Item };

enum class Form { Bare, Quoted, Block, None };

// How the one-line string `s` reads back as itself at `spot`.
Form string_form(std::string_view s, Spot spot) noexcept;

// How a multi-line string goes into a block, or why it cannot.
struct BlockPlan {
  bool ok = false;
  bool preserve = false;  // "|+"
  const char* why = nullptr;
};
BlockPlan plan_block(std::string_view s) noexcept;

// Why `key` cannot be written as a key, or null. `bare`: nothing follows the
// key on its line. A byte-order mark at the very start of the text is the
// caller's check: it depends on what was written before.
const char* key_problem(std::string_view key, bool bare) noexcept;

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";
inline constexpr const char* kBomReason = "the reader skips a byte-order mark at the start of a document";

// The text after the key of a one-line string (" 42"-like, " 'x'"): false,
// with nothing written, when the string has none at `spot` (a line feed, or
// a comment marker).
bool append_string_tail(std::string& out, std::string_view s, Spot spot);
// " 1.5", or "(float) nan" for what only the float hint reads.
void append_float_tail(std::string& out, double f);
void append_int_tail(std::string& out, std::int64_t i);

// How a string value goes after its key: inline, or as a block below it, or
// why it cannot (what and why, for write_error). Strings past the input
// limit are the caller's refusal.
struct StringEntry {
  const char* header = nullptr;  // " |" or " |+" for a block; null when inline
  bool single_line_block = false;
  const char* what = nullptr;
  const char* why = nullptr;
};
StringEntry plan_string_entry(std::string_view s) noexcept;
// The lines of a block below its key line, `depth` levels in.
void append_block_lines(std::string& out, std::string_view s, bool single_line, int depth);

inline void append_indent(std::string& out, int depth) {
  if (depth > 0) out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// One step of a key path.
struct PathSeg {
  std::string_view key;
  std::size_t index;
  bool is_index;
};

// The refusal of `what` at `path`: "cannot write <what> at <path>: <why>".
WriteError write_error(const std::vector<PathSeg>& path, std::string_view what, std::string_view why);
// `what` for a key: "the key \"...\"" (cut to a readable length).
std::string key_subject(std::string_view key);

// The reasons shared by both writers.
inline constexpr const char* kTooDeepWhat = "an object with entries";
inline constexpr const char* kTooDeepWhy = "objects more than 127 levels deep do not read back";
inline constexpr const char* kTooLargeWhat = "the value";
inline constexpr const char* kTooLargeWhy =
    "the document would exceed 16777216 bytes, past which the reader stops";
inline constexpr const char* kTooManyLinesWhy =
    "the document would have more than 2000000 lines, past which the reader stops";
inline constexpr const char* kNotMappingWhy = "a document is a mapping of keys to values";
inline constexpr const char* kLongListWhy =
    "it has more than 1048576 items, past which the reader drops them";
inline constexpr const char* kDirectiveWhy = "its line would read as a directive";

// What a refusal calls a value of each kind ("a string", "null", ...).
const char* kind_name(Tag tag) noexcept;

}  // namespace kivo::text
