// The comment-keeping formatter: the canonical formatter's replay, sort and
// checks (formatter_replay.cpp, formatter.cpp), then a writer that puts every
// comment run back next to the line it belongs to. The rules of placement are
// in kivo/text/format_comments.hpp.
//
// The reader skips comment lines except in three places, where it looks at
// the next line: an empty key before a "- " line opens a list, a "- " item
// before a deeper key line gets children, and a line no deeper than a block's
// key ends the block. A comment written before a line at that line's
// indentation, or after a block's last line at the block's indentation, only
// ever stands where a key line of that indentation could stand, so it
// changes none of these readings except one: right after an item that has
// children. The comments of an item's first child therefore go above the
// item. Top-level entries with lists are re-read with and without their
// comments; where the comments change the reading, they go above the entry.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formatter_impl.hpp"
#include "kivo/model/document.hpp"
#include "kivo/support/space.hpp"
#include "kivo/text/format_comments.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::text {

namespace {

void put_line(std::string& out, std::size_t indent, std::string_view text) {
  out.append(indent, ' ');
  out.append(text);
  out.push_back('\n');
}

// Lines the reader skips as comments: "#" and "//" lines, "###" and what a
// "###" pair hides.
bool is_comment_role(Role r) noexcept { return r == Role::Comment || r == Role::Toggle || r == Role::Hidden; }

// Whether a list is written anywhere below a node.
bool holds_list(const std::vector<FmtNode>& nodes, std::uint32_t n) {
  const FmtNode& node = nodes[n];
  if (node.kind == Kind::List) return true;
  if (node.kind != Kind::Object && node.kind != Kind::Item) return false;
  for (std::uint32_t c = node.first; c != NIL; c = nodes[c].next) {
    if (holds_list(nodes, c)) return true;
  }
  return false;
}

bool ends_in_block(Role r) noexcept {
  return r == Role::BlockLine || r == Role::KeyBlock || r == Role::KeyBlockKeep;
}

}  // namespace

class CommentKeeper {
 public:
  CommentKeeper(std::string_view text, bool keep_order) : f_(text, keep_order) {}

  std::optional<std::string> run(bool anyway);

 private:
  // Consecutive comment lines, written together.
  struct Run {
    std::uint32_t first;
    std::uint32_t last;
  };
  // A run placed at a node: written above its line (lead), or after all the
  // node holds (tail). `unit` is the top-level node it is written in.
  struct Placed {
    std::uint32_t node;
    std::uint32_t run;
    std::uint32_t unit;
  };

  void index_node(std::uint32_t n, std::uint32_t parent);
  void place_runs();
  void place(std::uint32_t run);
  std::uint32_t unit_of(std::uint32_t n) const;
  bool blank_between(std::uint32_t a, std::uint32_t b) const;
  bool has_lead(std::uint32_t node) const;
  bool comments_keep_reading(std::uint32_t unit);
  void decide_units();

  void emit_run(std::uint32_t run, std::size_t indent, std::string& out) const;
  void emit_placed(const std::vector<Placed>& placed, std::uint32_t node, std::size_t indent,
                   std::string& out) const;
  void emit_node(std::uint32_t n, std::size_t indent, std::string& out, bool in_item, bool skip_lead);
  void emit_frozen(std::uint32_t n, std::string& out) const;
  void emit_item_leads(std::uint32_t item, std::size_t indent, std::string& out) const;
  void emit_unit(std::uint32_t unit, std::string& out);
  std::string assemble(bool separators, std::size_t& lines);

  Formatter f_;
  std::size_t body_ = 0;
  std::size_t header_directives_ = 0;  // header entries read from the top
  std::size_t header_top_ = 0;         // lines at the top written there as they are
  std::vector<std::uint32_t> moved_;   // leading mode switches written in the header
  std::vector<std::uint32_t> node_of_line_;
  std::vector<std::uint32_t> parent_;
  std::vector<Run> runs_;
  std::vector<Placed> leads_;  // sorted by node, then run
  std::vector<Placed> tails_;  // sorted by node, then run
  std::vector<Placed> inner_;  // every placed run but a unit's own leads, by unit, then run
  std::vector<std::uint32_t> end_;
  // Per node (only top-level ones are set): 0 no comments inside, 1 written
  // with them, 2 with them above the entry.
  std::vector<std::uint8_t> unit_mode_;
  std::vector<std::uint8_t> frozen_comments_;  // per node: a kept segment holding comments
};

// ------------------------------------------------------------ placement

void CommentKeeper::index_node(std::uint32_t n, std::uint32_t parent) {
  parent_[n] = parent;
  const FmtNode& node = f_.nodes_[n];
  if (node.kind == Kind::Frozen) {
    for (std::uint32_t l = node.line; l <= node.last; ++l) {
      node_of_line_[l] = n;
      if (is_comment_role(f_.lines_[l].role)) frozen_comments_[n] = 1;
    }
    return;
  }
  node_of_line_[node.line] = n;
  if (node.kind == Kind::Block) {
    if (node.first != NIL) {
      for (std::uint32_t l = node.first; l <= node.last; ++l) node_of_line_[l] = n;
    }
    return;
  }
  if (node.kind == Kind::List && node.first == NIL && node.aux != NIL) node_of_line_[node.aux] = n;
  for (std::uint32_t c = node.first; c != NIL; c = f_.nodes_[c].next) index_node(c, n);
}

std::uint32_t CommentKeeper::unit_of(std::uint32_t n) const {
  while (parent_[n] != NIL) n = parent_[n];
  return n;
}

// Whether an empty line stood between two lines of the input.
bool CommentKeeper::blank_between(std::uint32_t a, std::uint32_t b) const {
  const Line& x = f_.lines_[a];
  const Line& y = f_.lines_[b];
  const char* from = x.text + x.len;
  const char* to = y.text - y.indent;
  return std::count(from, to, '\n') > 1;
}

bool CommentKeeper::has_lead(std::uint32_t node) const {
  auto it = std::lower_bound(leads_.begin(), leads_.end(), node,
                             [](const Placed& p, std::uint32_t v) { return p.node < v; });
  return it != leads_.end() && it->node == node;
}

void CommentKeeper::place_runs() {
  const std::vector<Line>& lines = f_.lines_;
  const auto n = static_cast<std::uint32_t>(lines.size());
  // The top of the document keeps its directives, the comments above them
  // and the comments that a blank line separates from what follows. The
  // comments right above the first line below the top belong to that line
  // (where a second formatting reads them too).
  std::size_t top = 0;
  for (std::size_t k = 0, d = 0; k < body_ && d < header_directives_; ++k) {
    if (lines[k].text == f_.header_[d].data()) top = k + 1, ++d;
  }
  bool hidden = false;  // inside a "###" pair, which stays whole
  for (std::size_t k = 0; k < body_; ++k) {
    if (k > top && !hidden &&
        blank_between(static_cast<std::uint32_t>(k - 1), static_cast<std::uint32_t>(k))) {
      top = k;
    }
    if (lines[k].sv() == "###") hidden = !hidden;
  }
  header_top_ = body_;
  if (top < body_ && body_ < n &&
      !blank_between(static_cast<std::uint32_t>(body_ - 1), static_cast<std::uint32_t>(body_))) {
    header_top_ = top;
    runs_.push_back(Run{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(body_ - 1)});
  }
  // Runs split where a line is less indented than the run's first line (a
  // block's tail, then what comes before the next line), never inside a
  // "###" pair.
  for (auto i = static_cast<std::uint32_t>(body_); i < n;) {
    if (!is_comment_role(lines[i].role) || node_of_line_[i] != NIL) {
      ++i;
      continue;
    }
    std::uint32_t j = i;
    bool hidden = lines[i].role == Role::Toggle;
    while (j + 1 < n && is_comment_role(lines[j + 1].role) && node_of_line_[j + 1] == NIL &&
           (hidden || lines[j + 1].indent >= lines[i].indent)) {
      ++j;
      if (lines[j].role == Role::Toggle) hidden = !hidden;
    }
    runs_.push_back(Run{i, j});
    i = j + 1;
  }
  for (std::uint32_t r = 0; r < runs_.size(); ++r) place(r);
  auto by_node = [](const Placed& a, const Placed& b) {
    return a.node != b.node ? a.node < b.node : a.run < b.run;
  };
  std::sort(leads_.begin(), leads_.end(), by_node);
  std::sort(tails_.begin(), tails_.end(), by_node);
  for (const std::vector<Placed>* v : {&leads_, &tails_}) {
    for (const Placed& p : *v) {
      if (v == &tails_ || p.node != p.unit) inner_.push_back(p);
    }
  }
  std::sort(inner_.begin(), inner_.end(), [](const Placed& a, const Placed& b) {
    return a.unit != b.unit ? a.unit < b.unit : a.run < b.run;
  });
}

void CommentKeeper::place(std::uint32_t r) {
  const std::vector<Line>& lines = f_.lines_;
  const auto n = static_cast<std::uint32_t>(lines.size());
  const Run run = runs_[r];
  // A "###" left open hides everything after it: it can only go last.
  if (f_.comment_ && run.last + 1 == n) {
    end_.push_back(r);
    return;
  }
  const std::int32_t indent = lines[run.first].indent;
  std::uint32_t next = run.last + 1;
  while (next < n && node_of_line_[next] == NIL) ++next;
  if (next < n && lines[next].indent >= indent) {
    std::uint32_t node = node_of_line_[next];
    leads_.push_back(Placed{node, r, unit_of(node)});
    return;
  }
  // A less indented line follows: the run ends the block it stands in, the
  // innermost one that opened on a line less indented than the run.
  std::uint32_t container = NIL;
  for (std::uint32_t prev = run.first; prev > body_;) {
    --prev;
    if (node_of_line_[prev] == NIL) continue;
    for (std::uint32_t x = node_of_line_[prev]; x != NIL; x = parent_[x]) {
      // A block holds no comments: one written after its lines would be
      // one of them. Nor does a kept segment that ends in one.
      const FmtNode& node = f_.nodes_[x];
      if (node.kind == Kind::Block) continue;
      if (node.kind == Kind::Frozen && ends_in_block(lines[node.last].role)) break;
      if (lines[node.line].indent < indent) {
        container = x;
        break;
      }
    }
    break;
  }
  if (container != NIL) {
    tails_.push_back(Placed{container, r, unit_of(container)});
  } else if (next < n) {
    std::uint32_t node = node_of_line_[next];
    leads_.push_back(Placed{node, r, unit_of(node)});
  } else {
    end_.push_back(r);
  }
}

// Re-reads a top-level entry with and without its comments.
bool CommentKeeper::comments_keep_reading(std::uint32_t unit) {
  std::string plain = "!active\n";
  std::string commented = plain;
  f_.fmt_emit(unit, 0, plain, 0, false);
  emit_node(unit, 0, commented, false, true);
  ParseResult x = parse_with(plain, true, false);
  ParseResult y = parse_with(commented, true, false);
  return same_value(x.root, y.root) && x.metadata == y.metadata;
}

void CommentKeeper::decide_units() {
  for (std::size_t k = 0; k < inner_.size();) {
    const std::uint32_t unit = inner_[k].unit;
    while (k < inner_.size() && inner_[k].unit == unit) ++k;
    if (f_.nodes_[unit].kind == Kind::Frozen) {
      unit_mode_[unit] = 1;
    } else if (!holds_list(f_.nodes_, unit) || comments_keep_reading(unit)) {
      unit_mode_[unit] = 1;
    } else {
      unit_mode_[unit] = 2;
    }
  }
}

// ------------------------------------------------------------ writing

void CommentKeeper::emit_run(std::uint32_t r, std::size_t indent, std::string& out) const {
  for (std::uint32_t l = runs_[r].first; l <= runs_[r].last; ++l) put_line(out, indent, f_.lines_[l].sv());
}

void CommentKeeper::emit_placed(const std::vector<Placed>& placed, std::uint32_t node, std::size_t indent,
                                std::string& out) const {
  auto it = std::lower_bound(placed.begin(), placed.end(), node,
                             [](const Placed& p, std::uint32_t v) { return p.node < v; });
  for (; it != placed.end() && it->node == node; ++it) emit_run(it->run, indent, out);
}

// The tree as Formatter::fmt_emit writes it, with the placed runs.
void CommentKeeper::emit_node(std::uint32_t n, std::size_t indent, std::string& out, bool in_item,
                              bool skip_lead) {
  const FmtNode& node = f_.nodes_[n];
  if (!skip_lead) emit_placed(leads_, n, indent, out);
  if (node.kind == Kind::Frozen) {
    emit_frozen(n, out);
    return;
  }
  // A key read as a list because a "- " line follows it: nothing may stand
  // between them, so the first item's comments go above the key.
  const bool first_above = node.kind == Kind::List && node.aux != NIL && node.first != NIL;
  if (first_above) emit_item_leads(node.first, indent, out);
  put_line(out, indent, f_.lines_[node.line].sv());
  switch (node.kind) {
    case Kind::Object:
      for (std::uint32_t c = node.first; c != NIL; c = f_.nodes_[c].next) {
        emit_node(c, indent + 2, out, in_item, false);
      }
      break;
    case Kind::List:
      if (node.first == NIL) {
        if (node.aux != NIL) put_line(out, in_item ? 0 : indent, f_.lines_[node.aux].sv());
        break;
      }
      for (std::uint32_t it = node.first; it != NIL; it = f_.nodes_[it].next) {
        const FmtNode& item = f_.nodes_[it];
        if (!(first_above && it == node.first)) emit_item_leads(it, indent + 2, out);
        const bool lift = item.children && item.first != NIL && has_lead(item.first);
        put_line(out, indent + 2, f_.lines_[item.line].sv());
        for (std::uint32_t c = item.first; c != NIL; c = f_.nodes_[c].next) {
          emit_node(c, indent + 4, out, true, lift && c == item.first);
        }
        emit_placed(tails_, it, indent + 4, out);
      }
      break;
    case Kind::Block:
      f_.emit_block(node, indent + 2, out);
      break;
    default:
      break;
  }
  emit_placed(tails_, n, indent + 2, out);
}

// The comments above an item and those of its first child: nothing may stand
// between an item and its first child line.
void CommentKeeper::emit_item_leads(std::uint32_t item, std::size_t indent, std::string& out) const {
  emit_placed(leads_, item, indent, out);
  const FmtNode& node = f_.nodes_[item];
  if (node.children && node.first != NIL) emit_placed(leads_, node.first, indent, out);
}

// A segment kept in its original order, every line of it: each keeps its
// indentation relative to the first line (less indented ones go to the
// first column), "|+" block lines what the reader keeps of them.
void CommentKeeper::emit_frozen(std::uint32_t n, std::string& out) const {
  const FmtNode& node = f_.nodes_[n];
  const std::vector<Line>& lines = f_.lines_;
  const std::int32_t shift = lines[node.line].indent;
  auto col = [shift](std::int32_t indent) -> std::size_t {
    return indent > shift ? static_cast<std::size_t>(indent - shift) : 0;
  };
  bool keep_block = false;
  std::int32_t base = -1;
  for (std::uint32_t i = node.line; i <= node.last; ++i) {
    const Line& ln = lines[i];
    if (ln.role == Role::KeyBlock || ln.role == Role::KeyBlockKeep) {
      keep_block = ln.role == Role::KeyBlockKeep;
      base = -1;
    }
    if (ln.role == Role::BlockLine && keep_block) {
      if (base < 0) base = ln.indent;
      put_line(out, col(base), f_.kept_piece(ln, base));
    } else {
      put_line(out, col(ln.indent), ln.sv());
    }
  }
  auto it = std::lower_bound(tails_.begin(), tails_.end(), n,
                             [](const Placed& p, std::uint32_t v) { return p.node < v; });
  // All at the column of the first: a second formatting reads them as one run.
  const std::size_t tail_col =
      it != tails_.end() && it->node == n ? col(lines[runs_[it->run].first].indent) : 0;
  for (; it != tails_.end() && it->node == n; ++it) emit_run(it->run, tail_col, out);
}

void CommentKeeper::emit_unit(std::uint32_t unit, std::string& out) {
  switch (unit_mode_[unit]) {
    case 1:
      emit_node(unit, 0, out, false, true);
      return;
    case 2: {
      // Comments of an entry they would change the reading of: above it.
      auto it = std::lower_bound(inner_.begin(), inner_.end(), unit,
                                 [](const Placed& p, std::uint32_t v) { return p.unit < v; });
      for (; it != inner_.end() && it->unit == unit; ++it) emit_run(it->run, 0, out);
      break;
    }
    default:
      if (frozen_comments_[unit]) {
        emit_frozen(unit, out);
        return;
      }
      break;
  }
  f_.fmt_emit(unit, 0, out, 0, false);
}

std::string CommentKeeper::assemble(bool separators, std::size_t& lines) {
  std::string out;
  out.reserve(f_.text_.size() + f_.text_.size() / 4 + 16);
  const std::vector<std::string_view>& header = f_.header_;
  for (std::size_t l = 0; l < header_top_; ++l) put_line(out, 0, f_.lines_[l].sv());
  std::size_t written = header_top_;
  for (std::size_t k = header_directives_; k < header.size(); ++k) {
    const std::size_t m = k - header_directives_;
    if (m < moved_.size()) emit_placed(leads_, moved_[m], 0, out);
    put_line(out, 0, header[k]);
    if (m < moved_.size()) emit_placed(tails_, moved_[m], 0, out);
    ++written;
  }
  // An empty line between the top and the first entry (none before a
  // "###" left open at the end: a second formatting reads it into the top).
  if (written && !f_.units_.empty()) out.push_back('\n');
  for (std::uint32_t unit : f_.units_) {
    emit_placed(leads_, unit, 0, out);
    const std::size_t before = out.size();
    emit_unit(unit, out);
    // A top-level entry of more than one line gets an empty line after it.
    const void* nl = std::memchr(out.data() + before, '\n', out.size() - before);
    if (separators && nl && static_cast<const char*>(nl) + 1 != out.data() + out.size()) out.push_back('\n');
  }
  for (std::uint32_t r : end_) emit_run(r, 0, out);
  out.resize(trim_back(out).size());
  out.push_back('\n');
  // As the canonical formatter: a key starting with a byte-order mark keeps it.
  if (out.starts_with("\xEF\xBB\xBF")) out.insert(out.begin(), '\n');
  lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  return out;
}

std::optional<std::string> CommentKeeper::run(bool anyway) {
  body_ = f_.read_header();
  header_directives_ = f_.header_.size();
  f_.fmt_parse(body_);
  f_.fmt_sort_top();
  for (std::uint32_t u : f_.units_) {
    if (f_.nodes_[u].kind != Kind::Barrier) break;
    moved_.push_back(u);
  }
  f_.move_leading_switches();

  node_of_line_.assign(f_.lines_.size(), NIL);
  parent_.assign(f_.nodes_.size(), NIL);
  unit_mode_.assign(f_.nodes_.size(), 0);
  frozen_comments_.assign(f_.nodes_.size(), 0);
  for (std::uint32_t u : f_.units_) index_node(u, NIL);
  for (std::uint32_t u : moved_) index_node(u, NIL);
  place_runs();
  decide_units();
  // The reader reads at most MAX_INPUT_BYTES and MAX_INPUT_LINES.
  for (bool separators : {true, false}) {
    std::size_t lines = 0;
    std::string out = assemble(separators, lines);
    if ((out.size() <= MAX_INPUT_BYTES && lines <= MAX_INPUT_LINES) || (anyway && !separators)) return out;
  }
  return std::nullopt;
}

}  // namespace kivo::text

namespace kivo {

std::string format_document_keeping_comments(std::string_view text) {
  if (auto out = text::CommentKeeper(text, false).run(false)) return std::move(*out);
  // Too long once re-indented: every segment in its original order, which
  // is not longer than the input.
  return *text::CommentKeeper(text, true).run(true);
}

}  // namespace kivo
