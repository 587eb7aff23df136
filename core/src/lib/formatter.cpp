// The canonical formatter: rewrites KIVO text with sorted keys and two spaces
// per level, and never changes what the text means.
//
// The line parser decides a line's meaning from the lines around it (the stack
// of open containers, the open list, the open block, the next non-empty line),
// so a formatter that only looks at indentation loses or moves content. This
// one replays those decisions (fmt_parse), builds the tree of what each line
// was read into, sorts sibling keys (fmt_sort) and writes the tree back
// (fmt_emit) in a layout that the parser reads the same way.
//
// Work is split into top-level segments: a segment starts at a key line that
// leaves the parser with only the root open (no list, no block), so segments
// do not influence each other's reading. A segment whose meaning depends on
// parser corners that no sorted, re-indented layout can reproduce (see
// `freeze` below) keeps its lines in their original order with their original
// relative indentation. Segments built from anything beyond plain keys are
// also re-read with the parser, and kept in their original order when the
// canonical layout would read differently, so the formatter never changes
// what a document means.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../parser/space.hpp"
#include "kivo/document.hpp"
#include "kivo/parser.hpp"
#include "kivo/writers.hpp"

namespace kivo {

namespace {

using detail::leading_space;
using detail::trim_back;

constexpr std::uint32_t NIL = 0xFFFFFFFFu;

// What the parser did with a line; set by fmt_parse.
enum class Role : std::uint8_t {
  Key,           // a key line whose reading does not depend on the next line
  KeyLookahead,  // a key with an empty value: the next line chose list or object
  KeyBlock,      // a key that opened a "|" block
  KeyBlockKeep,  // a key that opened a "|+" block
  BlockLine,
  Item,
  DeadDash,  // a "- " line outside any open list: skipped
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
  std::string_view raw() const noexcept {
    return {text - indent, len + static_cast<std::size_t>(indent)};
  }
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

// Parts of a key line that decide its structure, as the parser splits it.
struct KeyParts {
  std::string_view key;
  std::string_view value;
  bool meta = false;         // has markers, a type hint or constraints
  bool list_marker = false;  // join / random / unique / geo
};

struct KeyEndTable {
  bool t[256] = {};
  constexpr KeyEndTable() {
    t[static_cast<unsigned char>(' ')] = true;
    t[static_cast<unsigned char>('\t')] = true;
    t[static_cast<unsigned char>('(')] = true;
    t[static_cast<unsigned char>(':')] = true;
    t[static_cast<unsigned char>('[')] = true;
  }
};
constexpr KeyEndTable kKeyEnd;

bool split_key(std::string_view line, KeyParts& kp) {
  if (line.empty()) return false;
  switch (line[0]) {
    case '#':
    case '(':
    case '-':
    case '/':
    case ':':
    case '[':
      return false;
    default:
      break;
  }
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n && !kKeyEnd.t[static_cast<unsigned char>(line[i])]) ++i;
  kp.key = line.substr(0, i);
  kp.meta = false;
  kp.list_marker = false;
  bool args_marker = false;
  if (i < n && line[i] == '(') {
    std::size_t close = line.find(')', i + 1);
    if (close != std::string_view::npos) {
      kp.meta = true;
      i = close + 1;
    } else {
      i += 1;
    }
  }
  if (i < n && line[i] == '[') {
    kp.meta = true;
    std::size_t depth = 0, match = std::string_view::npos;
    for (std::size_t j = i; j < n; ++j) {
      if (line[j] == '[') {
        ++depth;
      } else if (line[j] == ']' && --depth == 0) {
        match = j;
        break;
      }
    }
    if (match == std::string_view::npos) match = line.find(']', i + 1);
    i = match == std::string_view::npos ? n : match + 1;
  }
  if (i < n && line[i] == ':') {
    kp.meta = true;
    std::size_t end = i + 1;
    while (end < n && line[end] != ' ' && line[end] != '\t') ++end;
    std::string_view marker_text = line.substr(i + 1, end - i - 1);
    std::size_t p = 0, pieces = 0;
    while (pieces < MAX_MARKERS) {
      std::size_t colon = marker_text.find(':', p);
      std::string_view m = marker_text.substr(p, colon == std::string_view::npos ? std::string_view::npos
                                                                         : colon - p);
      ++pieces;
      if (m == "join" || m == "random" || m == "unique" || m == "geo") kp.list_marker = true;
      if (m == "random" || m == "inherit") args_marker = true;
      if (colon == std::string_view::npos) break;
      p = colon + 1;
    }
    i = end;
  }
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  kp.value = strip_comment(line.substr(i));
  // "random" weights and an "inherit" parent can take the whole value; the
  // line splitter knows those rules, and such lines are rare.
  if (args_marker && !kp.value.empty()) {
    std::optional<ParsedLine> pl = parse_line(line);
    if (pl && pl->value.empty()) kp.value = {};
  }
  return true;
}

bool is_dash(std::string_view t) noexcept { return t.size() >= 2 && t[0] == '-' && t[1] == ' '; }

bool is_comment(std::string_view t) noexcept {
  return !t.empty() && (t[0] == '#' || (t[0] == '/' && t.size() >= 2 && t[1] == '/'));
}

bool is_flag_directive(std::string_view t) noexcept {
  return t == "!llm" || t == "!lock" || t == "!tool" || t == "!schema";
}

bool is_mode_directive(std::string_view t) noexcept { return t.starts_with("#!mode:"); }

// The state of the active switch after a "#!mode:" line.
bool mode_turns_active(std::string_view t) noexcept {
  std::size_t first = t.find(':');
  std::size_t second = t.find(':', first + 1);
  std::string_view name = t.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  return detail::trim(name) == "active";
}

enum class Directive : std::uint8_t { None, Flag, Switch, Other };

// Directive lines as the parser recognises them; "Other" covers "!use" and
// "!include" lines, also those it ignores.
Directive classify_directive(std::string_view t) noexcept {
  if (t.empty()) return Directive::None;
  if (t[0] == '#') return is_mode_directive(t) ? Directive::Switch : Directive::None;
  if (t[0] != '!') return Directive::None;
  if (is_flag_directive(t)) return Directive::Flag;
  if (t == "!active") return Directive::Switch;
  if (t.starts_with("!use ")) return Directive::Other;
  if (t.starts_with("!include ") && t.size() >= 10) return Directive::Other;
  return Directive::None;
}

// The sort key: the line up to its first white space, "(", ":" or "[".
std::string_view sort_prefix(std::string_view t) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = p[i];
    if (c == '(' || c == ':' || c == '[') return t.substr(0, i);
    if (detail::space_len_front(p + i, t.size() - i) != 0) return t.substr(0, i);
  }
  return t;
}

inline unsigned char lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Byte-wise comparison of the lower-cased keys; a prefix sorts first.
bool key_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = lower(static_cast<unsigned char>(a[i]));
    unsigned char y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// 64-bit FNV-1a over bytes, continued piece by piece, so a metadata path
// hashes the same however its text is split into keys ("a.b" as one key or
// "b" below "a"), as the parser's joined path text does.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
inline std::uint64_t fnv(std::uint64_t h, std::string_view s) noexcept {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Value equality for the re-reading check: objects ignore order, and a NaN
// equals a NaN, so a float "nan" does not count as a change.
bool same_value(const Value& a, const Value& b) {
  if (a.tag() != b.tag()) return false;
  switch (a.tag()) {
    case Tag::Float:
      return a.as_float() == b.as_float() || (std::isnan(a.as_float()) && std::isnan(b.as_float()));
    case Tag::Array: {
      const Array& x = a.as_array();
      const Array& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Tag::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = y.find(k);
        if (!w || !same_value(v, *w)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

void append_spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

class Formatter {
 public:
  Formatter(std::string_view text, bool keep_order) : keep_order_(keep_order) {
    bool truncated = false;
    text_ = clip_input(text, truncated);
    split_lines();
  }

  // Empty when the text, formatted, would not fit the parser's input limits
  // (unless `anyway`).
  std::optional<std::string> run(bool anyway) {
    std::size_t body = read_header();
    fmt_parse(body);
    fmt_sort_top();
    move_leading_switches();
    // The parser reads at most MAX_INPUT_BYTES and MAX_INPUT_LINES: the
    // empty separator lines go first, then the whole canonical layout.
    for (bool separators : {true, false}) {
      std::size_t lines = 0;
      std::string out = assemble(separators, lines);
      if ((out.size() <= MAX_INPUT_BYTES && lines <= MAX_INPUT_LINES) || (anyway && !separators)) return out;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::int32_t indent;
    std::uint32_t node;  // the container's node; NIL for the root
    std::uint32_t unit;  // top-level node the container belongs to; NIL for the root
    std::uint64_t path;  // hash of the metadata path of keys read inside it
    bool path_empty;
  };

  struct ListState {
    bool open = false;
    bool dead = false;  // its key was overwritten: later items are dropped
    std::uint32_t node = NIL;
    std::uint32_t unit = NIL;
    std::int32_t key_indent = 0;
    std::size_t depth = 0;
    std::string_view key;
    std::size_t count = 0;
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

  // ------------------------------------------------------------ lines

  void split_lines() {
    // The parser reads at most MAX_INPUT_LINES lines; what it never reads
    // cannot be formatted into what it reads.
    std::size_t pos = 0, count = 0;
    const std::size_t size = text_.size();
    while (pos <= size && count < MAX_INPUT_LINES) {
      const char* start = text_.data() + pos;
      const void* nl = pos < size ? std::memchr(start, '\n', size - pos) : nullptr;
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) : size;
      ++count;
      std::string_view raw(start, end - pos);
      pos = nl ? end + 1 : size + 1;
      std::size_t lead = leading_space(raw);
      if (lead == raw.size()) continue;
      std::string_view t = trim_back(raw.substr(lead));
      lines_.push_back(Line{t.data(), static_cast<std::uint32_t>(t.size()),
                            static_cast<std::int32_t>(lead), Role::Comment});
    }
  }

  // Leading directives go on top. Comments and ### blocks (with what they
  // hide) are dropped; every "#!mode:" line is a directive, not a comment.
  std::size_t read_header() {
    bool hidden = false;
    std::size_t i = 0;
    for (; i < lines_.size(); ++i) {
      std::string_view t = lines_[i].sv();
      if (hidden) {
        if (t == "###") hidden = false;
        continue;
      }
      if (t == "###") {
        hidden = true;
        continue;
      }
      if (is_flag_directive(t) || t == "!active" || is_mode_directive(t)) {
        header_.push_back(t);
        if (t == "!active") active_ = true;
        if (is_mode_directive(t)) active_ = mode_turns_active(t);
        continue;
      }
      if (is_comment(t)) continue;
      break;
    }
    // Lines hidden up to the end of the text have nothing after them.
    return hidden ? lines_.size() : i;
  }

  // ------------------------------------------------------------ fmt_parse

  bool clean() const noexcept { return stack_.size() == 1 && !list_.open && !block_.open; }

  std::uint32_t new_node(Kind kind, std::uint32_t line) {
    nodes_.push_back(FmtNode{});
    FmtNode& n = nodes_.back();
    n.kind = kind;
    n.line = line;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  void link_child(std::uint32_t parent, std::uint32_t child) {
    FmtNode& p = nodes_[parent];
    if (p.first == NIL) {
      p.first = child;
    } else {
      nodes_[p.last].next = child;
    }
    p.last = child;
  }

  // Appends a node to a container; the root's children are the top-level units.
  void attach(std::uint32_t container, std::uint32_t child) {
    if (container == NIL) {
      units_.push_back(child);
    } else {
      link_child(container, child);
    }
  }

  void start_segment(std::uint32_t i) {
    seg_ = Segment{};
    seg_.open = true;
    seg_.first = i;
    seg_.last = i;
    seg_.active_at_start = active_;
    seg_.unit_mark = units_.size();
    seg_.node_mark = nodes_.size();
    seg_.hoist_mark = hoisted_.size();
    seg_.meta_mark = seg_meta_.size();
  }

  // Lines that change nothing the segment's later lines depend on (comments,
  // ### blocks, directives, skipped lines at the top level) belong to the
  // segment only when a line of the segment follows them. Trailing ones stand
  // between segments, where the output may put them after any other unit, so
  // a second formatting classifies them the same way.
  void inert(std::uint32_t i) {
    if (!seg_.open) {
      between_segments(i);
      return;
    }
    // A directive deeper than the item before it made that item an object:
    // it has to stay right below it.
    const Line& ln = lines_[i];
    if (pending_.empty() && last_bound_ != NIL && lines_[last_bound_].role == Role::Item &&
        ln.role == Role::Directive && ln.text[0] == '!' && ln.indent > lines_[last_bound_].indent) {
      bind(i);
      in_segment(i);
      return;
    }
    pending_.push_back(i);
  }

  // A line that is part of the open segment; earlier inert lines are too.
  void bind(std::uint32_t i) {
    for (std::uint32_t p : pending_) in_segment(p);
    pending_.clear();
    seg_.last = i;
    last_bound_ = i;
  }

  void in_segment(std::uint32_t i) {
    const Line& ln = lines_[i];
    seg_.last = std::max(seg_.last, i);
    if (ln.role == Role::Garbage) {
      seg_.complex = true;
      attach(NIL, new_node(Kind::Garbage, i));
    } else if (ln.role == Role::Directive) {
      seg_.complex = true;
      switch (classify_directive(ln.sv())) {
        case Directive::Flag:
          // Flags hold for the whole document wherever they stand.
          hoisted_.push_back(ln.sv());
          break;
        case Directive::Switch:
          // It decides which later keys of this segment get metadata.
          freeze();
          break;
        default:
          // "!use" and "!include" have no place in the tree; their order
          // among themselves is kept by the stable sort of the top level.
          units_.push_back(new_node(Kind::Directive, i));
          break;
      }
    }
  }

  void between_segments(std::uint32_t i) {
    const Line& ln = lines_[i];
    if (ln.role == Role::Garbage) {
      units_.push_back(new_node(Kind::Garbage, i));
    } else if (ln.role == Role::Directive) {
      switch (classify_directive(ln.sv())) {
        case Directive::Flag:
          hoisted_.push_back(ln.sv());
          break;
        case Directive::Switch: {
          std::uint32_t n = new_node(Kind::Barrier, i);
          nodes_[n].barrier = true;
          units_.push_back(n);
          break;
        }
        default:
          units_.push_back(new_node(Kind::Directive, i));
          break;
      }
    }
  }

  // Called for key and skipped-key lines once their pops are done.
  void enter_line(std::uint32_t i) {
    if (clean()) {
      if (seg_.open) finish_segment();
      start_segment(i);
      last_bound_ = i;
    } else {
      bind(i);
    }
  }

  // The segment keeps its lines in their original order and relative
  // indentation: used where the parser's reading hangs on details that a
  // sorted, re-indented layout cannot reproduce.
  void freeze() { seg_.frozen = true; }

  void pop_items(std::int32_t indent) {
    while (stack_.size() > 1 && stack_.back().node != NIL && nodes_[stack_.back().node].kind == Kind::Item &&
           stack_.back().indent >= indent) {
      stack_.pop_back();
    }
  }

  void fmt_parse(std::size_t start) {
    stack_.clear();
    stack_.reserve(MAX_STACK_ENTRIES + 1);
    stack_.push_back(Entry{-1, NIL, NIL, kFnvOffset, true});
    for (std::size_t idx = start; idx < lines_.size(); ++idx) {
      const auto i = static_cast<std::uint32_t>(idx);
      Line& ln = lines_[i];
      const std::string_view t = ln.sv();
      if (block_.open) {
        if (ln.indent > block_.key_indent) {
          ln.role = Role::BlockLine;
          FmtNode& b = nodes_[block_.node];
          if (b.first == NIL) b.first = i;
          b.last = i;
          bind(i);
          continue;
        }
        block_.open = false;
      }
      if (seg_.open && clean()) finish_segment();

      if (t == "###") {
        comment_ = !comment_;
        ln.role = Role::Toggle;
        inert(i);
        continue;
      }
      if (comment_) {
        ln.role = Role::Hidden;
        inert(i);
        continue;
      }
      const Directive d = classify_directive(t);
      if (d != Directive::None) {
        ln.role = Role::Directive;
        if (d == Directive::Switch) active_ = t == "!active" || mode_turns_active(t);
        inert(i);
        continue;
      }
      if (is_comment(t)) {
        ln.role = Role::Comment;
        inert(i);
        continue;
      }
      if (is_dash(t)) {
        if (list_.open && ln.indent > list_.key_indent) {
          item(i);
        } else {
          // Kept with its segment: it may be what made the line before it
          // a list.
          ln.role = Role::DeadDash;
          if (seg_.open) {
            seg_.complex = true;
            bind(i);
          }
        }
        continue;
      }
      if (list_.open && ln.indent <= list_.key_indent) {
        list_.open = false;
        pop_items(ln.indent);
      }
      key_line(i);
    }
    block_.open = false;
    if (seg_.open) finish_segment();
  }

  void key_line(std::uint32_t i) {
    Line& ln = lines_[i];
    KeyParts kp;
    if (!split_key(ln.sv(), kp) || is_reserved_js_key(kp.key)) {
      // Skipped by the parser after it closed lists; placed where a key line
      // of its indentation would go, which closes nothing that is still needed.
      ln.role = Role::Garbage;
      std::size_t k = stack_.size() - 1;
      while (k > 0 && stack_[k].indent >= ln.indent) --k;
      if (clean()) {
        enter_line(i);
        attach(NIL, new_node(Kind::Garbage, i));
      } else if (k == 0) {
        inert(i);
      } else {
        bind(i);
        seg_.complex = true;
        attach(stack_[k].node, new_node(Kind::Garbage, i));
      }
      return;
    }
    while (stack_.size() > 1 && stack_.back().indent >= ln.indent) stack_.pop_back();
    enter_line(i);
    if (stack_.size() + 4 >= MAX_STACK_ENTRIES) seg_.complex = true;

    const std::uint32_t target = stack_.back().node;
    const std::uint32_t unit_below = stack_.back().unit;
    const std::uint64_t path = stack_.back().path;
    const bool path_empty = stack_.back().path_empty;
    const bool into_list_container = list_.open && stack_.size() - 1 == list_.depth && kp.key == list_.key;

    std::uint32_t node;
    const std::string_view v = kp.value;
    if (v.size() >= 1 && v.size() <= 2 && v[0] == '|' && (v.size() == 1 || v[1] == '+')) {
      node = new_node(Kind::Block, i);
      ln.role = v.size() == 2 ? Role::KeyBlockKeep : Role::KeyBlock;
      block_ = BlockState{true, ln.indent, node};
      seg_.complex = true;
      if (into_list_container) list_.dead = true;
    } else if (v.empty() && kp.list_marker) {
      node = new_node(Kind::List, i);
      ln.role = Role::Key;
      open_list(node, i, kp.key, unit_below);
    } else if (!v.empty()) {
      node = new_node(Kind::Scalar, i);
      ln.role = Role::Key;
      if (into_list_container) list_.dead = true;
    } else {
      ln.role = Role::KeyLookahead;
      if (i + 1 < lines_.size() && is_dash(lines_[i + 1].sv())) {
        node = new_node(Kind::List, i);
        nodes_[node].aux = i + 1;
        open_list(node, i, kp.key, unit_below);
      } else {
        node = new_node(Kind::Object, i);
        if (into_list_container) list_.dead = true;
        if (stack_.size() < MAX_STACK_ENTRIES) {
          nodes_[node].pushed = true;
          std::uint64_t h = path_empty ? fnv(kFnvOffset, kp.key) : fnv(fnv(path, "."), kp.key);
          stack_.push_back(Entry{ln.indent, node, unit_below == NIL ? node : unit_below, h, false});
        }
      }
    }
    const std::uint32_t unit = unit_below == NIL ? node : unit_below;
    if (active_ && kp.meta) {
      seg_.complex = true;
      seg_meta_.push_back(MetaUse{fnv(fnv(path, std::string_view("\0", 1)), kp.key), unit});
    }
    attach(target, node);
  }

  void open_list(std::uint32_t node, std::uint32_t i, std::string_view key, std::uint32_t unit_below) {
    list_ = ListState{};
    list_.unit = unit_below == NIL ? node : unit_below;
    list_.open = true;
    list_.node = node;
    list_.key_indent = lines_[i].indent;
    list_.depth = stack_.size() - 1;
    list_.key = key;
    seg_.complex = true;
  }

  void item(std::uint32_t i) {
    Line& ln = lines_[i];
    ln.role = Role::Item;
    bind(i);
    seg_.complex = true;
    pop_items(ln.indent);

    bool children = false;
    if (i + 1 < lines_.size()) {
      const Line& next = lines_[i + 1];
      const std::string_view nt = next.sv();
      children = next.indent > ln.indent && nt[0] != '#' && !nt.starts_with("//") && !is_dash(nt);
    }
    if (list_.dead || list_.count >= MAX_LIST_ELEMENTS) {
      // The parser drops the item, and what follows it lands elsewhere.
      freeze();
      return;
    }
    ++list_.count;
    std::uint32_t node = new_node(Kind::Item, i);
    nodes_[node].children = children;
    link_child(list_.node, node);
    if (!children) return;
    if (stack_.size() >= MAX_STACK_ENTRIES) {
      // No entry for the item: its lines go to the container on top.
      freeze();
      return;
    }
    if (stack_.size() - 1 != list_.depth) {
      // Entries read after an earlier item (or after a key between items)
      // are still open, so the parser looks for this item below them and
      // usually discards its lines. Only the original order reproduces that.
      freeze();
    }
    const Entry& below = stack_.back();
    stack_.push_back(Entry{ln.indent, node, list_.unit, below.path, below.path_empty});
  }

  // ------------------------------------------------------------ segments

  void finish_segment() {
    finish_units();
    for (std::uint32_t p : pending_) between_segments(p);
    pending_.clear();
    last_bound_ = NIL;
  }

  void finish_units() {
    seg_.open = false;
    if (keep_order_) freeze();
    if (!seg_.frozen) {
      for (std::size_t k = seg_.unit_mark; k < units_.size(); ++k) fmt_sort(units_[k], 0);
    }
    if (!seg_.frozen && seg_.complex && !reads_the_same()) freeze();
    if (seg_.frozen) {
      units_.resize(seg_.unit_mark);
      nodes_.resize(seg_.node_mark);
      hoisted_.resize(seg_.hoist_mark);
      seg_meta_.resize(seg_.meta_mark);
      std::uint32_t n = new_node(Kind::Frozen, seg_.first);
      nodes_[n].last = seg_.last;
      nodes_[n].barrier = true;
      units_.push_back(n);
      return;
    }
    // Keys whose metadata lands on the same path and name must keep their
    // order, which sorting could change when they sit in different units.
    for (std::size_t k = seg_.meta_mark; k < seg_meta_.size(); ++k) {
      const MetaUse& m = seg_meta_[k];
      auto [it, fresh] = meta_owner_.try_emplace(m.hash, m.unit);
      if (!fresh && it->second != m.unit) {
        nodes_[it->second].barrier = true;
        nodes_[m.unit].barrier = true;
        it->second = m.unit;
      }
    }
    seg_meta_.resize(seg_.meta_mark);
  }

  // Re-reads the segment in both layouts. Random type hints are off so the
  // comparison is deterministic; they do not take part in the structure.
  bool reads_the_same() {
    const Line& a = lines_[seg_.first];
    const Line& b = lines_[seg_.last];
    const char* from = a.text - a.indent;
    std::string_view original(from, static_cast<std::size_t>(b.text + b.len - from));
    std::string canonical;
    std::string prefixed;
    if (seg_.active_at_start) {
      canonical = "!active\n";
      prefixed.reserve(original.size() + 8);
      prefixed = "!active\n";
      prefixed.append(original);
      original = prefixed;
    }
    for (std::size_t k = seg_.unit_mark; k < units_.size(); ++k) fmt_emit(units_[k], 0, canonical, 0);
    ParseResult x = parse_with(original, true, false);
    ParseResult y = parse_with(canonical, true, false);
    return same_value(x.root, y.root) && x.metadata == y.metadata && x.includes == y.includes &&
           x.uses == y.uses && x.mode == y.mode;
  }

  // ------------------------------------------------------------ fmt_sort

  bool pushing(std::uint32_t n) const noexcept {
    return nodes_[n].kind == Kind::Object && nodes_[n].pushed;
  }

  // Sorts the children of a container by key, stably, so that a repeated key
  // keeps its order and the last one still wins.
  void sort_children(std::uint32_t parent, bool keep_last_open_free) {
    FmtNode& p = nodes_[parent];
    if (p.first == NIL) return;
    scratch_.clear();
    for (std::uint32_t c = p.first; c != NIL; c = nodes_[c].next) scratch_.push_back(c);
    if (scratch_.size() > 1) {
      std::vector<std::uint32_t> order(scratch_);
      sort_by_key(order.begin(), order.end());
      // An item followed by another item must end with a line that leaves
      // the item's own entry on top of the stack, or the next item's lines
      // are looked up below the last key and lost. The original order did
      // that; keep it when the sorted one would not.
      if (keep_last_open_free && pushing(order.back())) order.assign(scratch_.begin(), scratch_.end());
      relink(parent, order);
    }
    if (keep_last_open_free && pushing(nodes_[parent].last)) freeze();
  }

  void relink(std::uint32_t parent, const std::vector<std::uint32_t>& order) {
    FmtNode& p = nodes_[parent];
    p.first = order.front();
    p.last = order.back();
    for (std::size_t k = 0; k + 1 < order.size(); ++k) nodes_[order[k]].next = order[k + 1];
    nodes_[order.back()].next = NIL;
  }

  void fmt_sort(std::uint32_t n, int depth) {
    // The tree is no deeper than the parser's stack (128 entries, plus one
    // level per list); the bound only guards against a broken invariant.
    if (depth > 2 * static_cast<int>(MAX_STACK_ENTRIES) + 2) return;
    FmtNode& node = nodes_[n];
    if (node.kind == Kind::Object) {
      sort_children(n, false);
      for (std::uint32_t c = nodes_[n].first; c != NIL; c = nodes_[c].next) fmt_sort(c, depth + 1);
    } else if (node.kind == Kind::List) {
      for (std::uint32_t it = node.first; it != NIL; it = nodes_[it].next) {
        if (!nodes_[it].children) continue;
        if (nodes_[it].first == NIL) {
          // Read as an object only because of a line that is not written
          // below it (a directive): nothing else keeps that reading.
          freeze();
          continue;
        }
        sort_children(it, nodes_[it].next != NIL);
        for (std::uint32_t c = nodes_[it].first; c != NIL; c = nodes_[c].next) fmt_sort(c, depth + 1);
      }
    }
  }

  // The top level: units are sorted between barriers (segments kept in their
  // original order, mode switches, keys whose metadata could collide).
  void fmt_sort_top() {
    std::size_t begin = 0;
    for (std::size_t k = 0; k <= units_.size(); ++k) {
      if (k == units_.size() || nodes_[units_[k]].barrier) {
        sort_by_key(units_.begin() + static_cast<std::ptrdiff_t>(begin),
                    units_.begin() + static_cast<std::ptrdiff_t>(k));
        begin = k + 1;
      }
    }
  }

  // Stable sort of node ids by the keys of their lines.
  void sort_by_key(std::vector<std::uint32_t>::iterator from, std::vector<std::uint32_t>::iterator to) {
    if (to - from < 2) return;
    keyed_.clear();
    for (auto it = from; it != to; ++it) keyed_.push_back({sort_prefix(lines_[nodes_[*it].line].sv()), *it});
    std::stable_sort(keyed_.begin(), keyed_.end(),
                     [](const Keyed& x, const Keyed& y) { return key_less(x.key, y.key); });
    for (const Keyed& k : keyed_) *from++ = k.node;
  }

  // ------------------------------------------------------------ fmt_emit

  void put_line(std::string& out, std::size_t indent, std::string_view text) {
    append_spaces(out, indent);
    out.append(text);
    out.push_back('\n');
  }

  // What the parser keeps of a "|+" block line: at most `base` bytes of
  // leading white space (whole characters) go, deeper indentation stays.
  std::string_view kept_piece(const Line& l, std::int32_t base) const {
    std::string_view raw = l.raw();
    const std::size_t limit = static_cast<std::size_t>(std::min(l.indent, base));
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    std::size_t k = 0;
    while (k < limit) {
      std::size_t w = detail::space_len_front(p + k, raw.size() - k);
      if (w == 0 || k + w > limit) break;
      k += w;
    }
    return trim_back(raw.substr(k));
  }

  void emit_block(const FmtNode& b, std::size_t indent, std::string& out) {
    if (b.first == NIL) return;
    const bool keep = lines_[b.line].role == Role::KeyBlockKeep;
    const std::int32_t base = lines_[b.first].indent;
    for (std::uint32_t l = b.first; l <= b.last; ++l) {
      // Block lines are always consecutive lines of the text.
      put_line(out, indent, keep ? kept_piece(lines_[l], base) : lines_[l].sv());
    }
  }

  void fmt_emit(std::uint32_t n, std::size_t indent, std::string& out, int depth) {
    if (depth > 2 * static_cast<int>(MAX_STACK_ENTRIES) + 2) return;
    const FmtNode& node = nodes_[n];
    if (node.kind == Kind::Frozen) {
      emit_frozen(node.line, node.last, out);
      return;
    }
    put_line(out, indent, lines_[node.line].sv());
    switch (node.kind) {
      case Kind::Object:
        for (std::uint32_t c = node.first; c != NIL; c = nodes_[c].next) fmt_emit(c, indent + 2, out, depth + 1);
        break;
      case Kind::List:
        if (node.first == NIL) {
          // A list read from the "- " line after the key, none of which is
          // an item: that line stays, at the key's own indentation, where
          // it is still skipped.
          if (node.aux != NIL) put_line(out, indent, lines_[node.aux].sv());
          break;
        }
        for (std::uint32_t it = node.first; it != NIL; it = nodes_[it].next) {
          put_line(out, indent + 2, lines_[nodes_[it].line].sv());
          for (std::uint32_t c = nodes_[it].first; c != NIL; c = nodes_[c].next) {
            fmt_emit(c, indent + 4, out, depth + 2);
          }
        }
        break;
      case Kind::Block:
        emit_block(node, indent + 2, out);
        break;
      default:
        break;
    }
  }

  static bool is_run(Role r) noexcept { return r == Role::Comment || r == Role::Toggle || r == Role::Hidden; }

  // A segment in its original order: each line keeps its indentation relative
  // to the segment's first line, so every comparison the parser makes comes
  // out the same. Lines less indented than the first line are skipped lines
  // (comments, directives, "- " lines outside a list, skipped keys) whose
  // indentation only matters as "not deeper", so they go to column 0.
  // Comments go unless the line before them needed them to read as it did.
  void emit_frozen(std::uint32_t first, std::uint32_t last, std::string& out) {
    const std::int32_t shift = lines_[first].indent;
    auto col = [shift](std::int32_t indent) -> std::size_t {
      return indent > shift ? static_cast<std::size_t>(indent - shift) : 0;
    };
    bool in_block = false, keep_block = false;
    std::int32_t block_key = 0, base = -1;
    for (std::uint32_t i = first; i <= last;) {
      const Line& ln = lines_[i];
      if (is_run(ln.role)) {
        std::uint32_t j = i;
        while (j + 1 <= last && is_run(lines_[j + 1].role)) ++j;
        bool keep = false;
        if (j + 1 <= last && i > first) {
          const Line& prev = lines_[i - 1];
          const Line& next = lines_[j + 1];
          const std::string_view nt = next.sv();
          if (prev.role == Role::KeyLookahead) {
            keep = is_dash(nt);
          } else if (prev.role == Role::Item) {
            keep = next.indent > prev.indent && nt[0] != '#' && !nt.starts_with("//") && !is_dash(nt);
          }
          // The comment closed an open block; the next line would not.
          if (in_block && next.indent > block_key) keep = true;
        }
        in_block = false;
        if (keep) {
          put_line(out, col(ln.indent), ln.sv());
          if (ln.role == Role::Toggle) put_line(out, col(ln.indent), "###");
        }
        i = j + 1;
        continue;
      }
      switch (ln.role) {
        case Role::KeyBlock:
        case Role::KeyBlockKeep:
          put_line(out, col(ln.indent), ln.sv());
          in_block = true;
          keep_block = ln.role == Role::KeyBlockKeep;
          block_key = ln.indent;
          base = -1;
          break;
        case Role::BlockLine:
          if (base < 0) base = ln.indent;
          if (keep_block) {
            put_line(out, col(base), kept_piece(ln, base));
          } else {
            put_line(out, col(ln.indent), ln.sv());
          }
          break;
        default:
          in_block = false;
          put_line(out, col(ln.indent), ln.sv());
          break;
      }
      ++i;
    }
  }

  // ------------------------------------------------------------ output

  // Mode switches that open the body join the header, where a second
  // formatting would collect them.
  void move_leading_switches() {
    std::size_t lead = 0;
    while (lead < units_.size() && nodes_[units_[lead]].kind == Kind::Barrier) {
      header_.push_back(lines_[nodes_[units_[lead]].line].sv());
      ++lead;
    }
    units_.erase(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(lead));
    for (std::string_view h : hoisted_) header_.push_back(h);
  }

  std::string assemble(bool separators, std::size_t& lines) {
    std::string out;
    out.reserve(text_.size() + text_.size() / 4 + 16);
    for (std::size_t k = 0; k < header_.size(); ++k) {
      if (k) out.push_back('\n');
      out.append(header_[k]);
    }
    if (!header_.empty()) out.append("\n\n");
    for (std::size_t k = 0; k < units_.size(); ++k) {
      const std::size_t before = out.size();
      fmt_emit(units_[k], 0, out, 0);
      // A top-level node with anything below it gets an empty line after it.
      const void* nl = std::memchr(out.data() + before, '\n', out.size() - before);
      if (separators && nl && static_cast<const char*>(nl) + 1 != out.data() + out.size()) out.push_back('\n');
    }
    out.resize(trim_back(out).size());
    out.push_back('\n');
    lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
    return out;
  }

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<FmtNode> nodes_;
  std::vector<std::uint32_t> units_;
  std::vector<std::string_view> header_;
  std::vector<std::string_view> hoisted_;
  std::vector<Entry> stack_;
  std::vector<std::uint32_t> scratch_;
  std::vector<Keyed> keyed_;
  std::vector<MetaUse> seg_meta_;
  std::vector<std::uint32_t> pending_;
  std::uint32_t last_bound_ = NIL;
  std::unordered_map<std::uint64_t, std::uint32_t> meta_owner_;
  ListState list_;
  BlockState block_;
  Segment seg_;
  bool comment_ = false;
  bool active_ = false;
  bool keep_order_;
};

}  // namespace

std::string format_document(std::string_view text) {
  if (std::optional<std::string> out = Formatter(text, false).run(false)) return std::move(*out);
  // Re-indentation made the text too long to be read whole. Segments in their
  // original order are not longer than the input (indentation keeps its byte
  // count, comments and blank lines go).
  return *Formatter(text, true).run(true);
}

}  // namespace kivo
