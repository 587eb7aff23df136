// The formatter's line replay: reads the lines with the parser's placement
// rules and builds the tree of where each line lands, cut into top-level
// segments (see formatter_impl.hpp). Key lines are split by the parser's own
// `parse_line`, so only the placement rules (the stack, the open lists, the
// open block and the look-ahead) are replayed here.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/support/space.hpp"
#include "formatter_impl.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::text {

namespace {

// What a key line's value makes of it.
enum class Shape : std::uint8_t { Empty, Text, Block, BlockKeep };

// Parts of a key line that decide its structure.
struct KeyParts {
  std::string_view key;  // a prefix of the line
  Shape shape = Shape::Empty;
  bool meta = false;         // has markers, a type hint or constraints
  bool list_marker = false;  // join / random / unique / geo
};

bool split_key(std::string_view line, KeyParts& kp) {
  // One split per key line: the views need no copies, and the markers'
  // array keeps its storage from line to line.
  thread_local KeyLineView kl;
  if (!split_key_line_view(line, kl)) return false;
  kp.key = kl.key;
  const std::string_view v = kl.value;
  kp.shape = v.empty() ? Shape::Empty : v == "|" ? Shape::Block : v == "|+" ? Shape::BlockKeep : Shape::Text;
  kp.meta = !kl.markers.empty() || kl.has_hint || kl.has_constraints;
  kp.list_marker = std::any_of(kl.markers.begin(), kl.markers.end(), [](std::string_view m) {
    return m == "join" || m == "random" || m == "unique" || m == "geo";
  });
  return true;
}

bool is_flag_directive(std::string_view t) noexcept {
  return t == "!llm" || t == "!lock" || t == "!tool" || t == "!schema";
}

bool is_mode_directive(std::string_view t) noexcept { return t.starts_with("#!mode:"); }

// The state of the active switch after a "#!mode:" line.
bool mode_turns_active(std::string_view t) noexcept {
  std::size_t first = t.find(':');
  std::size_t second = t.find(':', first + 1);
  std::string_view name =
      t.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  return trim(name) == "active";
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

}  // namespace

Formatter::Formatter(std::string_view text, bool keep_order, bool recheck_lists)
    : keep_order_(keep_order), recheck_lists_(recheck_lists) {
  bool truncated = false;
  text_ = clip_input(text, truncated);
  split_lines();
}

// ------------------------------------------------------------ lines

void Formatter::split_lines() {
  // The parser reads at most MAX_INPUT_LINES lines; what it never reads
  // cannot be formatted into what it reads.
  std::size_t pos = 0, count = 0;
  const std::size_t size = text_.size();
  // One node per line at most, so neither array grows while it is filled.
  std::size_t breaks = 0;
  for (const char* p = text_.data(); const void* nl = std::memchr(p, '\n', size - (p - text_.data()));) {
    ++breaks;
    p = static_cast<const char*>(nl) + 1;
  }
  lines_.reserve(std::min(breaks, MAX_INPUT_LINES) + 1);
  nodes_.reserve(std::min(breaks, MAX_INPUT_LINES) + 1);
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
    lines_.push_back(
        Line{t.data(), static_cast<std::uint32_t>(t.size()), static_cast<std::int32_t>(lead), Role::Comment});
  }
}

// Leading directives go on top. Comments and ### blocks (with what they
// hide) are dropped; every "#!mode:" line is a directive, not a comment.
std::size_t Formatter::read_header() {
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

// ------------------------------------------------------------ tree

std::uint32_t Formatter::new_node(Kind kind, std::uint32_t line) {
  nodes_.push_back(FmtNode{});
  FmtNode& n = nodes_.back();
  n.kind = kind;
  n.line = line;
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void Formatter::link_child(std::uint32_t parent, std::uint32_t child) {
  FmtNode& p = nodes_[parent];
  if (p.first == NIL) {
    p.first = child;
  } else {
    nodes_[p.last].next = child;
  }
  p.last = child;
}

// Appends a node to a container; the root's children are the top-level units.
void Formatter::attach(std::uint32_t container, std::uint32_t child) {
  if (container == NIL) {
    units_.push_back(child);
  } else {
    link_child(container, child);
  }
}

// ------------------------------------------------------------ segments

void Formatter::start_segment(std::uint32_t i) {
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
void Formatter::inert(std::uint32_t i) {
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
// Inert lines inside an open list can decide how the lines around them read
// (an item followed by a comment has no children), and the canonical layout
// drops them: such a segment is re-read.
void Formatter::bind(std::uint32_t i) {
  if (!pending_.empty() && !lists_.empty()) seg_.complex = true;
  for (std::uint32_t p : pending_) in_segment(p);
  pending_.clear();
  seg_.last = i;
  last_bound_ = i;
}

void Formatter::in_segment(std::uint32_t i) {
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

void Formatter::between_segments(std::uint32_t i) {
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
void Formatter::enter_line(std::uint32_t i) {
  if (clean()) {
    if (seg_.open) finish_segment();
    start_segment(i);
    last_bound_ = i;
  } else {
    bind(i);
  }
}

void Formatter::finish_segment() {
  finish_units();
  for (std::uint32_t p : pending_) between_segments(p);
  pending_.clear();
  last_bound_ = NIL;
}

// ------------------------------------------------------------ fmt_parse

// Entries a closing list leaves behind: the items opened below it.
void Formatter::pop_items(std::int32_t indent) {
  while (stack_.size() > 1 && stack_.back().node != NIL && nodes_[stack_.back().node].kind == Kind::Item &&
         stack_.back().indent >= indent) {
    stack_.pop_back();
  }
}

void Formatter::fmt_parse(std::size_t start) {
  stack_.clear();
  stack_.reserve(MAX_STACK_ENTRIES + 1);
  stack_.push_back(Entry{-1, NIL, NIL, kFnvOffset, true});
  lists_.clear();
  arrays_.clear();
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
      // The innermost open list whose key line is less indented takes the
      // item; the lists opened inside its earlier items end here.
      std::size_t n = lists_.size();
      while (n > 0 && lists_[n - 1].key_indent >= ln.indent) --n;
      if (n > 0) {
        lists_.resize(n);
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
    if (!lists_.empty() && lists_.back().key_indent >= ln.indent) {
      while (!lists_.empty() && lists_.back().key_indent >= ln.indent) lists_.pop_back();
      pop_items(ln.indent);
    }
    key_line(i);
  }
  block_.open = false;
  if (seg_.open) finish_segment();
}

// Skipped by the parser after it closed lists; placed where a key line of its
// indentation would go, which closes nothing that is still needed.
void Formatter::garbage_line(std::uint32_t i) {
  Line& ln = lines_[i];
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
}

void Formatter::key_line(std::uint32_t i) {
  Line& ln = lines_[i];
  KeyParts kp;
  if (!split_key(ln.sv(), kp) || is_reserved_js_key(kp.key)) {
    garbage_line(i);
    return;
  }
  while (stack_.size() > 1 && stack_.back().indent >= ln.indent) stack_.pop_back();
  enter_line(i);
  if (stack_.size() + 4 >= MAX_STACK_ENTRIES) seg_.complex = true;

  const std::uint32_t target = stack_.back().node;
  const std::uint32_t unit_below = stack_.back().unit;
  const std::uint64_t path = stack_.back().path;
  const bool path_empty = stack_.back().path_empty;
  const std::size_t depth = stack_.size() - 1;
  const std::uint32_t open_item = lists_.empty() ? NIL : nodes_[lists_.back().node].last;
  const bool in_list = !lists_.empty();

  std::uint32_t node;
  switch (kp.shape) {
    case Shape::Block:
    case Shape::BlockKeep:
      node = new_node(Kind::Block, i);
      ln.role = kp.shape == Shape::BlockKeep ? Role::KeyBlockKeep : Role::KeyBlock;
      block_ = BlockState{true, ln.indent, node};
      seg_.complex = true;
      break;
    case Shape::Text:
      node = new_node(Kind::Scalar, i);
      ln.role = Role::Key;
      break;
    case Shape::Empty:
      if (kp.list_marker) {
        node = new_node(Kind::List, i);
        ln.role = Role::Key;
        open_list(node, i, kp.key, unit_below);
        break;
      }
      ln.role = Role::KeyLookahead;
      if (i + 1 < lines_.size() && is_dash(lines_[i + 1].sv())) {
        node = new_node(Kind::List, i);
        nodes_[node].aux = i + 1;
        open_list(node, i, kp.key, unit_below);
        break;
      }
      node = new_node(Kind::Object, i);
      if (stack_.size() < MAX_STACK_ENTRIES) {
        nodes_[node].pushed = true;
        std::uint64_t h = path_empty ? fnv(kFnvOffset, kp.key) : fnv(fnv(path, "."), kp.key);
        stack_.push_back(Entry{ln.indent, node, unit_below == NIL ? node : unit_below, h, false});
      }
      break;
  }
  // Writing over the key of an open list leaves its later items no array,
  // or the new list's array, to go to. Open lists never sit deeper than the
  // stack, and inner ones sit no shallower than outer ones.
  const bool opened = nodes_[node].kind == Kind::List;
  const std::uint32_t array = opened ? lists_.back().array : NIL;
  for (std::size_t k = lists_.size() - (opened ? 1 : 0); k > 0 && lists_[k - 1].depth >= depth; --k) {
    ListState& l = lists_[k - 1];
    if (l.key != kp.key) continue;
    l.dead = true;
    l.array = array;
  }
  // A plain list holds items, and items hold scalar keys one level below
  // them: the parser reads those the same in any order and at any deeper
  // indentation, so only other key lines inside an open list make the
  // segment worth re-reading (a key between items, an object or list inside
  // an item).
  if (in_list && (nodes_[node].kind != Kind::Scalar || target == NIL || target != open_item)) {
    seg_.complex = true;
  }
  const std::uint32_t unit = unit_below == NIL ? node : unit_below;
  if (active_ && kp.meta) {
    seg_.complex = true;
    seg_meta_.push_back(MetaUse{fnv(fnv(path, std::string_view("\0", 1)), kp.key), unit});
  }
  attach(target, node);
}

void Formatter::open_list(std::uint32_t node, std::uint32_t i, std::string_view key,
                          std::uint32_t unit_below) {
  // The parser holds as many open lists as stack entries; past that the
  // newest list takes the innermost place.
  if (lists_.size() >= MAX_STACK_ENTRIES) lists_.pop_back();
  ListState l;
  l.node = node;
  l.unit = unit_below == NIL ? node : unit_below;
  l.key_indent = lines_[i].indent;
  l.depth = stack_.size() - 1;
  l.key = key;
  l.array = static_cast<std::uint32_t>(arrays_.size());
  arrays_.push_back(0);
  lists_.push_back(l);
  if (recheck_lists_) seg_.complex = true;
}

void Formatter::item(std::uint32_t i) {
  Line& ln = lines_[i];
  ln.role = Role::Item;
  bind(i);
  ListState& list = lists_.back();
  // Items at differing indentation can end each other's children
  // differently once the layout evens them out.
  if (list.item_indent < 0) list.item_indent = ln.indent;
  if (recheck_lists_ || list.item_indent != ln.indent) seg_.complex = true;
  // Everything the earlier items opened at or below this indentation ends.
  while (stack_.size() - 1 > list.depth && stack_.back().indent >= ln.indent) stack_.pop_back();

  const bool children = i + 1 < lines_.size() && opens_children(ln, lines_[i + 1]);
  // The parser drops the item when its key holds no array or a full one;
  // after a write over the key it files the item under another list. Either
  // way what follows lands elsewhere than the tree shows, but the stack still
  // has to follow the parser's, or the segment would end too early.
  const bool dropped = list.array == NIL || arrays_[list.array] >= MAX_LIST_ELEMENTS;
  if (list.dead || dropped) freeze();
  if (dropped) return;
  ++arrays_[list.array];
  std::uint32_t node = new_node(Kind::Item, i);
  nodes_[node].children = children;
  link_child(list.node, node);
  if (!children) return;
  if (stack_.size() >= MAX_STACK_ENTRIES) {
    // No entry for the item: its lines go to the container on top.
    freeze();
    return;
  }
  if (stack_.size() - 1 != list.depth) {
    // Entries less indented than the item, read after the list opened, are
    // still open, so the parser looks for this item below them and usually
    // discards its lines. Only the original order reproduces that.
    freeze();
  }
  const Entry& below = stack_.back();
  stack_.push_back(Entry{ln.indent, node, list.unit, below.path, below.path_empty});
}

}  // namespace kivo::text
