// The KIVO text parser: text to a document (the value tree, the directives
// and, for active documents, each key's markers, hint and constraints).
// Total: every text parses; what passes the input limits below is left out
// and, where noted, flagged as `truncated`. Also the pieces of the line
// syntax that the formatter and the writers share with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo/model/finding.hpp"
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

// Columns of one part of a line: 1-based, in characters, end exclusive; both
// 0 when the line has no such part.
struct Span {
  std::uint32_t column = 0;
  std::uint32_t end_column = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Where one key line sits and where its parts are.
struct KeyLineSpans {
  std::uint32_t line = 0;
  Span key;
  Span type_hint;    // the text between the parentheses
  Span constraints;  // the text between the brackets
  std::vector<Span> markers;
  Span value;
  friend bool operator==(const KeyLineSpans&, const KeyLineSpans&) = default;
};

// Findings one report keeps; past them, one last `limit-exceeded` finding
// says how many more there were.
inline constexpr std::size_t MAX_REPORT_FINDINGS = 10'000;

// What a checked parse records besides the document. Asking for it is what
// turns the checks on: a parse without a report records nothing and pays
// for nothing. Key paths repeat their ancestors' keys, so the path text a
// report builds is bounded (256 MiB in all); past it, keys get no entry in
// the table and findings no path.
struct ParseReport {
  // The parser's own findings, in line order.
  Findings findings;
  // Every key line by the dotted path of its key: the enclosing keys and the
  // key, where a list item adds nothing (keys inside items go under the
  // list's path, as their metadata does). A key given twice keeps its last
  // line, the one whose value stands.
  std::unordered_map<std::string, KeyLineSpans> keys;
  // Whether to fill `keys`: only placing the findings of a resolution needs
  // them, and they are a third of a checked parse's cost.
  bool record_keys = true;
  // The line of each include directive, in the order of ParseResult::includes.
  std::vector<std::uint32_t> include_lines;
};

// How to parse.
struct ParseSettings {
  // Recognise directive lines.
  bool directives = true;
  // Enable the random type hints.
  bool random_hints = true;
  // Read the document as if its first line were "!active".
  bool assume_active = false;
  // Where to record findings and key positions; null for none.
  ParseReport* report = nullptr;
  // Fill ParseResult::metadata for an active document. A caller that keeps
  // only the tree turns it off: the declarations of a key are otherwise most
  // of the cost of its line (an active text of one marker per key parsed in
  // 1.85x the instructions of the same text without "!active").
  bool record_meta = true;
};

// Parses KIVO text. `directives` turns recognition of directive lines on;
// `random_hints` enables the random type hints. Never fails.
ParseResult parse_with(std::string_view text, bool directives, bool random_hints);

// The same parse, building the tree through `sink` instead; the result holds
// everything else and leaves its root an empty object.
ParseResult parse_into(std::string_view text, bool directives, bool random_hints, TreeSink& sink);

// The same parses with every setting.
ParseResult parse_with(std::string_view text, const ParseSettings& settings);
ParseResult parse_into(std::string_view text, const ParseSettings& settings, TreeSink& sink);

// The canonical JSON of the tree parse_with(text, true, random_hints) builds,
// byte for byte what to_canonical_json writes for it, made without building
// the Value tree. Never fails.
std::string parse_to_canonical_json(std::string_view text, bool random_hints = true);

// Splits one trimmed, non-comment line. Nothing for lines that are no key line.
std::optional<ParsedLine> parse_line(std::string_view line);

// The same split as views into the line, without copies or parsed
// constraints: for callers that only place lines.
struct KeyLineView {
  std::string_view key;
  std::string_view value;
  bool has_hint = false;
  bool has_constraints = false;
  std::vector<std::string_view> markers;
};
// False for lines that are no key line.
bool split_key_line_view(std::string_view line, KeyLineView& out);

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

// What a document past the input limits is told, the same wherever it is
// refused or reported: "document is N bytes, more than the 16777216 bytes a
// document may have", and likewise for lines.
std::string input_bytes_message(std::size_t bytes);
std::string input_lines_message(std::size_t lines);

// Whether `text` can make an active document at all: only a line "!active"
// or a "#!mode:" line can, so a text without either is static whatever else
// it holds.
bool may_be_active(std::string_view text) noexcept;

// Applies the input cuts shared by the parser and the formatter: skips a BOM,
// keeps at most MAX_INPUT_BYTES (ending on a whole UTF-8 character). Sets
// `truncated` when bytes were dropped.
std::string_view clip_input(std::string_view text, bool& truncated);

}  // namespace kivo
