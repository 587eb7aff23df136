// The reader state shared by the whole-document parse, the projections, the
// in-memory stream and the file stream: the line layer (prologue, comments,
// directives, field lists) and the record builder. The in-memory readers
// feed it a text; the file stream feeds it its own lines one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo/kivol/model.hpp"
#include "kivo/kivol/reader.hpp"

namespace kivo::kivol {

// Checks one trimmed prologue line ("!kivol 1") and returns its version.
std::expected<std::uint32_t, KivolError> parse_prologue(std::string_view line, std::size_t line_no);

// Top-level keys of a block text and the line each first appears on, numbered
// from `first_line`. Keys of nested (more indented) lines are ignored.
std::unordered_map<std::string, std::size_t> block_key_lines(std::string_view block, std::size_t first_line);

// What the block collector hands to ReaderCore::build for one record.
struct RecordInput {
  bool truncated = false;            // the record passed MAX_KIVOL_RECORD_BYTES
  std::size_t total = 0;             // record line + block bytes before truncation (saturating)
  std::string_view line;             // the trimmed record line, possibly cut
  std::string_view block;            // the block text, possibly cut or empty
  std::size_t line_no = 0;           // line number of the record line
  std::size_t block_first_line = 0;  // line number of the block's first line; 0 without block
};

// What a stream has yielded in diagnostics: the first
// MAX_KIVOL_STREAM_DIAGNOSTICS kept, all counted.
class StreamDiagnostics {
 public:
  // The diagnostics of one record yielded.
  void add(const std::vector<Diagnostic>& diags);
  // The trailing diagnostics, at the stream's end; only the first call counts.
  void add_trailing(const std::vector<Diagnostic>& diags) {
    if (trailing_added_) return;
    trailing_added_ = true;
    add(diags);
  }
  const std::vector<Diagnostic>& kept() const noexcept { return kept_; }
  std::size_t count() const noexcept { return count_; }

 private:
  std::vector<Diagnostic> kept_;
  std::size_t count_ = 0;
  bool trailing_added_ = false;
};

// Per-reader caches: compiled validation patterns (one per distinct pattern),
// the field lookup and the empty record of the field list in effect.
struct ReaderCache;

// Refers to the input text (passed to next_item) but does not own it.
class ReaderCore {
 public:
  // One result of classify().
  enum class LineClass : std::uint8_t { Skip, Record };

  // A reader positioned after a prologue of `version`, for a line source of
  // its own (the file stream).
  ReaderCore(std::uint32_t version, bool validate);
  ReaderCore(ReaderCore&&) noexcept;
  ReaderCore& operator=(ReaderCore&&) noexcept;
  ~ReaderCore();

  // Skips a byte order mark, blank and comment lines, checks the prologue and
  // returns a reader positioned after it.
  static std::expected<ReaderCore, KivolError> start(std::string_view text, bool validate);

  // The next record of `text` (the same text given to start), nothing at end
  // of input, or a hard error; after an error or the end the reader is
  // finished and yields nothing more.
  std::expected<std::optional<KivolRecord>, KivolError> next_item(std::string_view text);

  // The line layer and block collection of next_item without the build:
  // fills `input` with the next record's line and block (views into `text`)
  // and returns true; false at the end of input. The record is for the
  // current field list; the caller builds it or accounts for it with
  // skip_record.
  std::expected<bool, KivolError> next_input(std::string_view text, RecordInput& input);

  // Classifies one trimmed, non-empty, non-indented line: toggles and skips
  // block comments, processes `!fields` and repeated prologue lines (Skip),
  // skips comments, and reports every other line as a record line.
  std::expected<LineClass, KivolError> classify(std::string_view line, std::size_t line_no);

  // Builds one record from its collected input. Never fails: everything it
  // finds is a diagnostic. Advances the record count and takes over the
  // pending diagnostics.
  KivolRecord build(std::size_t field_list, const RecordInput& input);

  // Accounts for a record found by next_input that is not built: advances
  // the record count and drops the pending diagnostics, as build would.
  void skip_record() noexcept {
    ++records_emitted_;
    pending_diags_.clear();
  }

  // Appends the OrphanBlockLine diagnostic of an indented line outside a record.
  void add_orphan(std::string_view trimmed_line, std::size_t line_no);

  // Continues reading at `position` (a line start) numbered `line_no`, with
  // `field_list` in effect and nothing pending, as one range of a plan
  // (kivo/kivol/ranges.hpp). The field lists are the plan's, read once by its
  // scan: a `!fields` line met from here on makes the next of `lists` current
  // and raises the diagnostics `list_diagnostics` holds for it, instead of
  // being read again. Both must outlive the reader.
  void resume_at(std::size_t position, std::size_t line_no, std::optional<std::size_t> field_list,
                 const std::vector<FieldList>* lists,
                 const std::vector<std::vector<Diagnostic>>* list_diagnostics) noexcept {
    position_ = position;
    next_line_ = line_no;
    current_ = field_list;
    shared_lists_ = lists;
    shared_list_diags_ = list_diagnostics;
  }
  // Offset of the next unread line and the number it gets.
  std::size_t position() const noexcept { return position_; }
  std::size_t next_line() const noexcept { return next_line_; }
  // Records built or skipped so far.
  std::size_t records_emitted() const noexcept { return records_emitted_; }

  std::uint32_t version() const noexcept { return version_; }
  const std::vector<FieldList>& field_lists() const noexcept {
    return shared_lists_ != nullptr ? *shared_lists_ : field_lists_;
  }
  // The reader's own lists, to move out at the end (empty for a reader
  // resumed with a plan's lists).
  std::vector<FieldList>& own_field_lists() noexcept { return field_lists_; }
  std::optional<std::size_t> current_field_list() const noexcept { return current_; }
  // Diagnostics raised since the last record: at the end of input, the
  // trailing diagnostics.
  const std::vector<Diagnostic>& pending_diagnostics() const noexcept { return pending_diags_; }
  std::vector<Diagnostic> take_pending_diagnostics() noexcept { return std::move(pending_diags_); }
  // The `pattern` constraints validation did not apply so far.
  std::vector<SkippedPattern> take_skipped_patterns();
  bool finished() const noexcept { return finished_; }
  void set_finished() noexcept { finished_ = true; }
  // Kept by the streams, not by the whole-document parse.
  StreamDiagnostics& stream_diagnostics() noexcept { return stream_diags_; }
  const StreamDiagnostics& stream_diagnostics() const noexcept { return stream_diags_; }
  bool in_block_comment() const noexcept { return in_block_comment_; }
  void set_in_block_comment(bool v) noexcept { in_block_comment_ = v; }

 private:
  struct PendingLine {
    std::size_t start = 0, end = 0, line_no = 0;
  };

  std::expected<void, KivolError> field_list_line(std::string_view rest, std::size_t line_no);
  // The field list's fields as Null, in declaration order.
  const Object& empty_record(std::size_t field_list);

  const FieldList& list_at(std::size_t i) const noexcept { return field_lists()[i]; }

  std::optional<PendingLine> pending_line_;
  const std::vector<FieldList>* shared_lists_ = nullptr;
  const std::vector<std::vector<Diagnostic>>* shared_list_diags_ = nullptr;
  std::optional<std::size_t> current_;
  std::vector<Diagnostic> pending_diags_;
  std::vector<FieldList> field_lists_;
  StreamDiagnostics stream_diags_;
  std::size_t position_ = 0;
  std::size_t next_line_ = 1;
  std::size_t records_emitted_ = 0;
  std::uint32_t version_ = KIVOL_VERSION;
  bool in_block_comment_ = false;
  bool finished_ = false;
  bool validate_ = false;
  std::unique_ptr<ReaderCache> cache_;
};

}  // namespace kivo::kivol
