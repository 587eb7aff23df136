/*
 * Turns the line parser's callbacks into a report of findings with line, column span, severity,
 * code, message and key path, and optionally records the spans of each key line's parts under its
 * path. The parser passes its stack of open containers through `levels_in_`; `sync_levels` mirrors
 * it into `levels_`, which carries the state each container keeps between key lines: its dotted
 * path, the indentation and last key of its children, and the key on an item's own line. Line
 * numbers come from `locate`, which scans forward from a cached line start, and columns from
 * `span_of`, which counts UTF-8 characters from a cached point on the same line. Marker and
 * constraint warnings are held apart until `finish`, which must be called last: it knows the
 * document's final mode, appends the size-limit findings, sorts everything and adds a summary of
 * what the cap dropped.
 */
#include "parse_findings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "finding_text.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"
#include "kivo/text/constraint_syntax.hpp"

namespace kivo::text {

namespace {

// Path text the recorder builds in all (container paths, key paths, the
// paths of findings). Paths repeat their ancestors' keys, so a document of
// long nested keys could make them quadratic in the input; past the bound,
// keys get no entry in the table and findings no path. A 16 MiB document of
// short keys builds about 60 MiB.
constexpr std::size_t kMaxPathBytes = std::size_t{256} << 20;

// The only hints `check_parts` accepts; any other hint is an error, and `did_you_mean` picks its
// suggestion from this list.
constexpr std::array<std::string_view, 10> kTypeHints = {"int",         "float",       "bool",   "string",
                                                         "array",       "object",      "random", "random:int",
                                                         "random:bool", "random:float"};
// A key starting with '!' that equals one of these names is a known directive written with
// something after it on its line; any other gets a suggestion from this list.
constexpr std::array<std::string_view, 7> kDirectives = {"!active", "!include", "!use",   "!llm",
                                                         "!lock",   "!tool",    "!schema"};
constexpr std::array<std::string_view, 2> kModes = {"active", "static"};

// Groups the digits in threes for messages, e.g. 1048576 becomes "1,048,576".
std::string with_commas(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end: for
    // "1048576" (7 digits) that is before index 1 (6 remain) and index 4 (3 remain).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

const char* end_of(std::string_view s) noexcept { return s.data() + s.size(); }

}  // namespace

// Identifies a key within one container: the container is told apart by the address of its key in
// the text and its index, so equal key names in different containers never collide.
ParseRecorder::SlotKey::SlotKey(const char* level_key_at, std::size_t index, std::string_view key) noexcept
    : level_key_at(level_key_at),
      index(index),
      key(key),
      hash(static_cast<std::size_t>(hash_key(key) ^ (reinterpret_cast<std::uintptr_t>(level_key_at) * 31) ^
                                    (index * 0x9E3779B97F4A7C15ULL))) {}

ParseRecorder::ParseRecorder(ParseReport& report, std::string_view text, std::size_t input_bytes,
                             bool bytes_cut, bool directives)
    : report_(report),
      text_(text),
      input_bytes_(input_bytes),
      bytes_cut_(bytes_cut),
      directives_(directives),
      patterns_(std::make_unique<PatternCache>()) {
  // Entry 0 stands for the top level: it has an empty path and `has_path` set, so child paths
  // start without a leading dot.
  levels_.emplace_back();
  known_ = LineAt{1, text_.data()};
  // About one key line per 64 bytes of a typical document; the tables grow
  // past that by rehashing.
  report_.keys.reserve(report_.keys.size() + text_.size() / 64);
  // Sized like the key table above: one slot per key line, about one per 64 bytes.
  slots_.reserve(text_.size() / 64);
}

ParseRecorder::~ParseRecorder() = default;

// ------------------------------------------------------------ placing

LineAt ParseRecorder::locate(const char* p) {
  if (known_.start == nullptr || p < known_.start) known_ = LineAt{1, text_.data()};
  const char* q = known_.start;
  std::uint32_t line = known_.number;
  while (true) {
    // Searches only up to `p`, so each newline passed raises the line number once and `q` ends at
    // the start of the line holding `p`.
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(p - q));
    if (nl == nullptr) break;
    q = static_cast<const char*>(nl) + 1;
    ++line;
  }
  // Kept for the next call, which usually asks for the same or a later line.
  known_ = LineAt{line, q};
  return known_;
}

LineRef ParseRecorder::line_of(const char* p) {
  const LineAt at = locate(p);
  const std::size_t begin = static_cast<std::size_t>(at.start - text_.data());
  // The line runs to the next newline after `p`, or to the end of a text without a final newline.
  std::size_t end = text_.find('\n', static_cast<std::size_t>(p - text_.data()));
  if (end == std::string_view::npos) end = text_.size();
  const std::string_view raw = text_.substr(begin, end - begin);
  const std::size_t lead = leading_space(raw);
  return LineRef{at, trim_back(raw.substr(lead)), static_cast<std::int32_t>(lead)};
}

// Returns 1-based character columns: `begin` is the column of the part's first character and `end`
// the one after its last, so "host" at the start of a line spans 1 to 5. Either pointer being null
// gives an empty span.
Span ParseRecorder::span_of(LineAt at, std::string_view part) {
  if (part.data() == nullptr || at.start == nullptr) return {};
  // The cached column is reused only on the same line and when the part does not start before the
  // cached point; otherwise counting restarts at column 1.
  if (column_line_ != at.start || part.data() < column_at_) {
    column_line_ = at.start;
    column_at_ = at.start;
    column_ = 1;
  }
  // A character is a byte that is no UTF-8 continuation byte (10xxxxxx);
  // eight bytes are counted at a time.
  auto advance = [this](const char* to) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (to - column_at_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, column_at_, 8);
      // Shifting left by one moves each byte's bit 6 into its own bit 7 position, so this keeps
      // the bytes whose top bits are 10, the continuation bytes; the bit carried into the next
      // byte's bit 0 is masked away.
      const std::uint64_t continuation = w & kHigh & ~((w << 1) & kHigh);
      // Eight bytes holding one two-byte character such as "é" have one continuation byte and
      // advance the column by 7.
      column_ += continuation == 0 ? 8 : 8 - static_cast<std::uint32_t>(std::popcount(continuation));
      column_at_ += 8;
    }
    for (; column_at_ < to; ++column_at_) {
      if (!is_continuation(static_cast<unsigned char>(*column_at_))) ++column_;
    }
    return column_;
  };
  // The end is counted from where the begin left off, so the part's bytes are read once.
  const std::uint32_t begin = advance(part.data());
  const std::uint32_t end = advance(end_of(part));
  return Span{begin, end};
}

void ParseRecorder::add_at(std::uint32_t line, Span span, Severity severity, std::string_view code,
                           std::string message, std::string path, LinePart line_part,
                           std::uint32_t part_index) {
  // Past the cap a finding is only counted; remembering whether any was an error decides the
  // severity of the summary `finish` appends.
  if (report_.findings.size() >= MAX_REPORT_FINDINGS) {
    ++dropped_;
    dropped_error_ = dropped_error_ || severity == Severity::Error;
    return;
  }
  // A finding whose path would break the path budget is still reported, only without its path.
  if (path_bytes_ + path.size() > kMaxPathBytes) {
    path.clear();
  } else {
    path_bytes_ += path.size();
  }
  Finding f;
  f.line = line;
  f.column = span.column;
  f.end_column = span.end_column;
  f.severity = severity;
  f.code = std::string(code);
  f.message = std::move(message);
  f.path = std::move(path);
  f.part = line_part;
  f.part_index = part_index;
  report_.findings.push_back(std::move(f));
}

void ParseRecorder::add(LineAt at, std::string_view part, Severity severity, std::string_view code,
                        std::string message, std::string path, LinePart line_part, std::uint32_t part_index) {
  add_at(at.number, span_of(at, part), severity, code, std::move(message), std::move(path), line_part,
         part_index);
}

// ------------------------------------------------------------ containers

void ParseRecorder::sync_levels() {
  // Brings `levels_` in line with the parser's open containers. Entries that still match keep
  // their state (child indentation, last key, item key); from the first mismatch on, the entries
  // are rebuilt, so a container closed and another opened at the same depth starts afresh.
  const std::size_t depth = levels_in_.size();
  for (std::size_t i = 1; i <= depth; ++i) {
    const OpenLevel& in = levels_in_[i - 1];
    if (i < levels_.size()) {
      const Level& l = levels_[i];
      // A level is the same container only if its key is the same place in the text with the same
      // index, indentation and item flag; equal key text alone is not enough.
      if (l.key_at == in.key.data() && l.index == in.index && l.indent == in.indent && l.item == in.item) {
        continue;
      }
      // Drops this entry and all deeper ones; the loop then appends fresh entries for depth i and
      // below.
      levels_.resize(i);
    }
    Level l;
    l.key_at = in.key.data();
    l.index = in.index;
    l.indent = in.indent;
    l.item = in.item;
    l.key = in.key;
    const Level& parent = levels_[i - 1];
    // Once a level loses its path to the budget, every level below it has none, and their keys get
    // no paths.
    l.has_path = parent.has_path;
    if (l.has_path) {
      const std::size_t len = parent.path.size() + 1 + in.key.size();
      if (path_bytes_ + len > kMaxPathBytes) {
        l.has_path = false;
      } else {
        path_bytes_ += len;
        l.path.reserve(len);
        l.path = parent.path;
        // The top level's path is empty, so its children's paths are just their keys, e.g.
        // "server" and then "server.host".
        if (!l.path.empty()) l.path.push_back('.');
        l.path.append(in.key);
      }
    }
    levels_.push_back(std::move(l));
  }
  // Removes levels deeper than the parser's stack, which a closing of containers leaves behind.
  levels_.resize(depth + 1);
}

std::string ParseRecorder::key_path(const Level& level, std::string_view key) {
  // An empty result means no path: the key then gets no entry in the key table, and its findings
  // carry no path.
  if (!level.has_path) return {};
  const std::size_t len = level.path.size() + 1 + key.size();
  if (path_bytes_ + len > kMaxPathBytes) return {};
  path_bytes_ += len;
  std::string path;
  path.reserve(len);
  path = level.path;
  if (!path.empty()) path.push_back('.');
  path.append(key);
  return path;
}

std::string_view ParseRecorder::container_name(const Level& level, std::string& buffer) const {
  // The returned view points into `buffer` for nested levels, so the caller's buffer has to
  // outlive it.
  if (levels_.size() == 1 || &level == &levels_[0]) return "a top-level key";
  buffer = level.item ? "a key of an item of " + quote(level.key) : "a key of " + quote(level.key);
  return buffer;
}

// ------------------------------------------------------------ key lines

void ParseRecorder::key_line(LineAt at, std::int32_t indent, const KeyParts& parts, bool reachable,
                             bool active) {
  // Moves the `locate` cache to this line, so later lookups on it start here.
  known_ = at;
  sync_levels();
  Level& level = levels_.back();
  // A line the parser cannot place gets one error and none of the other checks; it has no path and
  // records no spans.
  if (!reachable) {
    add(at, parts.line, Severity::Error, "skipped-line",
        "line skipped: the object it belongs in cannot be reached, so its value is lost (check the "
        "indentation of the list items above it)",
        {});
    return;
  }
  std::string path = key_path(level, parts.key);
  // An item whose only key is written on its line needs a line under it to
  // read as an object; the writers restate that key line exactly, which
  // replaces nothing.
  const bool restated = level.item && !level.item_line.empty() && parts.line == level.item_line;
  // A restated item key would otherwise be reported as a duplicate of itself.
  if (!restated) note_duplicate(at, level, parts.key, path);
  check_key_name(at, parts, path);
  check_parts(at, parts, path, active);
  // In a container at the nesting limit the lines under a key stay beside
  // it; the limit's own finding says so once.
  if (levels_.size() < MAX_STACK_ENTRIES) check_indent(at, indent, parts, level, path);
  // A block's lines come next; its limit names this key.
  if (parts.value == "|" || parts.value == "|+") last_key_path_ = path;
  // Runs last because it consumes the path the checks above only borrow.
  record_spans(at, parts, std::move(path));
}

void ParseRecorder::item_key(LineAt at, const KeyParts& parts, bool active) {
  known_ = at;
  sync_levels();
  Level& level = levels_.back();
  // The byte offset of the item's key from the start of its line, compared by `check_indent` with
  // the indentation of the lines under the item.
  level.item_key_indent = static_cast<std::int32_t>(parts.key.data() - at.start);
  // An item key with neither a kept value nor a type hint is the case `check_indent` warns about
  // when keys are indented under it.
  level.item_key_empty = !parts.keeps_value && !parts.has_hint;
  level.item_key = parts.key;
  level.item_line = parts.line;
  std::string path = key_path(level, parts.key);
  note_duplicate(at, level, parts.key, path);
  check_key_name(at, parts, path);
  check_parts(at, parts, path, active);
  record_spans(at, parts, std::move(path));
}

void ParseRecorder::record_spans(LineAt at, const KeyParts& parts, std::string path) {
  // Keys without a path cannot be filed, and a report that does not ask for keys gets none.
  if (path.empty() || !report_.record_keys) return;
  KeyLineSpans spans;
  spans.line = at.number;
  spans.key = span_of(at, parts.key);
  if (parts.has_hint) spans.type_hint = span_of(at, parts.hint);
  if (parts.has_constraints) spans.constraints = span_of(at, parts.constraints);
  spans.markers.reserve(parts.markers.size());
  for (std::string_view m : parts.markers) spans.markers.push_back(span_of(at, m));
  if (!parts.value.empty()) spans.value = span_of(at, parts.value);
  // A later key line with the same path replaces the earlier spans, as its value replaces the
  // earlier value.
  report_.keys.insert_or_assign(std::move(path), std::move(spans));
}

void ParseRecorder::note_duplicate(LineAt at, const Level& level, std::string_view key,
                                   const std::string& path) {
  // The slot holds the line of the key's latest occurrence in this container; a fresh slot means
  // no finding.
  auto [it, fresh] = slots_.try_emplace(SlotKey{level.key_at, level.index, key}, at.number);
  if (fresh) return;
  add(at, key, Severity::Warning, "duplicate-key",
      "key " + quote(key) + " is given again and replaces the one on line " + std::to_string(it->second),
      path, LinePart::Key);
  it->second = at.number;
}

void ParseRecorder::check_key_name(LineAt at, const KeyParts& parts, const std::string& path) {
  const std::string_view key = parts.key;
  // Only documents read with directives check this; keys without a leading '!' are ordinary keys.
  if (!directives_ || key.empty() || key[0] != '!') return;
  const std::string as_key = "; the line is read as the key " + quote(key);
  std::string message;
  // "!include" or "!use" as a whole key means the parser did not read it as that directive.
  if (key == "!include") {
    message = "'!include' needs a space and a file path after it" + as_key;
  } else if (key == "!use") {
    message = "'!use' needs a space and a package name ('!use @scope/name') after it" + as_key;
  } else if (std::find(kDirectives.begin(), kDirectives.end(), key) != kDirectives.end()) {
    message = "directive " + quote(key) + " takes nothing after it on its line" + as_key;
  } else {
    message = "unknown directive " + quote(key) + as_key + did_you_mean(key, kDirectives);
  }
  add(at, key, Severity::Error, "unknown-directive", std::move(message), path, LinePart::Key);
}

void ParseRecorder::check_parts(LineAt at, const KeyParts& parts, const std::string& path, bool active) {
  const std::string_view line = parts.line;
  // The type hint.
  if (parts.has_hint) {
    // Written as "key()": the hint is there but names nothing.
    if (parts.hint.empty()) {
      add(at, parts.hint, Severity::Error, "bad-type-hint", "type hint is empty; it is ignored", path,
          LinePart::TypeHint);
    } else if (std::find(kTypeHints.begin(), kTypeHints.end(), parts.hint) == kTypeHints.end()) {
      add(at, parts.hint, Severity::Error, "bad-type-hint",
          "unknown type hint " + quote(parts.hint) + "; it is ignored" + did_you_mean(parts.hint, kTypeHints),
          path, LinePart::TypeHint);
    }
  } else if (parts.key.size() < line.size() && line[parts.key.size()] == '(') {
    // No hint was split off, yet '(' follows the key directly, so the hint was never closed; the
    // span runs to the end of the line.
    add(at, line.substr(parts.key.size()), Severity::Error, "bad-type-hint",
        "'(' of the type hint has no closing ')'; the rest of the line is read as the value", path,
        LinePart::TypeHint);
  }
  // The constraints.
  if (parts.has_constraints) {
    // Constraints that reach the end of the line had no closing ']'.
    if (end_of(parts.constraints) == end_of(line)) {
      // The span starts one byte earlier so that it covers the '['.
      add(at, std::string_view(parts.constraints.data() - 1, parts.constraints.size() + 1), Severity::Error,
          "bad-constraint",
          "'[' of the constraints has no closing ']'; the rest of the line is read as constraints", path,
          LinePart::Constraints);
    }
    for (const ConstraintProblem& p : check_constraints(parts.constraints, patterns_.get())) {
      add(at, p.where, Severity::Error, "bad-constraint", p.message, path, LinePart::Constraints);
    }
  }
  // The markers.
  const auto& markers = parts.markers;
  // Only this many markers are kept; a ':' right after the last kept one shows that more were
  // written.
  if (markers.size() >= MAX_MARKERS) {
    const char* after = end_of(markers.back());
    if (after < end_of(line) && *after == ':') {
      std::string_view rest(after + 1, static_cast<std::size_t>(end_of(line) - after - 1));
      // The dropped markers are reported up to the first space or tab, where the value begins.
      rest = rest.substr(0, rest.find_first_of(" \t"));
      add(at, rest, Severity::Error, "limit-exceeded",
          "more than " + std::to_string(MAX_MARKERS) + " markers on one line; the rest are dropped", path,
          LinePart::Marker, static_cast<std::uint32_t>(MAX_MARKERS));
    }
  }
  // Markers and constraints of a document that ends static do nothing; a
  // single empty marker ("host: x") is the common way of writing a value.
  const bool real_markers = !markers.empty() && !(markers.size() == 1 && markers[0].empty());
  // A line whose only marker is empty, as in "host: x", has no real markers and gets no
  // static-mode warning for them.
  if (real_markers || parts.has_constraints) {
    // Held apart until the document's mode is known: an active document
    // drops them, so they take no room from the findings that stay.
    auto pending = [&](std::string_view part, std::string message, LinePart line_part) {
      // These findings have their own cap, so a document full of them still leaves room in the
      // report for other findings.
      if (static_only_.size() >= MAX_REPORT_FINDINGS) {
        // Counted apart by mode because `finish` drops the ones read while active when the
        // document ends active, and then they do not count as dropped either.
        ++(active ? static_dropped_read_active_ : static_dropped_);
        return;
      }
      Finding f;
      f.line = at.number;
      const Span span = span_of(at, part);
      f.column = span.column;
      f.end_column = span.end_column;
      f.severity = Severity::Warning;
      f.code = "marker-in-static";
      f.message = std::move(message);
      // The same path budget as `add_at`: over it, the finding keeps no path.
      if (path_bytes_ + path.size() <= kMaxPathBytes) {
        path_bytes_ += path.size();
        f.path = path;
      }
      f.part = line_part;
      static_only_.push_back(std::move(f));
      // Stays parallel to `static_only_`: entry i says whether the document was active when
      // finding i was read.
      read_active_.push_back(active);
    };
    if (real_markers) {
      // The span covers the ':' before the first marker through the end of the last one.
      const char* from = markers.front().data() - 1;  // the ':' before the first marker
      pending(std::string_view(from, static_cast<std::size_t>(end_of(markers.back()) - from)),
              "markers have no effect in a static document; add '!active' to resolve them", LinePart::Marker);
    }
    if (parts.has_constraints) {
      pending(parts.constraints,
              "constraints have no effect in a static document; add '!active' to check them",
              LinePart::Constraints);
    }
  }
  // "host = x" and "host= x".
  const std::string_view value = parts.value;
  // For "host = x" the key is "host" and the value "= x"; `rest` is "x" and the message suggests
  // "host x". A value of '=' alone also matches.
  if (!value.empty() && (value[0] == '=') && (value.size() == 1 || value[1] == ' ' || value[1] == '\t')) {
    const std::string_view rest = trim(value.substr(1));
    add(at, value, Severity::Warning, "assignment-syntax",
        "'=' is read as part of the value: " + quote(parts.key) + " gets the value " + quote(value) +
            "; write " + quote(std::string(parts.key) + " " + std::string(rest)),
        path, LinePart::Value);
  } else if (!value.empty() && parts.key.size() > 1 && parts.key.back() == '=' && parts.markers.empty()) {
    // For "host= x" the key is "host=": the suggestion drops the '=' from the key. Keys with
    // markers, and the key "=" alone, are left out.
    const std::string_view bare = parts.key.substr(0, parts.key.size() - 1);
    add(at, parts.key, Severity::Warning, "assignment-syntax",
        "'=' is read as part of the key " + quote(parts.key) + "; write " +
            quote(std::string(bare) + " " + std::string(value)),
        path, LinePart::Key);
  }
}

void ParseRecorder::check_indent(LineAt at, std::int32_t indent, const KeyParts& parts, Level& level,
                                 const std::string& path) {
  std::string buffer;
  // Applies only before this container has a first key: a key deeper than the valueless key on the
  // item's line is read beside that key, not under it.
  if (level.child_indent < 0 && level.item_key_empty && indent > level.item_key_indent) {
    // "- server" then "    host a": the key on an item's line gets an
    // empty object and the lines under the item go into the item itself.
    add(at, parts.key, Severity::Error, "unexpected-indent",
        quote(parts.key) + " is indented under " + quote(level.item_key) +
            ", but a key on a list item's line takes no keys under it; " + quote(parts.key) +
            " is read beside it, as " + std::string(container_name(level, buffer)),
        path, LinePart::Key);
  }
  // The first key fixes the children's indentation; it and each later key at that indentation
  // become the last key, which the deeper-line check names.
  if (level.child_indent < 0 || indent == level.child_indent) {
    if (level.child_indent < 0) level.child_indent = indent;
    level.last_key = parts.key;
    level.last_line = at.number;
    level.last_has_value = parts.keeps_value;
    return;
  }
  // A deeper key cannot open a container under the key before it, since a key line that held
  // children would have opened a level of its own.
  if (indent > level.child_indent) {
    // The key before it at the container's indentation holds no keys (a
    // value or a list), so this line cannot go under it.
    if (level.last_line == 0) return;
    add(at, parts.key, Severity::Error, "unexpected-indent",
        quote(parts.key) + " is indented under " + quote(level.last_key) + " (line " +
            std::to_string(level.last_line) + "), but " + quote(level.last_key) +
            (level.last_has_value ? " has a value" : " holds a list") + ", so " + quote(parts.key) +
            " is read beside it, as " + std::string(container_name(level, buffer)),
        path, LinePart::Key);
    return;
  }
  // Less indented than the keys before it in the same container: read as
  // one of them, although it stands nearer the container's own key line.
  if (&level == &levels_[0]) return;
  // A line nearer to the children's indentation than to the container's own key is left alone;
  // e.g. with the container at 2 and children at 6, a line at 5 passes (3 > 1) and a line at 3 is
  // reported (1 ≤ 3).
  if (indent - level.indent > level.child_indent - indent) return;
  const std::string owner = level.item ? "an item of " + quote(level.key) : quote(level.key);
  add(at, parts.key, Severity::Error, "unexpected-indent",
      quote(parts.key) + " is indented less than the keys before it in " + owner + " but is read as " +
          std::string(container_name(level, buffer)) + "; indent it like them, or as far as " + owner +
          " to place it beside " + (level.item ? "the item" : "it"),
      path, LinePart::Key);
  // The shallower key is still read as one of the container's keys, so it becomes the last key.
  level.last_key = parts.key;
  level.last_line = at.number;
  level.last_has_value = parts.keeps_value;
}

// ------------------------------------------------------------ other lines

void ParseRecorder::reserved_key(LineAt at, std::string_view key) {
  std::string path;
  // The path is joined from the parser's open levels directly, not from the cached paths of
  // `levels_`.
  for (const OpenLevel& l : levels_in_) {
    if (!path.empty()) path.push_back('.');
    path.append(l.key);
  }
  if (!path.empty()) path.push_back('.');
  path.append(key);
  add(at, key, Severity::Warning, "reserved-key",
      "key " + quote(key) + " is reserved; it is dropped with its value", std::move(path), LinePart::Key);
}

void ParseRecorder::not_a_key_line(LineAt at, std::string_view trimmed) {
  std::string message;
  const char c = trimmed[0];
  // Needs a nonempty line; "[x]" counts as a section attempt, while "[]" falls through to the
  // generic message.
  if (c == '[' && trimmed.back() == ']' && trimmed.size() > 2) {
    const std::string_view name = trim(trimmed.substr(1, trimmed.size() - 2));
    message = "line skipped: " + quote(trimmed) + " is not a section; write " + quote(name) +
              " alone on a line and indent its keys under it";
  } else if (c == '-') {
    message = "line skipped: a list item needs a space after '-'";
  } else if (c == '/') {
    message = "line skipped: a comment starts with '//' or '#', not with a single '/'";
  } else {
    message = "line skipped: a key line cannot start with '" + std::string(1, c) + "'";
  }
  add(at, trimmed, Severity::Error, "skipped-line", std::move(message), {});
}

void ParseRecorder::stray_item(LineAt at, std::string_view trimmed, std::string_view list_key) {
  // A null key means no list was open at all; a key that is set is the open list the item failed
  // to indent under.
  std::string message =
      list_key.data() == nullptr
          ? "list item skipped: no list is open here (a list starts at a key line without a value whose next "
            "line is an item)"
          : "list item skipped: it is not indented under " + quote(list_key) +
                ", the key of the open list; indent the items deeper than their key";
  add(at, trimmed, Severity::Error, "skipped-line", std::move(message), {});
}

void ParseRecorder::nesting_limit(LineAt at, std::string_view trimmed, std::string_view key) {
  // Reported once per document, at the first container past the limit.
  if (nesting_limit_met_) return;
  nesting_limit_met_ = true;
  add(at, trimmed, Severity::Error, "limit-exceeded",
      "more than " + std::to_string(MAX_STACK_ENTRIES) + " nested containers: the lines under " +
          (key.empty() ? std::string("this item") : quote(key)) + " go to the object around it",
      {});
}

void ParseRecorder::list_limit(LineAt at, std::string_view trimmed, std::string_view list_key) {
  // Reported once per list, told apart by the address of its key in the text.
  if (!full_lists_.insert(list_key.data()).second) return;
  add(at, trimmed, Severity::Error, "limit-exceeded",
      "list " + quote(list_key) + " is past " + with_commas(MAX_LIST_ELEMENTS) +
          " items; this item and the ones after it are dropped",
      {});
}

void ParseRecorder::line_event(LineEvent event, const char* where, std::string_view key) {
  // Each event gives a pointer into its line; the line's number and trimmed text come from that.
  const LineRef line = line_of(where);
  const LineAt at = line.at;
  const std::string_view t = line.trimmed;
  switch (event) {
    case LineEvent::DirectiveSkipped:
      add(at, t, Severity::Error, "skipped-line", "line skipped: directives are not read here", {});
      break;
    case LineEvent::StrayItem:
      stray_item(at, t, key);
      break;
    case LineEvent::NotAKeyLine:
      not_a_key_line(at, t);
      break;
    case LineEvent::ReservedKey:
    case LineEvent::ReservedItemKey:
      reserved_key(at, key);
      break;
    case LineEvent::NestingLimit:
      nesting_limit(at, t, key);
      break;
    case LineEvent::ItemNestingLimit:
      nesting_limit(at, t, {});
      break;
    case LineEvent::UnreachableItem:
      add(at, t, Severity::Error, "skipped-line",
          "list item skipped: " + quote(key) + " no longer holds the list (a later line replaced it)", {});
      break;
    case LineEvent::ListLimit:
      list_limit(at, t, key);
      break;
  }
}

void ParseRecorder::directive_event(DirectiveEvent event, std::string_view text) {
  switch (event) {
    case DirectiveEvent::Mode:
      mode_directive(text);
      break;
    case DirectiveEvent::UseIgnored:
      // Here the text is the package name written without '@', and the message suggests it with
      // '@' in front.
      add(locate(text.data()), text, Severity::Error, "unknown-directive",
          "'!use' is ignored: a package name starts with '@'; write " + quote("!use @" + std::string(text)),
          {});
      break;
    case DirectiveEvent::Include:
      // Only the line is recorded; no finding is added for a well-formed include.
      report_.include_lines.push_back(locate(text.data()).number);
      break;
    case DirectiveEvent::IncludeLimit:
      // Only the first include past the limit is reported.
      if (include_limit_met_) break;
      include_limit_met_ = true;
      add(locate(text.data()), trim(text), Severity::Error, "limit-exceeded",
          "more than " + std::to_string(MAX_INCLUDES) +
              " include directives; this one and the ones after it are ignored",
          {});
      break;
    // The path is that of the last key line whose value opened a block, as `key_line` records.
    case DirectiveEvent::BlockLimit:
      add(locate(text.data()), trim(text), Severity::Error, "limit-exceeded",
          "multi-line block passes " + with_commas(MAX_BLOCK_BYTES) +
              " bytes (1 MiB); the rest of it is dropped",
          last_key_path_);
      break;
  }
}

void ParseRecorder::mode_directive(std::string_view untrimmed) {
  const std::string_view name = trim(untrimmed);
  // Valid modes add nothing; the mode itself is tracked by the caller, which passes it to
  // `finish`.
  if (name == "active" || name == "static") return;
  const LineRef line = line_of(untrimmed.data());
  const LineAt at = line.at;
  // "#!mode:" with nothing after the colon is reported on the whole trimmed line.
  if (name.empty()) {
    add(at, line.trimmed, Severity::Error, "unknown-directive",
        "'#!mode:' names no mode; the document is read as static", {});
    return;
  }
  add(at, name, Severity::Error, "unknown-directive",
      "unknown mode " + quote(name) + "; the document is read as static" + did_you_mean(name, kModes), {});
}

// ------------------------------------------------------------ the end

void ParseRecorder::finish(bool active, std::uint32_t lines_read, bool lines_cut) {
  Findings& findings = report_.findings;
  for (std::size_t i = 0; i < static_only_.size(); ++i) {
    Finding& f = static_only_[i];
    // What was read while the document was active counts unless a later
    // "#!mode:" line made it static; a line read before an "!active" that
    // comes later records nothing for the resolution either.
    if (active && read_active_[i]) continue;
    // Active at the end but read before the switch: the markers were never resolved, so the
    // message asks for '!active' to move up.
    if (active) {
      f.message = f.part == LinePart::Marker
                      ? "markers before the '!active' line have no effect; move '!active' above them"
                      : "constraints before the '!active' line have no effect; move '!active' above them";
    }
    // Held findings join the report only while room is left; the rest count as dropped.
    if (findings.size() < MAX_REPORT_FINDINGS) {
      findings.push_back(std::move(f));
    } else {
      ++dropped_;
    }
  }
  // Drops read while active are forgiven when the document ends active, like the findings they
  // would have been.
  dropped_ += static_dropped_ + (active ? 0 : static_dropped_read_active_);
  static_only_.clear();
  read_active_.clear();
  // A text cut by size and one cut by line count get one finding at most, the size cut taking
  // precedence.
  if (bytes_cut_) {
    add_at(lines_read, Span{1, 1}, Severity::Error, "input-too-large",
           input_bytes_message(input_bytes_) + "; the text after line " + with_commas(lines_read) +
               " is not read",
           {}, LinePart::Line, 0);
  } else if (lines_cut) {
    // Counts the lines of the text as read, a last line without a newline counting as one more.
    std::size_t lines = static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n'));
    if (!text_.empty() && text_.back() != '\n') ++lines;
    // The cut of a text of exactly the limit, ending in a newline, drops only
    // the empty text after its last newline.
    if (lines > MAX_INPUT_LINES) {
      add_at(
          lines_read, Span{1, 1}, Severity::Error, "input-too-large",
          input_lines_message(lines) + "; the lines after line " + with_commas(lines_read) + " are not read",
          {}, LinePart::Line, 0);
    }
  }
  // The summary is appended after sorting so that it always stands last, whatever its line.
  sort_by_position(findings);
  if (dropped_ > 0) {
    Finding f;
    // It takes the line of the last sorted finding, or 0 when the report is empty.
    f.line = findings.empty() ? 0 : findings.back().line;
    // A document with too many warnings is not thereby wrong.
    f.severity = dropped_error_ ? Severity::Error : Severity::Warning;
    // Severity is an error only if some finding dropped by `add_at` was an error.
    f.code = "limit-exceeded";
    f.message = "more than " + with_commas(MAX_REPORT_FINDINGS) + " findings; " + with_commas(dropped_) +
                " more are not reported";
    findings.push_back(std::move(f));
  }
}

}  // namespace kivo::text
