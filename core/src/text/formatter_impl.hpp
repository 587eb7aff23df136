// Internal to the canonical formatter, shared by its two halves:
// formatter_replay.cpp reads the lines the way the parser does and builds the
// tree of where each line lands; formatter.cpp sorts that tree, checks it,
// and writes it out.
//
// The line parser decides a line's meaning from the lines around it (the stack
// of open containers, the open lists, the open block, the next non-empty
// line), so a formatter that only looks at indentation loses or moves content.
// This one replays those decisions (fmt_parse), builds the tree of what each
// line was read into, sorts sibling keys (fmt_sort) and writes the tree back
// (fmt_emit) in a layout that the parser reads the same way.
//
// Work is split into top-level segments: a segment starts at a key line that
// leaves the parser with only the root open (no list, no block), so segments
// do not influence each other's reading. A segment whose meaning depends on
// parser corners that no sorted, re-indented layout can reproduce (see
// `freeze`) keeps its lines in their original order with their original
// relative indentation. Segments built from anything beyond plain keys and
// plain lists (see `key_line`) are also re-read with the parser, and kept in
// their original order when the canonical layout would read differently, so
// the formatter never changes what a document means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo/model/value.hpp"

namespace kivo::text {

inline constexpr std::uint32_t NIL = 0xFFFFFFFFu;

// What the parser did with a line; set by fmt_parse.
enum class Role : std::uint8_t {
  Key,           // a key line whose reading does not depend on the next line
  KeyLookahead,  // a key with an empty value: the next line chose list or object
  KeyBlock,      // a key that opened a "|" block
  KeyBlockKeep,  // a key that opened a "|+" block
  BlockLine,
  Item,
  DeadDash,  // a "- " line that no open list takes: skipped
  Comment,
  Toggle,  // "###"
  Hidden,  // inside a ### block comment
  Directive,
  Garbage,  // no key line (or a reserved key): skipped, but it closes lists
};

struct Line {
  const char* text;  // the trimmed line
  std::uint32_t len;
  std::int32_t indent;  // bytes of leading white space
  Role role;

  std::string_view sv() const noexcept { return {text, len}; }
  // The line with its indentation, without trailing white space.
  std::string_view raw() const noexcept { return {text - indent, len + static_cast<std::size_t>(indent)}; }
};

enum class Kind : std::uint8_t {
  Scalar,     // key line with a value
  Object,     // key line that opened an object
  List,       // key line that opened a list; items are Item nodes
  Block,      // key line that opened a block; its lines are a range
  Item,       // "- " line; children when the parser read it as an object
  Garbage,    // line the parser skips, kept where it has no effect
  Directive,  // "!use"/"!include" (also ignored ones), written at the top level
  Barrier,    // "!active" or "#!mode:" between segments
  Frozen,     // a segment kept in its original line order
};

// One formatted line with what hangs below it. Nodes live in one arena and
// are linked by index, so two million lines cost no per-line allocation.
struct FmtNode {
  std::uint32_t line = NIL;   // the node's line (Frozen: first line)
  std::uint32_t first = NIL;  // first child / item; Block: first block line
  std::uint32_t last = NIL;   // last child / item; Block, Frozen: last line
  std::uint32_t next = NIL;   // next sibling
  std::uint32_t aux = NIL;    // List: the "- " line that made it a list
  Kind kind = Kind::Scalar;
  bool pushed = false;    // Object: the parser opened a stack entry for it
  bool children = false;  // Item: read as an object
  bool barrier = false;   // top-level node that nothing is sorted across
};

inline bool is_dash(std::string_view t) noexcept { return t.size() >= 2 && t[0] == '-' && t[1] == ' '; }

inline bool is_comment(std::string_view t) noexcept {
  return !t.empty() && (t[0] == '#' || (t[0] == '/' && t.size() >= 2 && t[1] == '/'));
}

// What makes a "- " line an object with children, and what makes an item
// childless: the next non-empty line is deeper and no comment or "- " line.
inline bool opens_children(const Line& self, const Line& next) noexcept {
  const std::string_view nt = next.sv();
  return next.indent > self.indent && !is_comment(nt) && !is_dash(nt);
}

// 64-bit FNV-1a over bytes, continued piece by piece, so a metadata path
// hashes the same however its text is split into keys ("a.b" as one key or
// "b" below "a"), as the parser's joined path text does.
inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
inline std::uint64_t fnv(std::uint64_t h, std::string_view s) noexcept {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Value equality for the re-reading checks: objects ignore order, and a NaN
// equals a NaN, so a float "nan" does not count as a change.
bool same_value(const Value& a, const Value& b);

class Formatter {
  // The comment-keeping formatter (formatter_comments.cpp) runs the same
  // replay, sort and checks, and writes the tree with the comments.
  friend class CommentKeeper;

 public:
  // `recheck_lists`: re-read every segment that holds a list, plain ones too
  // (what the tests compare the plain-list rule against).
  Formatter(std::string_view text, bool keep_order, bool recheck_lists = false);

  // Empty when the text, formatted, would not fit the parser's input limits
  // (unless `anyway`).
  std::optional<std::string> run(bool anyway);

 private:
  // One open container of the parser's stack.
  struct Entry {
    std::int32_t indent;
    std::uint32_t node;  // the container's node; NIL for the root
    std::uint32_t unit;  // top-level node the container belongs to; NIL for the root
    std::uint64_t path;  // hash of the metadata path of keys read inside it
    bool path_empty;
  };

  // One open list; they nest inside list items, innermost last.
  struct ListState {
    std::uint32_t node = NIL;
    std::uint32_t unit = NIL;
    std::int32_t key_indent = 0;
    std::size_t depth = 0;  // stack position of the container holding it
    std::string_view key;
    std::int32_t item_indent = -1;  // of its first item
    // The array its items go to (an index into arrays_): the one its key
    // line made, or the one a later list over the same key made; NIL when a
    // later line wrote something else there, so its items are dropped.
    std::uint32_t array = NIL;
    bool dead = false;  // its key was written over: the tree has its items wrong
  };

  struct BlockState {
    bool open = false;
    std::int32_t key_indent = 0;
    std::uint32_t node = NIL;
  };

  struct Segment {
    bool open = false;
    bool frozen = false;
    bool complex = false;  // more than plain keys: re-read to confirm
    bool active_at_start = false;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::size_t unit_mark = 0;
    std::size_t node_mark = 0;
    std::size_t hoist_mark = 0;
    std::size_t meta_mark = 0;
  };

  struct Keyed {
    std::string_view key;
    std::uint32_t node;
  };

  struct MetaUse {
    std::uint64_t hash;
    std::uint32_t unit;
  };

  // ---------------------------------------------- replay (formatter_replay.cpp)
  void split_lines();
  std::size_t read_header();
  void fmt_parse(std::size_t start);
  void key_line(std::uint32_t i);
  void garbage_line(std::uint32_t i);
  void open_list(std::uint32_t node, std::uint32_t i, std::string_view key, std::uint32_t unit_below);
  void item(std::uint32_t i);
  void pop_items(std::int32_t indent);
  bool clean() const noexcept { return stack_.size() == 1 && lists_.empty() && !block_.open; }
  std::uint32_t new_node(Kind kind, std::uint32_t line);
  void link_child(std::uint32_t parent, std::uint32_t child);
  void attach(std::uint32_t container, std::uint32_t child);
  void start_segment(std::uint32_t i);
  void inert(std::uint32_t i);
  void bind(std::uint32_t i);
  void in_segment(std::uint32_t i);
  void between_segments(std::uint32_t i);
  void enter_line(std::uint32_t i);
  void finish_segment();
  // The segment keeps its lines in their original order and relative
  // indentation: used where the parser's reading hangs on details that a
  // sorted, re-indented layout cannot reproduce.
  void freeze() { seg_.frozen = true; }

  // ---------------------------------------------- sort, check, write (formatter.cpp)
  void finish_units();
  bool reads_the_same();
  bool empty_object(std::uint32_t n) const noexcept;
  void sort_children(std::uint32_t parent, bool tail);
  void relink(std::uint32_t parent, const std::vector<std::uint32_t>& order);
  void fmt_sort(std::uint32_t n, int depth, bool tail);
  void fmt_sort_top();
  void sort_by_key(std::vector<std::uint32_t>::iterator from, std::vector<std::uint32_t>::iterator to);
  std::string_view kept_piece(const Line& l, std::int32_t base) const;
  void emit_block(const FmtNode& b, std::size_t indent, std::string& out);
  void fmt_emit(std::uint32_t n, std::size_t indent, std::string& out, int depth, bool in_item);
  void emit_frozen(std::uint32_t first, std::uint32_t last, std::string& out);
  void move_leading_switches();
  std::string assemble(bool separators, std::size_t& lines);

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<FmtNode> nodes_;
  std::vector<std::uint32_t> units_;
  std::vector<std::string_view> header_;
  std::vector<std::string_view> hoisted_;
  std::vector<Entry> stack_;
  std::vector<ListState> lists_;     // innermost last
  std::vector<std::size_t> arrays_;  // elements of each array a list made
  std::vector<std::uint32_t> scratch_;
  std::vector<Keyed> keyed_;
  std::vector<MetaUse> seg_meta_;
  std::vector<std::uint32_t> pending_;
  std::uint32_t last_bound_ = NIL;
  std::unordered_map<std::uint64_t, std::uint32_t> meta_owner_;
  BlockState block_;
  Segment seg_;
  bool comment_ = false;
  bool active_ = false;
  bool keep_order_;
  bool recheck_lists_;
};

// format_document with every segment that holds a list re-read.
std::string format_document_rechecking_lists(std::string_view text);

}  // namespace kivo::text
