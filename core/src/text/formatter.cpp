// The canonical formatter: rewrites KIVO text with sorted keys and two spaces
// per level, and never changes what the text means. This half sorts the tree
// the line replay built (formatter_replay.cpp), re-reads each changed segment
// with the parser, and writes the result; formatter_impl.hpp has the overview.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/support/space.hpp"
#include "formatter_impl.hpp"
#include "kivo/model/document.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/format.hpp"

namespace kivo {

namespace text {

namespace {

// The sort key: the line up to its first white space, "(", ":" or "[".
std::string_view sort_prefix(std::string_view t) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = p[i];
    if (c > ' ' && c < 0x80 && c != '(' && c != ':' && c != '[') continue;  // most key bytes
    if (c == '(' || c == ':' || c == '[') return t.substr(0, i);
    if (space_len_front(p + i, t.size() - i) != 0) return t.substr(0, i);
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

}  // namespace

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

namespace {

void put_line(std::string& out, std::size_t indent, std::string_view text) {
  out.append(indent, ' ');
  out.append(text);
  out.push_back('\n');
}

bool is_run(Role r) noexcept { return r == Role::Comment || r == Role::Toggle || r == Role::Hidden; }

}  // namespace

// Deepest tree the replay can build: one level per stack entry, plus one per
// list; the bound only guards against a broken invariant.
constexpr int kMaxTreeDepth = 2 * static_cast<int>(MAX_STACK_ENTRIES) + 2;

std::optional<std::string> Formatter::run(bool anyway) {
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

// ------------------------------------------------------------ segments

void Formatter::finish_units() {
  seg_.open = false;
  if (keep_order_) freeze();
  if (!seg_.frozen) {
    for (std::size_t k = seg_.unit_mark; k < units_.size(); ++k) fmt_sort(units_[k], 0, false);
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
bool Formatter::reads_the_same() {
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
  for (std::size_t k = seg_.unit_mark; k < units_.size(); ++k) fmt_emit(units_[k], 0, canonical, 0, false);
  ParseResult x = parse_with(original, true, false);
  ParseResult y = parse_with(canonical, true, false);
  return same_value(x.root, y.root) && x.metadata == y.metadata && x.includes == y.includes &&
         x.uses == y.uses && x.mode == y.mode;
}

// ------------------------------------------------------------ fmt_sort

// A key line that read as an object without anything written below it: the
// parser reads it as a list when a "- " line follows it.
bool Formatter::empty_object(std::uint32_t n) const noexcept {
  return nodes_[n].kind == Kind::Object && nodes_[n].first == NIL;
}

// Sorts the children of a container by key, stably, so that a repeated key
// keeps its order and the last one still wins. `tail`: the line written after
// the container's last line is a "- " line (the next item of a list).
void Formatter::sort_children(std::uint32_t parent, bool tail) {
  const FmtNode& p = nodes_[parent];
  if (p.first == NIL) return;
  if (p.first != p.last) {
    scratch_.clear();
    for (std::uint32_t c = p.first; c != NIL; c = nodes_[c].next) scratch_.push_back(c);
    std::vector<std::uint32_t> order(scratch_);
    sort_by_key(order.begin(), order.end());
    // An empty object sorted to the end of an item would read as a list of
    // the next item's line; keep the original order when it ends otherwise.
    if (tail && empty_object(order.back()) && !empty_object(scratch_.back())) order = scratch_;
    relink(parent, order);
  }
  // Ending that way anyhow, the object read as one only because of a line
  // that is not written after it. Even where the later lines make the
  // difference invisible, a second formatting would read a list.
  if (tail && empty_object(nodes_[parent].last)) freeze();
}

void Formatter::relink(std::uint32_t parent, const std::vector<std::uint32_t>& order) {
  FmtNode& p = nodes_[parent];
  p.first = order.front();
  p.last = order.back();
  for (std::size_t k = 0; k + 1 < order.size(); ++k) nodes_[order[k]].next = order[k + 1];
  nodes_[order.back()].next = NIL;
}

void Formatter::fmt_sort(std::uint32_t n, int depth, bool tail) {
  if (depth > kMaxTreeDepth) return;
  const Kind kind = nodes_[n].kind;
  if (kind == Kind::Object) {
    sort_children(n, tail);
    for (std::uint32_t c = nodes_[n].first; c != NIL; c = nodes_[c].next) {
      fmt_sort(c, depth + 1, tail && nodes_[c].next == NIL);
    }
  } else if (kind == Kind::List) {
    for (std::uint32_t it = nodes_[n].first; it != NIL; it = nodes_[it].next) {
      if (!nodes_[it].children) continue;
      if (nodes_[it].first == NIL) {
        // Read as an object only because of a line that is not written
        // below it (a directive): nothing else keeps that reading.
        freeze();
        continue;
      }
      const bool item_tail = nodes_[it].next != NIL || tail;
      sort_children(it, item_tail);
      for (std::uint32_t c = nodes_[it].first; c != NIL; c = nodes_[c].next) {
        fmt_sort(c, depth + 1, item_tail && nodes_[c].next == NIL);
      }
    }
  }
}

// The top level: units are sorted between barriers (segments kept in their
// original order, mode switches, keys whose metadata could collide).
void Formatter::fmt_sort_top() {
  std::size_t begin = 0;
  for (std::size_t k = 0; k <= units_.size(); ++k) {
    if (k == units_.size() || nodes_[units_[k]].barrier) {
      sort_by_key(units_.begin() + static_cast<std::ptrdiff_t>(begin),
                  units_.begin() + static_cast<std::ptrdiff_t>(k));
      begin = k + 1;
    }
  }
}

// Up to this many keys are sorted by insertion.
constexpr std::size_t kInsertionSortMax = 16;

// Stable sort of node ids by the keys of their lines.
void Formatter::sort_by_key(std::vector<std::uint32_t>::iterator from,
                            std::vector<std::uint32_t>::iterator to) {
  if (to - from < 2) return;
  keyed_.clear();
  for (auto it = from; it != to; ++it) keyed_.push_back({sort_prefix(lines_[nodes_[*it].line].sv()), *it});
  const auto less = [](const Keyed& x, const Keyed& y) { return key_less(x.key, y.key); };
  if (keyed_.size() <= kInsertionSortMax) {
    // Most containers hold a handful of keys: an insertion sort (stable too)
    // skips the merge buffer std::stable_sort allocates for each call.
    for (std::size_t k = 1; k < keyed_.size(); ++k) {
      const Keyed moving = keyed_[k];
      std::size_t j = k;
      for (; j > 0 && less(moving, keyed_[j - 1]); --j) keyed_[j] = keyed_[j - 1];
      keyed_[j] = moving;
    }
  } else {
    std::stable_sort(keyed_.begin(), keyed_.end(), less);
  }
  for (const Keyed& k : keyed_) *from++ = k.node;
}

// ------------------------------------------------------------ fmt_emit

// What the parser keeps of a "|+" block line: at most `base` bytes of
// leading white space (whole characters) go, deeper indentation stays.
std::string_view Formatter::kept_piece(const Line& l, std::int32_t base) const {
  std::string_view raw = l.raw();
  const std::size_t limit = static_cast<std::size_t>(std::min(l.indent, base));
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t k = 0;
  while (k < limit) {
    std::size_t w = space_len_front(p + k, raw.size() - k);
    if (w == 0 || k + w > limit) break;
    k += w;
  }
  return trim_back(raw.substr(k));
}

void Formatter::emit_block(const FmtNode& b, std::size_t indent, std::string& out) {
  if (b.first == NIL) return;
  const bool keep = lines_[b.line].role == Role::KeyBlockKeep;
  const std::int32_t base = lines_[b.first].indent;
  for (std::uint32_t l = b.first; l <= b.last; ++l) {
    // Block lines are always consecutive lines of the text.
    put_line(out, indent, keep ? kept_piece(lines_[l], base) : lines_[l].sv());
  }
}

// `in_item`: the node is written below a list item, so an outer list is open.
void Formatter::fmt_emit(std::uint32_t n, std::size_t indent, std::string& out, int depth, bool in_item) {
  if (depth > kMaxTreeDepth) return;
  const FmtNode& node = nodes_[n];
  if (node.kind == Kind::Frozen) {
    emit_frozen(node.line, node.last, out);
    return;
  }
  put_line(out, indent, lines_[node.line].sv());
  switch (node.kind) {
    case Kind::Object:
      for (std::uint32_t c = node.first; c != NIL; c = nodes_[c].next) {
        fmt_emit(c, indent + 2, out, depth + 1, in_item);
      }
      break;
    case Kind::List:
      if (node.first == NIL) {
        // A list read from the "- " line after the key, none of which is an
        // item: that line stays where no open list takes it, which is the
        // key's own indentation, or the first column below an item.
        if (node.aux != NIL) put_line(out, in_item ? 0 : indent, lines_[node.aux].sv());
        break;
      }
      for (std::uint32_t it = node.first; it != NIL; it = nodes_[it].next) {
        put_line(out, indent + 2, lines_[nodes_[it].line].sv());
        for (std::uint32_t c = nodes_[it].first; c != NIL; c = nodes_[c].next) {
          fmt_emit(c, indent + 4, out, depth + 2, true);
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

// A segment in its original order: each line keeps its indentation relative
// to the segment's first line, so every comparison the parser makes comes
// out the same. Lines less indented than the first line are skipped lines
// (comments, directives, "- " lines outside a list, skipped keys) whose
// indentation only matters as "not deeper", so they go to column 0.
// Comments go unless the line before them needed them to read as it did.
void Formatter::emit_frozen(std::uint32_t first, std::uint32_t last, std::string& out) {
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
        if (prev.role == Role::KeyLookahead) {
          keep = is_dash(next.sv());
        } else if (prev.role == Role::Item) {
          keep = opens_children(prev, next);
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
void Formatter::move_leading_switches() {
  std::size_t lead = 0;
  while (lead < units_.size() && nodes_[units_[lead]].kind == Kind::Barrier) {
    header_.push_back(lines_[nodes_[units_[lead]].line].sv());
    ++lead;
  }
  units_.erase(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(lead));
  for (std::string_view h : hoisted_) header_.push_back(h);
}

std::string Formatter::assemble(bool separators, std::size_t& lines) {
  std::string out;
  out.reserve(text_.size() + text_.size() / 4 + 16);
  for (std::size_t k = 0; k < header_.size(); ++k) {
    if (k) out.push_back('\n');
    out.append(header_[k]);
  }
  if (!header_.empty()) out.append("\n\n");
  for (std::size_t k = 0; k < units_.size(); ++k) {
    const std::size_t before = out.size();
    fmt_emit(units_[k], 0, out, 0, false);
    // A top-level node with anything below it gets an empty line after it.
    const void* nl = std::memchr(out.data() + before, '\n', out.size() - before);
    if (separators && nl && static_cast<const char*>(nl) + 1 != out.data() + out.size()) out.push_back('\n');
  }
  out.resize(trim_back(out).size());
  out.push_back('\n');
  // The reader skips a byte-order mark at the very start of a document, so a
  // key that begins with one and sorts first would lose it: an empty first
  // line keeps it a key's first bytes.
  if (out.starts_with("\xEF\xBB\xBF")) out.insert(out.begin(), '\n');
  lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  return out;
}

namespace {

std::string format_with(std::string_view text, bool recheck_lists) {
  if (std::optional<std::string> out = Formatter(text, false, recheck_lists).run(false)) {
    return std::move(*out);
  }
  // Re-indentation made the text too long to be read whole. Segments in their
  // original order are not longer than the input (indentation keeps its byte
  // count, comments and blank lines go).
  return *Formatter(text, true, recheck_lists).run(true);
}

}  // namespace

std::string format_document_rechecking_lists(std::string_view text) { return format_with(text, true); }

}  // namespace text

std::string format_document(std::string_view text) { return text::format_with(text, false); }

}  // namespace kivo
