// Internal to the text parser: what it records when a caller asks for a
// report (ParseSettings::report). The parser calls the recorder at the
// places where it decides something about a line (a key line lands in its
// container, a line is skipped, a directive is read, a limit cuts), passing
// views into the text it already holds; the recorder places the finding
// (line, columns), words it and keeps the table of key lines. A parse
// without a report creates no recorder, so none of this runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivo/model/finding.hpp"
#include "kivo/text/parser.hpp"

namespace kivo {

class PatternCache;

namespace text {

// One open container of the parser's stack, from the root up (the root
// itself is not listed).
struct OpenLevel {
  // The key leading to it: its own key, or the list's key for a list item.
  std::string_view key;
  // 0 for a key's object; the element's index for a list item.
  std::size_t index = 0;
  // Indentation of the line that opened it.
  std::int32_t indent = 0;
  bool item = false;
};

// One key line as the parser split it; views into the text.
struct KeyParts {
  std::string_view line;  // the trimmed line (for a list item's key, the item text)
  std::string_view key;
  std::string_view hint;         // between the parentheses, when has_hint
  std::string_view constraints;  // between the brackets, when has_constraints
  std::span<const std::string_view> markers;
  // The value as written, also when the random or inherit marker turned it
  // into arguments.
  std::string_view value;
  bool has_hint = false;
  bool has_constraints = false;
  // The parser kept a value: false also where the random or inherit marker
  // took it as arguments (the key then holds a list or nothing).
  bool keeps_value = false;
};

// A line: its number (1-based) and its first byte in the text.
struct LineAt {
  std::uint32_t number = 0;
  const char* start = nullptr;
};

// A line with its trimmed text and its indentation in bytes.
struct LineRef {
  LineAt at;
  std::string_view trimmed;
  std::int32_t indent = 0;
};

// Lines the parser skips or cuts.
enum class LineEvent : std::uint8_t {
  DirectiveSkipped,  // a "!" line where directives are not read
  StrayItem,         // a "- " line outside any list it could belong to
  NotAKeyLine,       // a line no key line can start like: "(", ":", "[", "/", "-" without a space
  ReservedKey,       // a key line whose key is reserved
  ReservedItemKey,   // the reserved key of a list item with children
  NestingLimit,      // a key whose object is not entered: the stack is full
  ItemNestingLimit,  // a list item whose object is not entered
  UnreachableItem,   // an item of a list the parser can no longer reach
  ListLimit,         // an item past its list's limit
};

// Directive lines and block lines, given by a view into their text.
enum class DirectiveEvent : std::uint8_t {
  Mode,          // the name of a "#!mode:" line, untrimmed
  UseIgnored,    // the words after a "!use" that names no package
  Include,       // the rest of an include directive that was read
  IncludeLimit,  // the rest of an include directive past the limit
  BlockLimit,    // a block line past the block limit
};

class ParseRecorder {
 public:
  // `text` is what the parser reads (without a byte-order mark, clipped);
  // `input_bytes` the size of the text it was given, and `bytes_cut` whether
  // clipping dropped some of it.
  ParseRecorder(ParseReport& report, std::string_view text, std::size_t input_bytes, bool bytes_cut,
                bool directives);
  ~ParseRecorder();
  ParseRecorder(const ParseRecorder&) = delete;
  ParseRecorder& operator=(const ParseRecorder&) = delete;

  // The line holding `p`, a byte of the text. Lines are met in order, so
  // each is found by counting from the last one.
  LineAt locate(const char* p);
  LineRef line_of(const char* p);

  // The parser's open containers, cleared for it to fill before each call
  // that takes the current container from them.
  std::vector<OpenLevel>& levels() {
    levels_in_.clear();
    return levels_in_;
  }

  // A key line whose key goes into the innermost level, indented by
  // `indent` bytes; `reachable` is false when that container cannot be
  // reached, so the line is lost; `active` whether the document is active
  // at this line, so its markers and constraints count.
  void key_line(LineAt at, std::int32_t indent, const KeyParts& parts, bool reachable, bool active);
  // The key written on a list item's line, for an item with children; the
  // innermost level is the item.
  void item_key(LineAt at, const KeyParts& parts, bool active);

  // A line skipped or cut; `where` is a byte of it, `key` the key concerned
  // (the key line's, or the innermost open list's for the item events).
  // The reserved-key events take the path from levels(). The nesting and
  // include limits are reported once, the list limit once per list.
  void line_event(LineEvent event, const char* where, std::string_view key);
  void directive_event(DirectiveEvent event, std::string_view text);

  // Ends the report: the findings that depend on the whole document (the
  // markers of a static one, the input limits), in line order.
  void finish(bool active, std::uint32_t lines_read, bool lines_cut);

 private:
  // The recorder's view of one open container, matched to the parser's by
  // the key's place in the text, its index and indentation.
  struct Level {
    const char* key_at = nullptr;
    std::size_t index = 0;
    std::int32_t indent = -1;
    bool item = false;
    std::string_view key;
    std::string path;
    bool has_path = true;
    // Indentation of its first key line; -1 before one is read.
    std::int32_t child_indent = -1;
    // For a list item: the indentation of the key on the item's line, and
    // whether that key got an empty object (no keys can go under it).
    std::int32_t item_key_indent = -1;
    bool item_key_empty = false;
    std::string_view item_key;
    // The key line written on the item's line, the whole of it.
    std::string_view item_line;
    // The last key line at that indentation, for the messages.
    std::string_view last_key;
    std::uint32_t last_line = 0;
    bool last_has_value = false;
  };
  // A key of one container, for the duplicate check. The hash is computed
  // once: the table does not keep it and asks for it again at every node it
  // passes.
  struct SlotKey {
    SlotKey(const char* level_key_at, std::size_t index, std::string_view key) noexcept;
    const char* level_key_at;
    std::size_t index;
    std::string_view key;
    std::size_t hash;
    friend bool operator==(const SlotKey&, const SlotKey&) = default;
  };
  struct SlotKeyHash {
    std::size_t operator()(const SlotKey& k) const noexcept { return k.hash; }
  };

  void reserved_key(LineAt at, std::string_view key);
  void not_a_key_line(LineAt at, std::string_view trimmed);
  void stray_item(LineAt at, std::string_view trimmed, std::string_view list_key);
  void nesting_limit(LineAt at, std::string_view trimmed, std::string_view key);
  void list_limit(LineAt at, std::string_view trimmed, std::string_view list_key);
  void mode_directive(std::string_view name);

  void sync_levels();
  std::string key_path(const Level& level, std::string_view key);
  std::string_view container_name(const Level& level, std::string& buffer) const;
  void add(LineAt at, std::string_view part, Severity severity, std::string_view code, std::string message,
           std::string path, LinePart line_part = LinePart::Line, std::uint32_t part_index = 0);
  void add_at(std::uint32_t line, Span span, Severity severity, std::string_view code, std::string message,
              std::string path, LinePart line_part, std::uint32_t part_index);
  Span span_of(LineAt at, std::string_view part);
  void check_parts(LineAt at, const KeyParts& parts, const std::string& path, bool active);
  void check_key_name(LineAt at, const KeyParts& parts, const std::string& path);
  void note_duplicate(LineAt at, const Level& level, std::string_view key, const std::string& path);
  void record_spans(LineAt at, const KeyParts& parts, std::string path);
  void check_indent(LineAt at, std::int32_t indent, const KeyParts& parts, Level& level,
                    const std::string& path);

  ParseReport& report_;
  std::string_view text_;
  std::size_t input_bytes_;
  bool bytes_cut_;
  bool directives_;

  std::vector<OpenLevel> levels_in_;
  std::vector<Level> levels_;  // [0] is the root
  std::size_t path_bytes_ = 0;
  std::unordered_map<SlotKey, std::uint32_t, SlotKeyHash> slots_;
  std::unique_ptr<PatternCache> patterns_;
  // Markers and constraints read while the document was not active; their
  // wording waits for the document's mode.
  Findings static_only_;
  std::vector<bool> read_active_;  // by static_only_ entry: read while active
  std::size_t dropped_ = 0;
  std::size_t static_dropped_ = 0;
  std::size_t static_dropped_read_active_ = 0;
  bool dropped_error_ = false;
  bool include_limit_met_ = false;
  bool nesting_limit_met_ = false;
  std::unordered_set<const char*> full_lists_;
  std::string last_key_path_;

  // Where the last placed line starts, for placing lines by a pointer.
  LineAt known_{1, nullptr};
  // The column of `column_at_` on the line starting at `column_line_`.
  const char* column_line_ = nullptr;
  const char* column_at_ = nullptr;
  std::uint32_t column_ = 1;
};

}  // namespace text
}  // namespace kivo
