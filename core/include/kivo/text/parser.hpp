// The KIVO text parser: text to a document (the value tree, the directives
// and, for active documents, each key's markers, hint and constraints).
// Total: every text parses; what passes the input limits below is left out
// and, where noted, flagged as `truncated`. Also the pieces of the line
// syntax that the formatter and the writers share with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/document.hpp"
#include "kivo/text/tree_sink.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

// Input limits of the parser.
// Bytes read; the text is cut at a whole UTF-8 character (truncated).
inline constexpr std::size_t MAX_INPUT_BYTES = 16 * 1024 * 1024;
// Lines read; the rest is not (truncated).
inline constexpr std::size_t MAX_INPUT_LINES = 2'000'000;
// Containers open at once, the root included; no deeper one is opened.
inline constexpr std::size_t MAX_STACK_ENTRIES = 128;
// Bytes of one multi-line block; the rest of the block is cut (truncated).
inline constexpr std::size_t MAX_BLOCK_BYTES = 1024 * 1024;
// Items of one list; further items are dropped.
inline constexpr std::size_t MAX_LIST_ELEMENTS = 1'048'576;
// Include directives of one document; further ones are dropped.
inline constexpr std::size_t MAX_INCLUDES = 4096;
// Markers of one key line; further ones are dropped.
inline constexpr std::size_t MAX_MARKERS = 512;

// One key line split into its parts.
struct ParsedLine {
  std::string key;
  std::optional<std::string> type_hint;
  std::optional<Constraints> constraints;
  std::vector<std::string> markers;
  std::vector<std::string> args;
  std::string value;
};

// Parses KIVO text. `directives` turns recognition of directive lines on;
// `random_hints` enables the random type hints. Never fails.
ParseResult parse_with(std::string_view text, bool directives, bool random_hints);

// The same parse, building the tree through `sink` instead; the result holds
// everything else and leaves its root an empty object.
ParseResult parse_into(std::string_view text, bool directives, bool random_hints, TreeSink& sink);

// The canonical JSON of the tree parse_with(text, true, random_hints) builds,
// byte for byte what to_canonical_json writes for it, made without building
// the Value tree. Never fails.
std::string parse_to_canonical_json(std::string_view text, bool random_hints = true);

// Splits one trimmed, non-comment line. Nothing for lines that are no key line.
std::optional<ParsedLine> parse_line(std::string_view line);

bool is_reserved_js_key(std::string_view key) noexcept;

// True for the bytes a key line cannot start with: '#', '(', '-', '/', ':'
// and '[' open comments, hints, list items, markers and constraints.
constexpr bool opens_no_key_line(char c) noexcept {
  return c == '#' || c == '(' || c == '-' || c == '/' || c == ':' || c == '[';
}

// True when the parser takes the trimmed line as a directive rather than a
// key line: exactly "!llm", "!lock", "!tool", "!schema" or "!active", a line
// starting with "#!mode:" or "!use ", or one of at least 10 bytes starting
// with "!include " (when directives are on).
bool is_directive_line(std::string_view trimmed) noexcept;

// Applies the input cuts shared by the parser and the formatter: skips a BOM,
// keeps at most MAX_INPUT_BYTES (ending on a whole UTF-8 character). Sets
// `truncated` when bytes were dropped.
std::string_view clip_input(std::string_view text, bool& truncated);

}  // namespace kivo
