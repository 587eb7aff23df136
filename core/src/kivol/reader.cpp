// The KIVOL line layer and record builder, and the in-memory readers built on
// them: the whole-document parse and the in-memory stream.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal.hpp"
#include "kivo/kivol/reader.hpp"
#include "kivo/model/finding.hpp"
#include "kivo/model/validate.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::kivol {

// Held through a unique_ptr in ReaderCore, so moving a core moves its compiled patterns and cached
// record along with it. It holds one empty record at a time: a record of another list makes
// empty_record rebuild it.
struct ReaderCache {
  // Compiled validation patterns, each compiled once per reader within the
  // cache's compile allowance (which also bounds its size).
  PatternCache patterns;

  // The field list the empty record below belongs to.
  std::size_t list = static_cast<std::size_t>(-1);
  // Every field of that list as Null, in declaration order: each record
  // starts as a copy, which is cheaper than inserting (and hashing) the names
  // again, and its key lookup finds a field's position by name.
  Object empty_record;
};

namespace {

// Marks in next_input that no non-blank indented line has been seen yet, so the record has no
// block.
constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// Exact matches only. A field whose type hint or constraint type is one of these fails its whole
// field list with NonDeterministicHint.
bool is_random_type(std::string_view t) noexcept {
  return t == "random" || t == "random:int" || t == "random:bool" || t == "random:float";
}

// `!name` alone, or followed by a space or tab.
bool is_directive(std::string_view line, std::string_view name) noexcept {
  // Callers pass trimmed lines. For the name `!fields`, the lines `!fields`, `!fields a` and
  // `!fields\ta` match; `!fieldsx` does not.
  return line.starts_with(name) && (line.size() == name.size() || space_or_tab(line[name.size()]));
}

// "unknown type `flaot` on field `score`; ..." for a declared type the reader
// has no cast for, or nothing. An empty `()` declares no type and is let be.
// The type is elided: unlike the known ones it may be a line long.
std::optional<std::string> unknown_type_message(std::string_view type, std::string_view field) {
  // A declared type that is not empty and not a known type gets a message, plus a suggestion when
  // closest_spelling finds a near entry in kFieldTypes.
  if (type.empty() || is_field_type(type)) return std::nullopt;
  std::string message =
      cat("unknown type `", el(type), "` on field `", field, "`; its values are read untyped");
  if (auto near = closest_spelling(type, kFieldTypes)) message += cat(" (did you mean `", *near, "`?)");
  return message;
}

// On overflow the sum sticks at the largest size_t. The record-size check in next_input then still
// sees a total over the limit rather than a small wrapped sum.
std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  return __builtin_add_overflow(a, b, &r) ? static_cast<std::size_t>(-1) : r;
}

}  // namespace

// The line arrives trimmed. It must be `!kivol`, then a space or tab, then the version. A bare
// `!kivol` fails the size check, since it is exactly 6 bytes.
std::expected<std::uint32_t, KivolError> parse_prologue(std::string_view line, std::size_t line_no) {
  if (line.size() <= 6 || !line.starts_with("!kivol") || !space_or_tab(line[6])) {
    return std::unexpected(error(KivolErrorKind::MissingPrologue, line_no,
                                 cat("expected `!kivol <version>`, found `", el(line), "`")));
  }
  const std::string_view rest = trim(line.substr(6));
  // Only plain digits pass. A sign or a decimal point, as in `+1` or `1.0`, is MissingPrologue and
  // not UnsupportedVersion.
  const bool digits =
      !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    return std::unexpected(error(KivolErrorKind::MissingPrologue, line_no,
                                 cat("prologue version must be a decimal integer, found `", el(rest), "`")));
  }
  std::uint32_t v = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Digits alone make from_chars fail only by overflowing uint32. That case, and any version other
  // than KIVOL_VERSION, falls through to UnsupportedVersion.
  if (r.ec == std::errc() && r.ptr == rest.data() + rest.size() && v == KIVOL_VERSION) return v;
  return std::unexpected(
      error(KivolErrorKind::UnsupportedVersion, line_no,
            cat("KIVOL version `", rest, "` is not supported (this build implements ", KIVOL_VERSION, ")")));
}

// Maps each key at the block's shallowest indent so far to its line number. A line indented less
// than every line before it lowers that bar; deeper lines are skipped. For "  a: 1\n    b: 2\n  c:
// 3" with first_line 10, this gives a→10 and c→12. try_emplace keeps the first line of a repeated
// key.
std::unordered_map<std::string, std::size_t> block_key_lines(std::string_view block, std::size_t first_line) {
  std::unordered_map<std::string, std::size_t> keys;
  if (block.empty()) return keys;
  std::size_t min_indent = static_cast<std::size_t>(-1);
  std::size_t pos = 0, line_no = first_line;
  // Uses `<=` together with the break below, so the last piece is read once. That piece is empty
  // when the block ends in a line feed.
  while (pos <= block.size()) {
    const void* nl = std::memchr(block.data() + pos, '\n', block.size() - pos);
    std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
    std::string_view piece = block.substr(pos, end - pos);
    // Drops the carriage return of a CRLF line so it does not count toward the key or the indent.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    const std::string_view trimmed = trim(piece);
    if (!trimmed.empty()) {
      const std::size_t indent = leading_space(piece);
      if (indent <= min_indent) {
        min_indent = indent;
        const char c = trimmed[0];
        if (c != '!' && c != '#' && c != '(' && c != '-' && c != '/' && c != ':' && c != '[') {
          // The key ends at the first space, tab, `(`, `:` or `[`, so `name: x` yields `name`.
          const std::size_t stop = trimmed.find_first_of(" \t(:[");
          keys.try_emplace(std::string(trimmed.substr(0, stop)), line_no);
        }
      }
    }
    if (!nl) break;
    pos = end + 1;
    ++line_no;
  }
  return keys;
}

// ---------------------------------------------------------------------------
// ReaderCore: construction and the line layer.

ReaderCore::ReaderCore(std::uint32_t version, bool validate)
    : version_(version), validate_(validate), cache_(std::make_unique<ReaderCache>()) {}
ReaderCore::ReaderCore(ReaderCore&&) noexcept = default;
ReaderCore& ReaderCore::operator=(ReaderCore&&) noexcept = default;
ReaderCore::~ReaderCore() = default;

std::vector<SkippedPattern> ReaderCore::take_skipped_patterns() { return cache_->patterns.take_skipped(); }

// Finds the prologue. It skips blank lines, comment lines, and lines between `###` toggles; the
// first other line must parse as `!kivol <version>`. On success the core's position_ is the start
// of the next line, and next_line_ is one past the prologue's number.
std::expected<ReaderCore, KivolError> ReaderCore::start(std::string_view text, bool validate) {
  // A three-byte prefix at the very start is stepped over. It does not change line numbering.
  std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t line_no = 0;
  bool in_comment = false;
  while (pos < text.size()) {
    const LineCut cut = cut_line(text, pos);
    ++line_no;
    pos = cut.next;
    const std::string_view trimmed = trim(text.substr(cut.start, cut.end - cut.start));
    if (trimmed.empty()) continue;
    // Any line whose trimmed text is `###` toggles the comment, whether it is indented or not.
    if (trimmed == "###") {
      in_comment = !in_comment;
      continue;
    }
    if (in_comment || is_comment(trimmed)) continue;
    auto version = parse_prologue(trimmed, line_no);
    if (!version) return std::unexpected(std::move(version.error()));
    ReaderCore core(*version, validate);
    core.position_ = pos;
    core.next_line_ = line_no + 1;
    return core;
  }
  return std::unexpected(error(KivolErrorKind::MissingPrologue, std::max<std::size_t>(line_no, 1),
                               "document has no `!kivol <version>` prologue"));
}

// count_ tallies every diagnostic, but kept_ stores only the first MAX_KIVOL_STREAM_DIAGNOSTICS.
// diagnostic_count() can therefore exceed diagnostics().size().
void StreamDiagnostics::add(const std::vector<Diagnostic>& diags) {
  count_ += diags.size();
  for (const Diagnostic& d : diags) {
    if (kept_.size() >= MAX_KIVOL_STREAM_DIAGNOSTICS) break;
    kept_.push_back(d);
  }
}

// Stamped with records_emitted_, the index the next built record will get. build moves
// pending_diags_ into that record, so an orphan met before record 3 shows up among record 3's
// diagnostics.
void ReaderCore::add_orphan(std::string_view trimmed_line, std::size_t line_no) {
  pending_diags_.push_back(
      Diagnostic{DiagnosticKind::OrphanBlockLine,
                 cat("indented line `", el(trimmed_line), "` has no open record; discarded"),
                 records_emitted_, line_no});
}

// Precondition: `line` is trimmed and not empty, since line[0] is read. Directives, comments and
// `###` return Skip; everything else is a Record. A `!` line other than a prologue or field list
// is a hard error.
std::expected<ReaderCore::LineClass, KivolError> ReaderCore::classify(std::string_view line,
                                                                      std::size_t line_no) {
  if (line == "###") {
    in_block_comment_ = !in_block_comment_;
    return LineClass::Skip;
  }
  if (in_block_comment_) return LineClass::Skip;
  if (line[0] == '!') {
    if (is_directive(line, "!fields")) {
      // Set when a range reader resumes from a plan. The plan's scan collected the lists in text
      // order, so each `!fields` line just moves current_ to the next index. A range resumed at
      // list 2 moves to 3; one resumed with no list moves to 0.
      if (shared_lists_ != nullptr) {
        // Read and checked by the plan's scan already.
        const std::size_t next = current_ ? *current_ + 1 : 0;
        current_ = next;
        // Replays the diagnostics the scan raised for that list, restamped with this reader's next
        // record index. The bound check covers a list past the recorded ones.
        if (shared_list_diags_ != nullptr && next < shared_list_diags_->size()) {
          for (const Diagnostic& d : (*shared_list_diags_)[next]) {
            pending_diags_.push_back(d);
            pending_diags_.back().record_index = records_emitted_;
          }
        }
        return LineClass::Skip;
      }
      // `!fields` is 7 bytes long; the rest of the line holds the declarations.
      auto r = field_list_line(line.substr(7), line_no);
      if (!r) return std::unexpected(std::move(r.error()));
      return LineClass::Skip;
    }
    // A later prologue line is checked the same way as the first but changes nothing.
    if (is_directive(line, "!kivol")) {
      auto r = parse_prologue(line, line_no);
      if (!r) return std::unexpected(std::move(r.error()));
      return LineClass::Skip;
    }
    return std::unexpected(
        error(KivolErrorKind::UnknownDirective, line_no,
              cat("`", el(line),
                  "` is neither a prologue nor a field list; a record starting with `!` must "
                  "quote it")));
  }
  if (is_comment(line)) return LineClass::Skip;
  return LineClass::Record;
}

// Parses `;`-separated declarations, each shaped as a name, an optional `(type)`, an optional
// `[...]`, and nothing after. The first bad declaration fails the whole line. The list is pushed
// and made current only after every declaration passes, so a failing line leaves field_lists_,
// current_ and pending_diags_ unchanged.
std::expected<void, KivolError> ReaderCore::field_list_line(std::string_view rest_raw, std::size_t line_no) {
  auto fail = [&](KivolErrorKind kind, std::string message) {
    return std::unexpected(error(kind, line_no, std::move(message)));
  };
  const std::string_view rest = trim(rest_raw);
  if (rest.empty()) return fail(KivolErrorKind::MalformedFieldList, "`!fields` declares no fields");

  FieldList list;
  list.line = line_no;
  // Views into `rest`, which outlives the set within this call.
  std::unordered_set<std::string_view> names;
  // Types without a cast are reported once the whole list is accepted.
  std::vector<std::string> unknown_types;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t semi = rest.find(';', pos);
    const std::string_view piece =
        trim(rest.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    // A trailing `;` also ends here: `a;b;` yields an empty third piece.
    if (piece.empty()) return fail(KivolErrorKind::MalformedFieldList, "empty field declaration");
    // Checked before the new field is added, so a list holds at most MAX_KIVOL_FIELDS fields.
    if (list.fields.size() >= MAX_KIVOL_FIELDS) {
      return fail(KivolErrorKind::LimitExceeded,
                  cat("more than ", MAX_KIVOL_FIELDS, " fields in one field list"));
    }
    // With none of these characters present, `at` becomes the piece's size and the whole piece is
    // the name.
    std::size_t at = std::min(piece.find_first_of(" \t(:["), piece.size());
    const std::string_view name = piece.substr(0, at);
    if (name.empty()) {
      return fail(KivolErrorKind::MalformedFieldList, cat("field declaration `", el(piece), "` has no name"));
    }
    if (name.size() > MAX_KIVOL_FIELD_NAME_BYTES) {
      return fail(KivolErrorKind::LimitExceeded,
                  cat("field name is ", name.size(), " bytes, limit is ", MAX_KIVOL_FIELD_NAME_BYTES));
    }
    FieldDecl decl;
    decl.name = std::string(name);
    if (at < piece.size() && piece[at] == '(') {
      // The type runs to the first `)`, so it cannot contain one. `()` gives an empty hint, which
      // unknown_type_message lets be.
      const std::size_t close = piece.find(')', at + 1);
      if (close == std::string_view::npos) {
        return fail(KivolErrorKind::MalformedFieldList,
                    cat("unterminated `(` in field declaration `", el(piece), "`"));
      }
      decl.type_hint = std::string(trim(piece.substr(at + 1, close - at - 1)));
      at = close + 1;
    }
    if (at < piece.size() && piece[at] == '[') {
      // Counts nesting, so `[a[b]c]` closes at the outer `]` and yields `a[b]c`.
      std::size_t depth = 0, close = std::string_view::npos;
      for (std::size_t i = at; i < piece.size(); ++i) {
        if (piece[i] == '[') {
          ++depth;
        } else if (piece[i] == ']' && --depth == 0) {
          close = i;
          break;
        }
      }
      if (close == std::string_view::npos) {
        return fail(KivolErrorKind::MalformedFieldList,
                    cat("unterminated `[` in field declaration `", el(piece), "`"));
      }
      const std::string_view bracket = piece.substr(at + 1, close - at - 1);
      // parse_constraints reads the whole bracket. Separately, any comma-split item that trims to
      // exactly `block` marks the field as a block field.
      decl.constraints = parse_constraints(bracket);
      std::size_t from = 0;
      for (;;) {
        const std::size_t comma = bracket.find(',', from);
        const std::string_view item = trim(
            bracket.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
        if (item == "block") decl.block = true;
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      at = close + 1;
    }
    // Anything left over is an error. A leading `:`, as in `a:b`, gets its own kind, MarkerChain.
    const std::string_view remainder = trim(piece.substr(at));
    if (!remainder.empty()) {
      if (remainder[0] == ':') {
        return fail(KivolErrorKind::MarkerChain,
                    cat("marker chain `", el(remainder), "` is not allowed in a field declaration"));
      }
      return fail(KivolErrorKind::MalformedFieldList,
                  cat("trailing `", el(remainder), "` in field declaration `", el(piece), "`"));
    }
    const auto& type_name = decl.constraints.type_name;
    // Both the `(type)` hint and a type given among the constraints are checked by the loops
    // below.
    const std::optional<std::string>* types[] = {&decl.type_hint, &type_name};
    for (const auto* t : types) {
      if (*t && is_random_type(**t)) {
        return fail(KivolErrorKind::NonDeterministicHint,
                    cat("non-deterministic type hint `", **t, "` on field `", name, "`"));
      }
    }
    if (decl.block && (decl.type_hint || type_name)) {
      return fail(KivolErrorKind::BlockWithType, cat("field `", name, "` combines `block` with a type"));
    }
    // Checked after the other rules, so a declaration that is both malformed and a duplicate
    // reports the earlier error.
    if (!names.insert(name).second) {
      return fail(KivolErrorKind::DuplicateField, cat("duplicate field name `", name, "`"));
    }
    for (const auto* t : types) {
      if (!*t) continue;
      if (auto message = unknown_type_message(**t, name)) unknown_types.push_back(std::move(*message));
    }
    // Arity counts inline fields only; block fields take their values from the block.
    if (!decl.block) ++list.arity;
    list.fields.push_back(std::move(decl));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (list.arity == 0) {
    return fail(KivolErrorKind::ZeroArity,
                "field list has arity 0 \xE2\x80\x94 every field is declared [block]; at least one "
                "inline field is required");
  }
  // Checked only after the whole line has parsed, so this limit error comes after any declaration
  // error.
  if (field_lists_.size() >= MAX_KIVOL_FIELD_LISTS) {
    return fail(KivolErrorKind::LimitExceeded,
                cat("more than ", MAX_KIVOL_FIELD_LISTS, " field lists in one document"));
  }
  field_lists_.push_back(std::move(list));
  // The new list becomes current. Its unknown-type messages wait in pending_diags_ for the next
  // built record.
  current_ = field_lists_.size() - 1;
  for (std::string& message : unknown_types) {
    pending_diags_.push_back(
        Diagnostic{DiagnosticKind::UnknownFieldType, std::move(message), records_emitted_, line_no});
  }
  return {};
}

// When next_input returns true, current_ is set (it errors otherwise), so dereferencing it is
// sound.
std::expected<std::optional<KivolRecord>, KivolError> ReaderCore::next_item(std::string_view text) {
  RecordInput input;
  auto found = next_input(text, input);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return build(*current_, input);
}

// Yields at most one record per call. It reads lines from position_, or takes a line held back
// earlier. It skips blanks, comment bodies, orphan indented lines and directives, then gathers the
// record's indented block. Any error sets finished_, so later calls return false.
std::expected<bool, KivolError> ReaderCore::next_input(std::string_view text, RecordInput& input) {
  for (;;) {
    if (finished_) return false;
    std::size_t start, end, line_no;
    // The first unindented line after a block is read while collecting the block and held here.
    // Its line number was already taken from next_line_.
    if (pending_line_) {
      start = pending_line_->start;
      end = pending_line_->end;
      line_no = pending_line_->line_no;
      pending_line_.reset();
    } else {
      if (position_ >= text.size()) {
        finished_ = true;
        return false;
      }
      const LineCut cut = cut_line(text, position_);
      start = cut.start;
      end = cut.end;
      line_no = next_line_++;
      position_ = cut.next;
    }
    const std::string_view raw = text.substr(start, end - start);
    const std::string_view line = trim(raw);
    if (line.empty()) continue;
    // Inside a comment, only a line whose trimmed text is exactly `###` ends it.
    if (in_block_comment_) {
      if (line == "###") in_block_comment_ = false;
      continue;
    }
    // A record's block is gathered together with the record below. An indented line reaching this
    // point therefore has no open record.
    if (is_indented(raw)) {
      add_orphan(line, line_no);
      continue;
    }
    auto cls = classify(line, line_no);
    if (!cls) {
      finished_ = true;
      return std::unexpected(std::move(cls.error()));
    }
    if (*cls == LineClass::Skip) continue;
    // Empty until a `!fields` line has been read, or until a range resumes with a list.
    if (!current_) {
      finished_ = true;
      return std::unexpected(
          error(KivolErrorKind::NoFieldList, line_no, "record line with no `!fields` in effect"));
    }

    // Collect the indented block that follows the record line.
    std::size_t block_start = kNoIndex, block_end = 0, block_first = 0;
    // Blank lines, indented or not, neither end the block nor start it. The block is one view of
    // the text from its first to its last non-blank indented line, blanks between included. The
    // first unindented non-blank line ends it and is held in pending_line_.
    while (position_ < text.size()) {
      const LineCut cut = cut_line(text, position_);
      const std::size_t n = next_line_++;
      position_ = cut.next;
      const std::string_view b = text.substr(cut.start, cut.end - cut.start);
      if (is_indented(b)) {
        if (trim(b).empty()) continue;  // blank
        if (block_start == kNoIndex) {
          block_start = cut.start;
          block_first = n;
        }
        block_end = cut.end;
        continue;
      }
      if (b.empty() || trim(b).empty()) continue;
      pending_line_ = PendingLine{cut.start, cut.end, n};
      break;
    }

    input = RecordInput{};
    input.line = line;
    input.line_no = line_no;
    if (block_start != kNoIndex) {
      input.block = text.substr(block_start, block_end - block_start);
      input.block_first_line = block_first;
    }
    // When the line and block together exceed the limit, the block is cut to fit after the line.
    // If the line alone reaches the limit, the block is dropped and the line is cut. With a
    // 10-byte line, the block keeps at most MAX_KIVOL_RECORD_BYTES − 10 bytes. total keeps the
    // uncut size for the message build writes.
    input.total = saturating_add(input.line.size(), input.block.size());
    if (input.total > MAX_KIVOL_RECORD_BYTES) {
      input.truncated = true;
      if (input.line.size() < MAX_KIVOL_RECORD_BYTES) {
        input.block = cut_at_boundary(input.block, MAX_KIVOL_RECORD_BYTES - input.line.size());
      } else {
        input.block = {};
        input.line = cut_at_boundary(input.line, MAX_KIVOL_RECORD_BYTES);
      }
    }
    return true;
  }
}

// ---------------------------------------------------------------------------
// The record builder.

namespace {

// `decl_line` is the line of the field list, under which a pattern that is
// not applied is recorded.
void check_constraints(const FieldDecl& f, const Value& v, ReaderCache& cache, std::vector<Diagnostic>& out,
                       std::size_t index, std::size_t line, std::size_t decl_line) {
  const Constraints& c = f.constraints;
  // An optional field left empty checks nothing.
  if (v.is_null() && !c.required) return;
  // Returns the broken constraint, if any. decl_line is where an unapplied pattern is recorded.
  if (const auto broken = kivo::check_constraints(v, c, cache.patterns, f.name, decl_line)) {
    std::string message = violation_text(*broken, c, f.name, '`');
    out.push_back(Diagnostic{DiagnosticKind::ConstraintViolation, std::move(message), index, line});
  }
}

// True when any constraint is set; validate_fields skips fields with none.
bool has_constraints(const Constraints& c) noexcept {
  return c.required || c.type_name || c.enum_values || c.min || c.max || c.pattern;
}

}  // namespace

namespace {

// The record under construction: its diagnostics go to `rec`, its values
// to `obj`, a copy of the field list's empty record.
struct RecordDraft {
  // References only: a draft lives inside one build call and must not outlive it.
  KivolRecord& rec;
  Object& obj;
  const RecordInput& input;
  const FieldList& list;

  void diag(DiagnosticKind kind, std::string message, std::size_t line) {
    rec.diagnostics.push_back(Diagnostic{kind, std::move(message), rec.index, line});
  }
  // Indexes obj by position. This works because obj copies empty_record, which lists the fields in
  // declaration order, so entry i is field i.
  Value& slot(std::size_t i) { return obj.begin()[static_cast<std::ptrdiff_t>(i)].second; }
};

// The block parsed as KIVO text, or nothing for a record without one: most
// records have no block, and no parse result (whose root would be an
// allocated empty object) is made for them.
std::optional<ParseResult> parse_block(RecordDraft& d) {
  // A block that is only whitespace yields no parse either.
  if (d.input.block.empty() || trim(d.input.block).empty()) return std::nullopt;
  std::optional<ParseResult> block = parse_with(d.input.block, false, false);
  // The truncated block is still used; only a diagnostic notes the cut.
  if (block->truncated) {
    d.diag(DiagnosticKind::RecordTruncated,
           "block content exceeded a KIVO parser limit (\xC2\xA7"
           "13) and was truncated",
           d.input.line_no);
  }
  return block;
}

// Inline parts go to the non-block fields in declaration order, cast with
// each field's declared type; too few or too many parts is a diagnostic.
void place_inline(RecordDraft& d) {
  // split_inline calls back once per part and returns the part count. Block fields are skipped in
  // the field sequence. Parts past the last inline field are counted but dropped. A quoted part
  // stays a string with no cast, an empty unquoted part leaves Null, and a failed typed cast
  // leaves Null with a CastFailed diagnostic.
  const auto& fields = d.list.fields;
  std::size_t next_field = 0;
  const std::size_t parts = split_inline(d.input.line, [&](std::string_view text, bool quoted) {
    while (next_field < fields.size() && fields[next_field].block) ++next_field;
    if (next_field >= fields.size()) return;
    const std::size_t i = next_field++;
    if (quoted) {
      d.slot(i) = Value(text);
      return;
    }
    if (text.empty()) return;
    const FieldDecl& f = fields[i];
    if (auto type = f.declared_type()) {
      if (auto v = cast_typed_checked_view(text, *type)) {
        d.slot(i) = scalar_value(*v);
      } else {
        d.diag(DiagnosticKind::CastFailed,
               cat("field `", f.name, "`: `", el(text), "` is not a valid ", *type), d.input.line_no);
      }
      return;
    }
    d.slot(i) = scalar_value(cast_inline_view(text));
  });
  const std::size_t arity = d.list.arity;
  // A line with zero parts raises no MissingFields. With arity 3 and 2 parts, the message reads "1
  // trailing field(s) set to null".
  if (parts > 0 && parts < arity) {
    d.diag(DiagnosticKind::MissingFields,
           cat("record has ", parts, " inline part(s), field list declares ", arity, "; ", arity - parts,
               " trailing field(s) set to null"),
           d.input.line_no);
  } else if (parts > arity) {
    d.diag(DiagnosticKind::ExtraFields,
           cat("record has ", parts, " inline part(s), field list declares ", arity, "; ", parts - arity,
               " discarded"),
           d.input.line_no);
  }
}

// The line of a block key, for diagnostics: the block's key lines are found
// on first use only, since most records raise none.
class KeyLines {
 public:
  // Keeps a reference to `input`, so it must not outlive the record being built. The map is built
  // at most once.
  explicit KeyLines(const RecordInput& input) : input_(input) {}
  std::size_t operator()(std::string_view key) {
    if (!lines_) lines_ = block_key_lines(input_.block, input_.block_first_line);
    auto it = lines_->find(std::string(key));
    // A key not found at the top level falls back to the record's own line.
    return it == lines_->end() ? input_.line_no : it->second;
  }

 private:
  const RecordInput& input_;
  std::optional<std::unordered_map<std::string, std::size_t>> lines_;
};

// The block's top-level keys, in byte order of the names, go to the block
// fields they name; any other key is a diagnostic.
void place_block(RecordDraft& d, Object& entries, KeyLines& key_line) {
  // Sorts indices by key name, so diagnostics come out in name order whatever order the block
  // wrote its keys in.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries.begin()[static_cast<std::ptrdiff_t>(a)].first <
           entries.begin()[static_cast<std::ptrdiff_t>(b)].first;
  });
  for (std::size_t k : order) {
    auto& [key, value] = entries.begin()[static_cast<std::ptrdiff_t>(k)];
    // Looked up in obj, whose positions match list.fields, so `i` indexes both.
    const std::size_t i = d.obj.find_index(key);
    if (i == Object::npos) {
      d.diag(DiagnosticKind::UnknownBlockKey, cat("block key `", key, "` matches no declared field"),
             key_line(key));
    } else if (d.list.fields[i].block) {
      // Moves the value out of the parsed block, which is dropped when build returns.
      d.slot(i) = std::move(value);
    } else {
      d.diag(DiagnosticKind::BlockFieldNotDeclared,
             cat("block key `", key, "` matches a field that is not declared [block]; inline value kept"),
             key_line(key));
    }
  }
}

// Validating mode: each field's value against its declared constraints; a
// violation in a block field points at the field's block key line.
void validate_fields(RecordDraft& d, ReaderCache& cache, KeyLines& key_line) {
  // Runs after both inline and block placement, so each field is checked with its final value.
  auto& diags = d.rec.diagnostics;
  for (std::size_t i = 0; i < d.list.fields.size(); ++i) {
    const FieldDecl& f = d.list.fields[i];
    if (!has_constraints(f.constraints)) continue;
    const std::size_t before = diags.size();
    check_constraints(f, d.slot(i), cache, diags, d.rec.index, d.input.line_no, d.list.line);
    // diags.back() is the violation just added; for a block field it moves to the key's line.
    if (f.block && diags.size() > before) diags.back().line = key_line(f.name);
  }
}

}  // namespace

// Rebuilt only when the requested list differs from the cached one. Records that alternate between
// two lists rebuild it every time. build copies the returned reference.
const Object& ReaderCore::empty_record(std::size_t field_list) {
  ReaderCache& cache = *cache_;
  if (cache.list != field_list) {
    const auto& fields = list_at(field_list).fields;
    cache.empty_record.clear();
    cache.empty_record.reserve(fields.size());
    for (const FieldDecl& f : fields) cache.empty_record.insert(std::string_view(f.name), Value());
    cache.list = field_list;
  }
  return cache.empty_record;
}

// Takes the next index and first moves in the pending diagnostics (orphans, list messages), so
// they come before the record's own. Those follow in this order: truncation, block parse, inline
// placement, block placement, validation.
KivolRecord ReaderCore::build(std::size_t field_list, const RecordInput& input) {
  KivolRecord rec;
  rec.index = records_emitted_++;
  rec.line = input.line_no;
  rec.field_list = field_list;
  rec.diagnostics = std::move(pending_diags_);
  // The move leaves no guaranteed contents, so the vector is cleared before reuse.
  pending_diags_.clear();

  Object obj = empty_record(field_list);
  RecordDraft draft{rec, obj, input, list_at(field_list)};
  if (input.truncated) {
    draft.diag(
        DiagnosticKind::RecordTruncated,
        cat("record is ", input.total, " bytes, truncated to the ", MAX_KIVOL_RECORD_BYTES, " byte limit"),
        input.line_no);
  }
  std::optional<ParseResult> block = parse_block(draft);
  place_inline(draft);
  KeyLines key_line(input);
  // A block whose root is not an object, or is an empty object, places nothing.
  if (block && block->root.is_object() && !block->root.as_object().empty()) {
    place_block(draft, block->root.as_object(), key_line);
  }
  if (validate_) validate_fields(draft, *cache_, key_line);

  rec.values = Value(std::move(obj));
  return rec;
}

}  // namespace kivo::kivol

// ---------------------------------------------------------------------------
// Readers.

namespace kivo {

using namespace kivol;

// Both limits are checked before build, so a text over either limit fails at that record without
// building it.
std::expected<KivolDocument, KivolError> parse_lines_with(std::string_view text, bool validate) {
  auto started = ReaderCore::start(text, validate);
  if (!started) return std::unexpected(std::move(started.error()));
  ReaderCore& core = *started;
  KivolDocument doc;
  UnfoldBudget budget(text.size());
  Interrupt* const stop = current_interrupt();
  RecordInput input;
  for (;;) {
    auto found = core.next_input(text, input);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    // The caller sees the Interrupt stopped and discards `doc`.
    if (stop != nullptr && doc.records.size() % kPollRecords == 0 && stop->poll()) break;
    if (doc.records.size() >= MAX_KIVOL_RECORDS) {
      return std::unexpected(error(KivolErrorKind::LimitExceeded, input.line_no,
                                   cat("more than ", MAX_KIVOL_RECORDS, " records in an in-memory parse")));
    }
    const std::size_t list = *core.current_field_list();
    if (auto over = budget.charge(core.field_lists()[list], list, input)) {
      return std::unexpected(std::move(*over));
    }
    KivolRecord rec = core.build(list, input);
    doc.records.push_back(std::move(rec.values));
    doc.record_lines.push_back(rec.line);
    doc.record_field_lists.push_back(rec.field_list);
    for (auto& d : rec.diagnostics) doc.diagnostics.push_back(std::move(d));
  }
  // Diagnostics raised after the last record, such as trailing orphans, go last.
  for (auto& d : core.take_pending_diagnostics()) doc.diagnostics.push_back(std::move(d));
  // Moves the lists out; the core is not used afterward.
  doc.field_lists = std::move(core.own_field_lists());
  doc.version = core.version();
  doc.skipped_patterns = core.take_skipped_patterns();
  return doc;
}

// Both file and parse failures are wrapped into KivolStreamError.
std::expected<KivolDocument, KivolStreamError> load_file(const std::string& path, bool validate,
                                                         std::size_t max_bytes) {
  auto text = read_text_file(path, max_bytes);
  if (!text) return std::unexpected(KivolStreamError{std::move(text.error())});
  auto doc = parse_lines_with(*text, validate);
  if (!doc) return std::unexpected(KivolStreamError{std::move(doc.error())});
  return std::move(*doc);
}

// Stores a view, so the caller's text must outlive the stream.
KivolStream::KivolStream(std::string_view text, std::unique_ptr<ReaderCore> core) noexcept
    : text_(text), core_(std::move(core)) {}
KivolStream::KivolStream(KivolStream&&) noexcept = default;
KivolStream& KivolStream::operator=(KivolStream&&) noexcept = default;
KivolStream::~KivolStream() = default;

std::expected<KivolStream, KivolError> KivolStream::open(std::string_view text, bool validate) {
  auto core = ReaderCore::start(text, validate);
  if (!core) return std::unexpected(std::move(core.error()));
  return KivolStream(text, std::make_unique<ReaderCore>(std::move(*core)));
}

// A record's diagnostics go into the stream's tally. At the end, the pending trailing ones are
// added instead. Errors pass through untouched.
std::expected<std::optional<KivolRecord>, KivolError> KivolStream::next() {
  auto item = core_->next_item(text_);
  if (item) {
    if (*item) {
      core_->stream_diagnostics().add((*item)->diagnostics);
    } else {
      core_->stream_diagnostics().add_trailing(core_->pending_diagnostics());
    }
  }
  return item;
}

std::uint32_t KivolStream::version() const noexcept { return core_->version(); }
const std::vector<FieldList>& KivolStream::field_lists() const noexcept { return core_->field_lists(); }
// Diagnostics raised after the last record returned, still pending in the core.
const std::vector<Diagnostic>& KivolStream::trailing_diagnostics() const noexcept {
  return core_->pending_diagnostics();
}
const std::vector<Diagnostic>& KivolStream::diagnostics() const noexcept {
  return core_->stream_diagnostics().kept();
}
std::size_t KivolStream::diagnostic_count() const noexcept { return core_->stream_diagnostics().count(); }

}  // namespace kivo
