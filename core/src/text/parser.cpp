#include "kivo/text/parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kivo/text/cast.hpp"
#include "kivo/text/constraint_syntax.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/support/interrupt.hpp"
#include "kivo/support/space.hpp"
#include "line_scan.hpp"
#include "parse_findings.hpp"

namespace kivo {

namespace {

// Upper bound on the bytes of distinct metadata path text one parse builds.
// Paths repeat their ancestors' keys, so a document of long nested keys could
// otherwise make the metadata quadratic in the input; past the bound, keys
// under new paths get no metadata.
constexpr std::size_t MAX_META_PATH_BYTES = 64 * 1024 * 1024;
// Lines between two polls of an installed Interrupt: about a millisecond of
// parsing at the slowest lines (long markers and constraints), a power of two
// so the test is a mask.
constexpr std::size_t kPollLines = 4096;

inline bool starts_with(std::string_view s, std::string_view p) noexcept {
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}

// A key line split into views of the input text; nothing is owned, so the hot
// path does no allocation beyond the vectors reused from line to line.
struct KeyLine {
  std::string_view key;
  std::string_view hint;
  std::string_view constraints;
  std::string_view value;
  bool has_hint = false;
  bool has_constraints = false;
  std::vector<std::string_view> markers;
  std::vector<std::string_view> args;
};

// is_reserved_js_key in line: the three keys have 9 or 11 bytes, so nearly
// every key is ruled out by its length before a call.
inline bool reserved_key(std::string_view key) noexcept {
  return (key.size() == 9 || key.size() == 11) && is_reserved_js_key(key);
}

using text::cut_comment;
using text::find_newline;

// Splits a trimmed line; `limit` is the end of the bytes that may be read
// (see line_scan.hpp), the line's own end when null.
bool split_key_line(std::string_view line, KeyLine& out, const char* limit = nullptr) {
  if (limit == nullptr) limit = line.data() + line.size();
  if (line.empty() || opens_no_key_line(line[0])) return false;
  out.has_hint = false;
  out.has_constraints = false;
  out.hint = {};
  out.constraints = {};
  out.markers.clear();
  out.args.clear();

  const std::size_t n = line.size();
  std::size_t i = text::key_end(line, limit);
  out.key = line.substr(0, i);

  if (i < n && line[i] == '(') {
    std::size_t close = line.find(')', i + 1);
    if (close != std::string_view::npos) {
      out.hint = line.substr(i + 1, close - i - 1);
      out.has_hint = true;
      i = close + 1;
    } else {
      i += 1;
    }
  }

  if (i < n && line[i] == '[') {
    std::size_t depth = 0, match = std::string_view::npos;
    for (std::size_t j = i; j < n; ++j) {
      char c = line[j];
      if (c == '[') {
        ++depth;
      } else if (c == ']' && --depth == 0) {
        match = j;
        break;
      }
    }
    if (match == std::string_view::npos) match = line.find(']', i + 1);
    out.has_constraints = true;
    if (match != std::string_view::npos) {
      out.constraints = line.substr(i + 1, match - i - 1);
      i = match + 1;
    } else {
      out.constraints = line.substr(i + 1);
      i = n;
    }
  }

  if (i < n && line[i] == ':') {
    std::size_t start = i + 1, end = start;
    while (end < n && line[end] != ' ' && line[end] != '\t') ++end;
    std::string_view spec = line.substr(start, end - start);
    std::size_t p = 0;
    while (out.markers.size() < MAX_MARKERS) {
      std::size_t colon = spec.find(':', p);
      if (colon == std::string_view::npos) {
        out.markers.push_back(spec.substr(p));
        break;
      }
      out.markers.push_back(spec.substr(p, colon - p));
      p = colon + 1;
    }
    i = end;
  }

  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  out.value = cut_comment(line.substr(i), limit);

  if (!out.markers.empty()) {
    bool random = false, inherit = false;
    for (std::string_view m : out.markers) {
      if (m == "random") random = true;
      if (m == "inherit") inherit = true;
    }
    if (random && !out.value.empty()) {
      // Numeric words are weights; a value of plain words stays the value.
      std::string_view rest = out.value;
      while (true) {
        rest = trim_front(rest);
        if (rest.empty()) break;
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
        std::size_t w = 0;
        while (w < rest.size() && space_len_front(p + w, rest.size() - w) == 0) ++w;
        std::string_view word = rest.substr(0, w);
        if (parse_decimal(word)) out.args.push_back(word);
        rest.remove_prefix(w);
      }
      if (!out.args.empty()) out.value = {};
    }
    if (inherit && !out.value.empty()) {
      out.args.clear();
      out.args.push_back(trim(out.value));
      out.value = {};
    }
  }
  return true;
}

// The value as written: the random and inherit markers move it into the
// arguments and leave the value empty.
std::string_view written_value(std::string_view line, const KeyLine& kl) noexcept {
  if (kl.args.empty()) return kl.value;
  const std::string_view last = kl.markers.back();
  std::size_t i = static_cast<std::size_t>(last.data() + last.size() - line.data());
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return cut_comment(line.substr(i));
}

text::KeyParts parts_of(std::string_view line, const KeyLine& kl) noexcept {
  text::KeyParts parts;
  parts.line = line;
  parts.key = kl.key;
  parts.hint = kl.hint;
  parts.constraints = kl.constraints;
  parts.markers = kl.markers;
  parts.value = written_value(line, kl);
  parts.has_hint = kl.has_hint;
  parts.has_constraints = kl.has_constraints;
  parts.keeps_value = !kl.value.empty();
  return parts;
}

bool has_list_marker(const KeyLine& kl) noexcept {
  for (std::string_view m : kl.markers) {
    if (m == "join" || m == "random" || m == "unique" || m == "geo") return true;
  }
  return false;
}

using MetaInner = std::unordered_map<std::string, Meta>;
using Handle = TreeSink::Handle;

class Parser {
 public:
  Parser(std::string_view text, const ParseSettings& settings, TreeSink& sink)
      : directives_(settings.directives),
        random_hints_(settings.random_hints),
        record_meta_(settings.record_meta),
        sink_(sink),
        active_(settings.assume_active) {
    text_ = clip_input(text, result_.truncated);
    text_end_ = text_.data() + text_.size();
    if (settings.report != nullptr) {
      rec_ = std::make_unique<text::ParseRecorder>(*settings.report, text_, text.size(), result_.truncated,
                                                   directives_);
    }
    stack_.reserve(MAX_STACK_ENTRIES);
    lists_.reserve(16);
    stack_.push_back(Entry{EntryKind::Root, -1, {}, 0, sink_.root(), 0});
  }

  ParseResult run() {
    Cursor cur;
    std::string_view raw;
    bool cut = false;
    Interrupt* const stop = current_interrupt();
    while (next_line(cur, raw, &cut)) {
      if (cut) result_.truncated = true;
      process(raw, cur);
      if (stop != nullptr && cur.count % kPollLines == 0 && stop->poll()) break;
    }
    if (block_open_) close_block();
    if (rec_) rec_->finish(active_, static_cast<std::uint32_t>(cur.count), cut);
    result_.mode = active_ ? Mode::Active : Mode::Static;
    return std::move(result_);
  }

 private:
  enum class EntryKind : std::uint8_t { Root, Key, Item };

  struct Entry {
    EntryKind kind;
    std::int32_t indent;
    std::string_view key;
    std::size_t index;
    // The container this entry leads to, resolved when it is pushed; null
    // when the walk from the root cannot reach it. The sink keeps it valid:
    // no entry below the top of the stack is ever replaced.
    Handle obj;
    // Metadata path node of this entry, resolved on first use. A list item
    // names its list's key, so keys inside items record their metadata under
    // the list's path, where the resolver looks for list elements.
    std::uint32_t node;
  };

  // Metadata paths form a trie of (parent path, key) nodes, so re-entering
  // the same object path finds its map again without rebuilding the text.
  struct NodeKey {
    std::uint32_t parent;
    std::string_view key;
    friend bool operator==(const NodeKey&, const NodeKey&) = default;
  };
  struct NodeKeyHash {
    std::size_t operator()(const NodeKey& k) const noexcept {
      return static_cast<std::size_t>(hash_key(k.key) ^ (k.parent * 0x9E3779B97F4A7C15ULL));
    }
  };
  static constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

  // An open list: its key, the indentation of its key line and the stack
  // depth of the container holding it.
  struct OpenList {
    std::string_view key;
    std::int32_t key_indent;
    std::size_t depth;
  };

  struct Cursor {
    std::size_t pos = 0;
    std::size_t count = 0;
  };

  // Next line of the (clipped) text; at most MAX_INPUT_LINES lines are read,
  // and a newline that ends the last allowed line cuts the rest away.
  bool next_line(Cursor& c, std::string_view& line, bool* cut) const noexcept {
    if (c.pos > text_.size() || c.count >= MAX_INPUT_LINES) return false;
    const char* start = text_.data() + c.pos;
    const std::size_t remain = text_.size() - c.pos;
    const void* nl;
    if (c.pos == scanned_start_) {
      nl = scanned_nl_;  // the look-ahead already searched this line
    } else {
      nl = find_newline(start, remain);
      scanned_start_ = c.pos;
      scanned_nl_ = nl;
    }
    ++c.count;
    if (nl) {
      const char* e = static_cast<const char*>(nl);
      line = std::string_view(start, static_cast<std::size_t>(e - start));
      if (c.count == MAX_INPUT_LINES) {
        if (cut) *cut = true;
        c.pos = text_.size() + 1;
      } else {
        c.pos = static_cast<std::size_t>(e - text_.data()) + 1;
      }
    } else {
      line = std::string_view(start, remain);
      c.pos = text_.size() + 1;
    }
    return true;
  }

  // The next line that is not empty after trimming; returns its indentation
  // and trimmed text.
  bool peek_nonempty(Cursor c, std::size_t& indent, std::string_view& trimmed) const noexcept {
    std::string_view raw;
    while (next_line(c, raw, nullptr)) {
      std::size_t lead = leading_space(raw);
      if (lead < raw.size()) {
        indent = lead;
        trimmed = trim_back(raw.substr(lead));
        return true;
      }
    }
    return false;
  }

  void process(std::string_view raw, const Cursor& cur) {
    const std::size_t lead = leading_space(raw);
    if (lead == raw.size()) return;
    const std::string_view t = trim_back(raw.substr(lead));
    const auto indent = static_cast<std::int32_t>(lead);

    if (block_open_) {
      if (indent > block_key_indent_) {
        append_block(raw, t, lead);
        return;
      }
      close_block();
    }

    if (t.size() == 3 && t == "###") {
      block_comment_ = !block_comment_;
      return;
    }
    if (block_comment_) return;

    const char c0 = t[0];
    if (!directives_) {
      if (c0 == '#' || c0 == '!') {
        if (c0 == '!' && rec_) [[unlikely]]
          report_line(text::LineEvent::DirectiveSkipped, t.data());
        return;
      }
    } else if (c0 == '!' || (c0 == '#' && starts_with(t, "#!mode:"))) {
      if (directive(t)) return;
    }
    if (c0 == '#' || (c0 == '/' && t.size() >= 2 && t[1] == '/')) return;

    if (c0 == '-' && t.size() >= 2 && t[1] == ' ') {
      // The item belongs to the innermost open list whose key line is less
      // indented; lists opened inside its predecessor's items end here.
      std::size_t n = lists_.size();
      while (n > 0 && lists_[n - 1].key_indent >= indent) --n;
      if (n > 0) {
        lists_.resize(n);
        list_item(t, indent, cur);
      } else if (rec_) [[unlikely]] {
        report_line(text::LineEvent::StrayItem, t.data());
      }
      return;
    }

    if (!lists_.empty() && lists_.back().key_indent >= indent) {
      while (!lists_.empty() && lists_.back().key_indent >= indent) lists_.pop_back();
      pop_items(indent);
    }
    key_line(t, indent, cur);
  }

  // Returns true when the line was a directive (including ignored ones).
  bool directive(std::string_view t) {
    if (!is_directive_line(t)) return false;
    if (t == "!llm") {
      result_.llm = true;
    } else if (t == "!lock") {
      result_.locked = true;
    } else if (t == "!tool") {
      result_.tool = true;
    } else if (t == "!schema") {
      result_.schema = true;
    } else if (t == "!active") {
      active_ = true;
    } else if (t[0] == '#') {  // "#!mode:" checked by the caller
      std::size_t first = t.find(':');
      std::size_t second = t.find(':', first + 1);
      std::string_view name =
          t.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
      active_ = trim(name) == "active";
      if (rec_) [[unlikely]]
        rec_->directive_event(text::DirectiveEvent::Mode, name);
    } else if (starts_with(t, "!use ")) {
      use_directive(trim(t.substr(5)));
    } else if (starts_with(t, "!include ") && t.size() >= 10) {
      include_directive(t.substr(9));
    } else {
      return false;
    }
    return true;
  }

  void use_directive(std::string_view rest) {
    if (rest.empty() || rest[0] != '@') {
      if (rec_) [[unlikely]]
        rec_->directive_event(text::DirectiveEvent::UseIgnored, rest);
      return;
    }
    std::string_view package, alias;
    std::size_t as = rest.find(" as ");
    if (as != std::string_view::npos) {
      package = trim(rest.substr(0, as));
      alias = trim(rest.substr(as + 4));
    } else {
      package = rest;
      std::size_t slash = rest.rfind('/');
      alias = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    }
    if (package.empty()) return;
    result_.uses.push_back(UseDirective{std::string(package), std::string(alias)});
  }

  void include_directive(std::string_view rest) {
    if (result_.includes.size() >= MAX_INCLUDES) {
      if (rec_) [[unlikely]]
        rec_->directive_event(text::DirectiveEvent::IncludeLimit, rest);
      return;
    }
    std::string_view words[2];
    int count = 0;
    while (count < 2) {
      rest = trim_front(rest);
      if (rest.empty()) break;
      const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
      std::size_t w = 0;
      while (w < rest.size() && space_len_front(p + w, rest.size() - w) == 0) ++w;
      words[count++] = rest.substr(0, w);
      rest.remove_prefix(w);
    }
    std::string_view path = words[0];
    std::string_view alias;
    if (count >= 2) {
      alias = words[1];
    } else {
      std::size_t sep = path.find_last_of("/\\");
      alias = sep == std::string_view::npos ? path : path.substr(sep + 1);
      if (alias.size() > 4 && (alias.ends_with(".kivo") || alias.ends_with(".KIVO"))) {
        alias.remove_suffix(5);
      }
    }
    result_.includes.push_back(IncludeDirective{std::string(path), std::string(alias)});
    if (rec_) [[unlikely]]
      rec_->directive_event(text::DirectiveEvent::Include, rest);
  }

  // ------------------------------------------------------------ stack

  void push(EntryKind kind, std::int32_t indent, std::string_view key, std::size_t index, Handle obj) {
    stack_.push_back(Entry{kind, indent, key, index, obj, kNoNode});
  }

  void pop() {
    const Entry& e = stack_.back();
    if (e.obj) shape_[stack_.size() - 1] = static_cast<std::uint32_t>(sink_.object_size(e.obj));
    stack_.pop_back();
  }

  void pop_items(std::int32_t indent) {
    while (stack_.back().kind == EntryKind::Item && stack_.back().indent >= indent) pop();
  }

  // Room for as many keys as the previous object closed at the same depth:
  // siblings in large documents tend to share their shape. Each recorded size
  // is used once before it is replaced, so the spare room never exceeds the
  // entries of the tree itself.
  std::size_t size_hint(std::size_t pos) noexcept {
    std::uint32_t hint = std::min<std::uint32_t>(shape_[pos], 64);
    shape_[pos] = 0;
    return hint;
  }

  // ------------------------------------------------------------ metadata

  std::uint32_t resolve_node(std::size_t pos) {
    Entry& e = stack_[pos];
    if (e.node != kNoNode) return e.node;
    std::uint32_t parent = resolve_node(pos - 1);  // at most 127 deep
    auto [it, fresh] =
        path_children_.try_emplace(NodeKey{parent, e.key}, static_cast<std::uint32_t>(path_meta_.size()));
    if (fresh) path_meta_.push_back(nullptr);
    e.node = it->second;
    return e.node;
  }

  MetaInner* meta_map() {
    const std::size_t owner = stack_.size() - 1;
    const std::uint32_t node = resolve_node(owner);
    if (path_meta_[node]) return path_meta_[node];
    std::size_t len = 0;
    for (std::size_t i = 1; i <= owner; ++i) {
      len += stack_[i].key.size() + 1;
    }
    if (meta_path_bytes_ + len > MAX_META_PATH_BYTES) return nullptr;
    meta_path_bytes_ += len;
    std::string path;
    path.reserve(len);
    for (std::size_t i = 1; i <= owner; ++i) {
      if (!path.empty()) path.push_back('.');
      path.append(stack_[i].key);
    }
    path_meta_[node] = &result_.metadata[std::move(path)];
    return path_meta_[node];
  }

  void record_meta(const KeyLine& kl) {
    MetaInner* inner = meta_map();
    if (!inner) return;
    Meta m;
    m.markers.reserve(kl.markers.size());
    for (std::string_view s : kl.markers) m.markers.emplace_back(s);
    m.args.reserve(kl.args.size());
    for (std::string_view s : kl.args) m.args.emplace_back(s);
    if (kl.has_hint) m.type_hint = std::string(kl.hint);
    if (kl.has_constraints) m.constraints = parse_constraints(kl.constraints);
    (*inner)[std::string(kl.key)] = std::move(m);
  }

  // ------------------------------------------------------------ key lines

  // Lists nest inside list items, so several can be open at once; keeping
  // only the newest would drop every later item of the lists around it.
  // Each open list has a key line more indented than the one below it, and
  // the count is held to the stack's bound: past it the newest list takes the
  // innermost place.
  void open_list(std::string_view key, std::int32_t indent) {
    if (lists_.size() >= MAX_STACK_ENTRIES) lists_.pop_back();
    lists_.push_back(OpenList{key, indent, stack_.size() - 1});
  }

  void key_line(std::string_view t, std::int32_t indent, const Cursor& cur) {
    KeyLine& kl = kl_;
    if (!split_key_line(t, kl, text_end_)) {
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::NotAKeyLine, t.data());
      return;
    }
    if (reserved_key(kl.key)) {
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::ReservedKey, t.data());
      return;
    }
    while (stack_.size() > 1 && stack_.back().indent >= indent) pop();

    if (active_ && record_meta_ && (!kl.markers.empty() || kl.has_hint || kl.has_constraints)) {
      record_meta(kl);
    }

    const Handle target = stack_.back().obj;
    if (rec_) [[unlikely]]
      report_key_line(target != nullptr);
    const std::string_view v = kl.value;
    if (v.size() <= 2 && v.size() >= 1 && v[0] == '|' && (v.size() == 1 || v[1] == '+')) {
      if (target) sink_.put_scalar(target, kl.key, ScalarView::string({}));
      block_open_ = true;
      block_full_ = false;
      block_preserve_ = v.size() == 2;
      block_key_ = kl.key;
      block_depth_ = stack_.size() - 1;
      block_key_indent_ = indent;
      block_base_ = -1;
      block_lines_ = 0;
      block_text_.clear();
      return;
    }
    if (v.empty() && has_list_marker(kl)) {
      if (target) sink_.put_array(target, kl.key);
      open_list(kl.key, indent);
      return;
    }
    if (!v.empty()) {
      // With markers that will run, an "int", "float" or "bool" hint types
      // what they make (the engine applies it), not the text they read:
      // "port(int):env PORT" read the name PORT as 0. "string" keeps the
      // text as written, which is what markers read anyway.
      const bool typed_later =
          active_ && !kl.markers.empty() && (kl.hint == "int" || kl.hint == "float" || kl.hint == "bool");
      if (target) {
        sink_.put_scalar(
            target, kl.key,
            kl.has_hint && !typed_later ? cast_typed_scalar(v, kl.hint, random_hints_) : cast_scalar(v));
      }
      return;
    }
    std::size_t next_indent = 0;
    std::string_view next;
    if (peek_nonempty(cur, next_indent, next) && starts_with(next, "- ")) {
      if (target) sink_.put_array(target, kl.key);
      open_list(kl.key, indent);
      return;
    }
    if (stack_.size() < MAX_STACK_ENTRIES) {
      const std::size_t hint = size_hint(stack_.size());
      push(EntryKind::Key, indent, kl.key, 0, target ? sink_.put_object(target, kl.key, hint) : nullptr);
    } else {
      if (target) sink_.put_object(target, kl.key, 0);
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::NestingLimit, kl.key.data());
    }
  }

  // ------------------------------------------------------------ report
  //
  // Out of line, so that the parse without a report pays one test of rec_
  // where one of these is called and nothing else. Lines are given by a
  // byte of them: the recorder finds the line, so the hot code passes only
  // what it holds anyway.

  // Stack entries 1 to `top`, for the recorder.
  void fill_levels(std::vector<text::OpenLevel>& out, std::size_t top) const {
    for (std::size_t i = 1; i <= top; ++i) {
      const Entry& e = stack_[i];
      out.push_back(text::OpenLevel{e.key, e.index, e.indent, e.kind == EntryKind::Item});
    }
  }

  // The key line in kl_, after the stack was popped for it.
  [[gnu::noinline]] void report_key_line(bool reachable) {
    const text::LineRef line = rec_->line_of(kl_.key.data());
    fill_levels(rec_->levels(), stack_.size() - 1);
    rec_->key_line(line.at, line.indent, parts_of(line.trimmed, kl_), reachable, active_);
  }

  // The key of an item with children (in kl_, split from `item`), which goes
  // into the item that is pushed after it.
  [[gnu::noinline]] void report_item_key(std::string_view item, std::size_t index) {
    const text::LineRef line = rec_->line_of(item.data());
    auto& levels = rec_->levels();
    fill_levels(levels, stack_.size() - 1);
    levels.push_back(text::OpenLevel{lists_.back().key, index, line.indent, true});
    rec_->item_key(line.at, parts_of(item, kl_), active_);
  }

  [[gnu::cold, gnu::noinline]] void report_line(text::LineEvent event, const char* where) {
    using text::LineEvent;
    std::string_view key = kl_.key;
    switch (event) {
      case LineEvent::StrayItem:
      case LineEvent::UnreachableItem:
      case LineEvent::ListLimit:
        key = lists_.empty() ? std::string_view() : lists_.back().key;
        break;
      case LineEvent::ReservedKey: {
        // Dropped before the stack is popped for its line: the path is that
        // of the entries that would stay open.
        const std::int32_t indent = rec_->line_of(where).indent;
        std::size_t top = stack_.size() - 1;
        while (top > 0 && stack_[top].indent >= indent) --top;
        fill_levels(rec_->levels(), top);
        break;
      }
      case LineEvent::ReservedItemKey: {
        auto& levels = rec_->levels();
        fill_levels(levels, stack_.size() - 1);
        levels.push_back(text::OpenLevel{lists_.back().key, 0, rec_->line_of(where).indent, true});
        break;
      }
      default:
        break;
    }
    rec_->line_event(event, where, key);
  }

  // ------------------------------------------------------------ list items

  // Out of line: items are fewer than key lines, and inlined here it pushed
  // the helpers of the loop out of line (3 % more instructions per parse).
  [[gnu::noinline]] void list_item(std::string_view t, std::int32_t indent, const Cursor& cur) {
    OpenList& list = lists_.back();
    // Everything the previous item opened goes, also objects under its keys:
    // a stale entry left on top would send the new item's lines into the old
    // item, where they are lost.
    while (stack_.size() - 1 > list.depth && stack_.back().indent >= indent) pop();
    std::string_view item = cut_comment(trim(t.substr(2)), text_end_);

    bool children = false;
    std::size_t next_indent = 0;
    std::string_view next;
    if (peek_nonempty(cur, next_indent, next)) {
      children = next_indent > static_cast<std::size_t>(indent) && !starts_with(next, "#") &&
                 !starts_with(next, "//") && !starts_with(next, "- ");
    }

    if (list.depth >= stack_.size()) {
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::UnreachableItem, item.data());
      return;
    }
    const Handle container = stack_[list.depth].obj;
    if (!container) {
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::UnreachableItem, item.data());
      return;
    }
    const Handle arr = sink_.list_array(container, list.key);
    if (!arr) {
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::UnreachableItem, item.data());
      return;
    }
    const std::size_t index = sink_.array_size(arr);
    if (index >= MAX_LIST_ELEMENTS) {
      if (rec_) [[unlikely]]
        report_line(text::LineEvent::ListLimit, item.data());
      return;
    }

    if (!children) {
      sink_.append_scalar(arr, cast_scalar(item));
      return;
    }

    const bool room = stack_.size() < MAX_STACK_ENTRIES;
    const Handle obj = sink_.append_object(arr, room ? size_hint(stack_.size()) : 0);
    if (obj) {
      KeyLine& kl = kl_;
      if (!split_key_line(item, kl, text_end_)) {
        sink_.put_scalar(obj, "_value", cast_scalar(item));
      } else if (!reserved_key(kl.key)) {
        if (rec_) [[unlikely]]
          report_item_key(item, index);
        if (kl.has_hint) {
          sink_.put_scalar(obj, kl.key, cast_typed_scalar(kl.value, kl.hint, random_hints_));
        } else if (!kl.value.empty()) {
          sink_.put_scalar(obj, kl.key, cast_scalar(kl.value));
        } else {
          sink_.put_object(obj, kl.key, 0);
        }
      } else if (rec_) [[unlikely]] {
        report_line(text::LineEvent::ReservedItemKey, item.data());
      }
    }
    if (room) {
      // The new entry's parent is usually the list's own container; when
      // entries of an earlier item are still open above it, walk from there.
      const Handle from = stack_.back().obj;
      const Handle reached = stack_.size() - 1 == list.depth ? obj
                             : from                          ? sink_.item_object(from, list.key, index)
                                                             : nullptr;
      push(EntryKind::Item, indent, list.key, index, reached);
    } else if (rec_) [[unlikely]] {
      report_line(text::LineEvent::ItemNestingLimit, item.data());
    }
  }

  // ------------------------------------------------------------ blocks

  void append_block(std::string_view raw, std::string_view trimmed, std::size_t lead) {
    if (block_full_) return;
    std::string_view piece;
    if (!block_preserve_) {
      piece = trimmed;
    } else {
      if (block_base_ < 0) block_base_ = static_cast<std::int32_t>(lead);
      std::size_t limit = std::min(lead, static_cast<std::size_t>(block_base_));
      // Remove whole white-space characters only, so the text stays valid
      // UTF-8 when indentation mixes characters of different widths.
      const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
      std::size_t k = 0;
      while (k < limit) {
        std::size_t l = space_len_front(p + k, raw.size() - k);
        if (l == 0 || k + l > limit) break;
        k += l;
      }
      piece = trim_back(raw.substr(k));
    }
    const std::size_t sep = block_lines_ > 0 ? 1 : 0;
    ++block_lines_;
    if (block_text_.size() + sep + piece.size() <= MAX_BLOCK_BYTES) {
      if (sep) block_text_.push_back('\n');
      block_text_.append(piece);
      return;
    }
    block_full_ = true;
    result_.truncated = true;
    if (rec_) [[unlikely]]
      rec_->directive_event(text::DirectiveEvent::BlockLimit, raw);
    const std::size_t room = MAX_BLOCK_BYTES - block_text_.size();
    if (room <= sep) return;
    std::size_t cut = char_boundary(piece, room - sep);
    if (cut == 0) return;
    if (sep) block_text_.push_back('\n');
    block_text_.append(piece.substr(0, cut));
  }

  void close_block() {
    block_open_ = false;
    const Handle target = block_depth_ < stack_.size() ? stack_[block_depth_].obj : nullptr;
    if (target) sink_.put_block(target, block_key_, std::move(block_text_));
    block_text_ = std::string();
  }

  // ------------------------------------------------------------ state

  std::string_view text_;
  const char* text_end_ = nullptr;  // the scans may read up to here
  // The last line whose end was searched, so the main loop does not search
  // again for the line the look-ahead just found.
  mutable std::size_t scanned_start_ = static_cast<std::size_t>(-1);
  mutable const void* scanned_nl_ = nullptr;
  bool directives_;
  bool random_hints_;
  bool record_meta_;
  TreeSink& sink_;
  ParseResult result_;
  std::vector<Entry> stack_;
  std::uint32_t shape_[MAX_STACK_ENTRIES] = {};  // by stack position
  KeyLine kl_;
  bool active_ = false;
  bool block_comment_ = false;
  std::size_t meta_path_bytes_ = 0;
  std::unordered_map<NodeKey, std::uint32_t, NodeKeyHash> path_children_;
  std::vector<MetaInner*> path_meta_{nullptr};  // node 0 is the top level

  std::vector<OpenList> lists_;  // innermost last

  bool block_open_ = false;
  bool block_full_ = false;
  bool block_preserve_ = false;
  std::string_view block_key_;
  std::size_t block_depth_ = 0;
  std::int32_t block_key_indent_ = 0;
  std::int32_t block_base_ = -1;
  std::size_t block_lines_ = 0;
  std::string block_text_;

  // Findings and key positions go here; null (the common case) records none.
  std::unique_ptr<text::ParseRecorder> rec_;
};

}  // namespace

bool may_be_active(std::string_view text) noexcept {
  return text.find("!active") != std::string_view::npos || text.find("#!mode:") != std::string_view::npos;
}

std::string input_bytes_message(std::size_t bytes) {
  return "document is " + std::to_string(bytes) + " bytes, more than the " + std::to_string(MAX_INPUT_BYTES) +
         " bytes a document may have";
}

std::string input_lines_message(std::size_t lines) {
  return "document has " + std::to_string(lines) + " lines, more than the " +
         std::to_string(MAX_INPUT_LINES) + " lines a document may have";
}

std::string_view clip_input(std::string_view text, bool& truncated) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  if (text.size() > MAX_INPUT_BYTES) {
    text = text.substr(0, char_boundary(text, MAX_INPUT_BYTES));
    truncated = true;
  }
  return text;
}

bool is_reserved_js_key(std::string_view key) noexcept {
  return key == "__proto__" || key == "prototype" || key == "constructor";
}

bool is_directive_line(std::string_view t) noexcept {
  return t == "!llm" || t == "!lock" || t == "!tool" || t == "!schema" || t == "!active" ||
         starts_with(t, "#!mode:") || starts_with(t, "!use ") ||
         (starts_with(t, "!include ") && t.size() >= 10);
}

std::optional<ParsedLine> parse_line(std::string_view line) {
  KeyLine kl;
  if (!split_key_line(line, kl)) return std::nullopt;
  ParsedLine out;
  out.key = std::string(kl.key);
  if (kl.has_hint) out.type_hint = std::string(kl.hint);
  if (kl.has_constraints) out.constraints = parse_constraints(kl.constraints);
  out.markers.assign(kl.markers.begin(), kl.markers.end());
  out.args.assign(kl.args.begin(), kl.args.end());
  out.value = std::string(kl.value);
  return out;
}

bool split_key_line_view(std::string_view line, KeyLineView& out) {
  KeyLine kl;
  if (!split_key_line(line, kl)) return false;
  out.key = kl.key;
  out.value = kl.value;
  out.has_hint = kl.has_hint;
  out.has_constraints = kl.has_constraints;
  out.markers.assign(kl.markers.begin(), kl.markers.end());
  return true;
}

ParseResult parse_into(std::string_view text, const ParseSettings& settings, TreeSink& sink) {
  return Parser(text, settings, sink).run();
}

ParseResult parse_into(std::string_view text, bool directives, bool random_hints, TreeSink& sink) {
  return parse_into(text, ParseSettings{directives, random_hints, false, nullptr}, sink);
}

}  // namespace kivo
