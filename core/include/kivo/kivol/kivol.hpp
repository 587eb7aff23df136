// KIVOL: the line-per-record format beside KIVO text. A document is a
// `!kivol 1` prologue, `!fields` declarations and record lines whose values
// follow the field list in effect, each record optionally followed by an
// indented block of KIVO text for its block fields.
//
// Problems come in two tiers: a hard error (KivolError) ends the operation,
// a Diagnostic is attached to a record and reading goes on. Nothing here
// throws; every operation returns its result or its error as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kivo/model/document.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"

namespace kivo {

// ---------------------------------------------------------------------------
// Limits. Exported to Python under the same names.

// The only version the reader accepts and the one the writer writes.
inline constexpr std::uint32_t KIVOL_VERSION = 1;
// Bytes of one record (record line plus its block). The reader truncates a
// larger record with a RecordTruncated diagnostic; the file stream never holds
// a longer line.
inline constexpr std::size_t MAX_KIVOL_RECORD_BYTES = 16777216;
// Fields in one field list (reader: LimitExceeded, writer: Unwritable).
inline constexpr std::size_t MAX_KIVOL_FIELDS = 4096;
// Bytes of one field name (reader: LimitExceeded, writer: Unwritable).
inline constexpr std::size_t MAX_KIVOL_FIELD_NAME_BYTES = 255;
// Field lists in one document (reader: LimitExceeded).
inline constexpr std::size_t MAX_KIVOL_FIELD_LISTS = 65536;
// Records in one whole-document parse (LimitExceeded); streams have no limit.
inline constexpr std::size_t MAX_KIVOL_RECORDS = 16777216;

// What one whole-document parse or text-to-projection may unfold into,
// LimitExceeded past either bound; streams hold one record at a time and
// have neither. These four constants are not exported to Python. A record line of two bytes (";") under a 4,096-field list is
// 4,096 cells, each a key and a value in memory (about 80 bytes) or a JSON
// member, so without these 47.6 KB of text became 3.2 GB of records or
// 521 MB of JSON. Both bounds grow with the text, so large documents of
// ordinary records parse (1M three-field records are some 3M cells from
// about 20 MB of text), and small texts get a fixed allowance.
//
// Cells: each record counts the fields of its field list. The limit is
// kivol_cell_limit(text bytes) = max(MIN_KIVOL_CELL_LIMIT,
// KIVOL_CELLS_PER_TEXT_BYTE * text bytes). Records with values take two
// bytes or more of text per cell ("1; 2; 3"), so 4 cells per byte leaves
// room for sparse records (all-null ";" lines under lists of 8 fields)
// while a text unfolds into at most some 300 times its size in records;
// 1M cells is about 80 MB of records.
inline constexpr std::size_t MIN_KIVOL_CELL_LIMIT = std::size_t{1} << 20;
inline constexpr std::size_t KIVOL_CELLS_PER_TEXT_BYTE = 4;
// Decoded bytes: each record counts the bytes of its field list's names
// (every record holds every name as a key) plus its record line and block.
// The limit is kivol_decoded_limit(text bytes) = max(MIN_KIVOL_DECODED_LIMIT,
// KIVOL_DECODED_PER_TEXT_BYTE * text bytes): long names over short records
// (255-byte names over ";" lines) pass it long before the cell limit.
inline constexpr std::size_t MIN_KIVOL_DECODED_LIMIT = std::size_t{64} << 20;
inline constexpr std::size_t KIVOL_DECODED_PER_TEXT_BYTE = 64;

constexpr std::size_t kivol_cell_limit(std::size_t text_bytes) noexcept {
  const std::size_t scaled = text_bytes > SIZE_MAX / KIVOL_CELLS_PER_TEXT_BYTE
                                 ? SIZE_MAX
                                 : text_bytes * KIVOL_CELLS_PER_TEXT_BYTE;
  return scaled < MIN_KIVOL_CELL_LIMIT ? MIN_KIVOL_CELL_LIMIT : scaled;
}
constexpr std::size_t kivol_decoded_limit(std::size_t text_bytes) noexcept {
  const std::size_t scaled = text_bytes > SIZE_MAX / KIVOL_DECODED_PER_TEXT_BYTE
                                 ? SIZE_MAX
                                 : text_bytes * KIVOL_DECODED_PER_TEXT_BYTE;
  return scaled < MIN_KIVOL_DECODED_LIMIT ? MIN_KIVOL_DECODED_LIMIT : scaled;
}

// Texts quoted in messages are cut to at most this many bytes by elide().
inline constexpr std::size_t KIVOL_ELIDE_BYTES = 48;

// Shortens quoted input for messages: a text of at most 48 bytes is returned
// unchanged; a longer one is cut at the last character boundary not beyond
// byte 48 and "…" is appended.
std::string elide(std::string_view text);

// ---------------------------------------------------------------------------
// Data model.

// One field declaration of a `!fields` line.
struct FieldDecl {
  std::string name;                      // 1 to 255 bytes
  std::optional<std::string> type_hint;  // text between `(` and `)`, trimmed; may be empty
  Constraints constraints;               // from the bracket text; all absent without brackets
  bool block = false;                    // the bracket text holds the item `block`

  // The declared type: the type hint when present, else the constraint type
  // name when present, else none. Inline values are cast with it.
  std::optional<std::string_view> declared_type() const noexcept {
    if (type_hint) return std::string_view(*type_hint);
    if (constraints.type_name) return std::string_view(*constraints.type_name);
    return std::nullopt;
  }

  friend bool operator==(const FieldDecl&, const FieldDecl&) = default;
};

// One `!fields` declaration.
struct FieldList {
  std::vector<FieldDecl> fields;  // in the order written
  std::size_t arity = 0;          // number of non-block fields
  std::size_t line = 0;           // line number of the `!fields` line

  friend bool operator==(const FieldList&, const FieldList&) = default;
};

// Soft observations; the names are the texts users see.
enum class DiagnosticKind : std::uint8_t {
  MissingFields = 0,          // fewer inline values than the arity
  ExtraFields = 1,            // more inline values than the arity
  CastFailed = 2,             // an inline value does not parse as its declared type
  UnknownBlockKey = 3,        // a block key names no declared field
  BlockFieldNotDeclared = 4,  // a block key names a field that is not a block field
  OrphanBlockLine = 5,        // an indented line where no record is open
  ConstraintViolation = 6,    // validating mode: a value breaks its field's constraints
  RecordTruncated = 7,        // the record passed the size limit, or its block a parser limit
};

// "MissingFields", "ExtraFields", ...
std::string_view diagnostic_kind_name(DiagnosticKind kind) noexcept;

struct Diagnostic {
  DiagnosticKind kind = DiagnosticKind::MissingFields;
  std::string message;
  // The record it belongs to; for one raised before a record, the next record.
  std::size_t record_index = 0;
  std::size_t line = 0;  // the line the observation refers to

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// Hard errors; the names are the texts users see.
enum class KivolErrorKind : std::uint8_t {
  MissingPrologue = 0,       // first significant line is not a well-formed prologue
  UnsupportedVersion = 1,    // the prologue names a version other than 1
  UnknownDirective = 2,      // a `!` line that is neither prologue nor field list
  NoFieldList = 3,           // a record line before any field list
  MalformedFieldList = 4,    // a field-list line breaks the declaration grammar
  DuplicateField = 5,        // a field list declares a name twice
  MarkerChain = 6,           // a field declaration carries `:name...`
  NonDeterministicHint = 7,  // a field's type is one of the random types
  BlockWithType = 8,         // a block field also declares a type
  ZeroArity = 9,             // every field of a list is a block field
  Unwritable = 10,           // the writer meets data that has no KIVOL rendering
  LimitExceeded = 11,        // a limit passed where the reader treats it as fatal
};

// "MissingPrologue", "UnsupportedVersion", ...
std::string_view kivol_error_kind_name(KivolErrorKind kind) noexcept;

struct KivolError {
  KivolErrorKind kind = KivolErrorKind::MissingPrologue;
  std::size_t line = 0;  // line of the offending input; 0 for writer errors
  std::string message;

  // "KIVOL {kind} at line {line}: {message}", the text of the Python exception.
  std::string display() const;

  friend bool operator==(const KivolError&, const KivolError&) = default;
};

// The file stream's error: a format error, or an input/output failure (open,
// read, or a line that is not valid UTF-8, which has code 0 and a message
// that starts "line N is not valid UTF-8").
struct KivolStreamError {
  std::variant<KivolError, FileError> error;
  // Set when the file could not be opened at all (the path, permissions),
  // as opposed to a failure while reading an opened file.
  bool at_open = false;

  bool is_io() const noexcept { return error.index() == 1; }
  const KivolError* kivol() const noexcept { return std::get_if<KivolError>(&error); }
  const FileError* io() const noexcept { return std::get_if<FileError>(&error); }
  // The KivolError display form, or the FileError message.
  std::string message() const;
};

// One record as the reader produces it.
struct KivolRecord {
  Value values;                         // an Object keyed by field name, every field present
  std::vector<Diagnostic> diagnostics;  // in the order they were raised
  std::size_t index = 0;                // 0-based position in the document
  std::size_t line = 0;                 // line number of the record line
  std::size_t field_list = 0;           // index of the field list in effect
};

// A whole document read in memory. `records`, `record_lines` and
// `record_field_lists` always have the same length.
struct KivolDocument {
  std::vector<Value> records;                  // one Object per record, in order
  std::uint32_t version = KIVOL_VERSION;       // from the prologue
  std::vector<Diagnostic> diagnostics;         // per record in order, then trailing ones
  std::vector<FieldList> field_lists;          // in declaration order
  std::vector<std::size_t> record_lines;       // line of each record line
  std::vector<std::size_t> record_field_lists; // index into field_lists per record
  // Validation only: the `pattern` constraints that were not applied, under
  // the field name and the line of their field list.
  std::vector<SkippedPattern> skipped_patterns;

  // Canonical JSON array of the records: "[r0,r1,...]", "[]" when empty.
  std::string to_json() const;
  // Canonical NDJSON: each record followed by a line feed; "" when empty.
  std::string to_ndjson() const;
  // Canonical KIVOL text (write_document). Never fails for a parsed document.
  std::expected<std::string, KivolError> to_kivol() const;
};

// ---------------------------------------------------------------------------
// Line layer and record builder.

// Checks one trimmed prologue line ("!kivol 1") and returns its version.
std::expected<std::uint32_t, KivolError> parse_prologue(std::string_view line, std::size_t line_no);

// Casts an inline value with an explicit type: "int", "bool", "float" and
// "string" are strict (nothing when the text does not parse, or a float is not
// finite); any other type text falls back to cast_inline.
std::optional<Value> cast_typed_checked(std::string_view text, std::string_view type);

// Casts an untyped inline value: a text of two or more bytes that starts and
// ends with the same quote character is a String of the whole text, quotes
// included; anything else is typed by its KIVO spelling (`cast`).
Value cast_inline(std::string_view text);

// Top-level keys of a block text and the line each first appears on, numbered
// from `first_line`. Keys of nested (more indented) lines are ignored.
std::unordered_map<std::string, std::size_t> block_key_lines(std::string_view block,
                                                             std::size_t first_line);

namespace detail {
// Per-reader caches: compiled validation patterns (one per distinct pattern),
// the field lookup and the empty record of the field list in effect.
struct ReaderCache;
struct ReaderCacheDelete {
  void operator()(ReaderCache* p) const noexcept;
};
}  // namespace detail

// What the block collector hands to ReaderCore::build for one record.
struct RecordInput {
  bool truncated = false;         // the record passed MAX_KIVOL_RECORD_BYTES
  std::size_t total = 0;          // record line + block bytes before truncation (saturating)
  std::string_view line;          // the trimmed record line, possibly cut
  std::string_view block;         // the block text, possibly cut or empty
  std::size_t line_no = 0;        // line number of the record line
  std::size_t block_first_line = 0;  // line number of the block's first line; 0 without block
};

// The reader state shared by the in-memory readers and the file stream. It
// refers to the input text (passed to next_item) but does not own it.
class ReaderCore {
 public:
  // One result of classify().
  enum class LineClass : std::uint8_t { Skip, Record };

  ReaderCore();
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

  // Classifies one trimmed, non-empty, non-indented line: toggles and skips
  // block comments, processes `!fields` and repeated prologue lines (Skip),
  // skips comments, and reports every other line as a record line.
  std::expected<LineClass, KivolError> classify(std::string_view line, std::size_t line_no);

  // Builds one record from its collected input. Never fails: everything it
  // finds is a diagnostic. Advances the record count and takes over the
  // pending diagnostics.
  KivolRecord build(std::size_t field_list, const RecordInput& input);

  // The line layer and block collection of next_item without the build:
  // fills `input` with the next record's line and block (views into `text`)
  // and returns true; false at the end of input. The record is for the
  // current field list; the caller builds it or accounts for it with
  // skip_record.
  std::expected<bool, KivolError> next_input(std::string_view text, RecordInput& input);

  // Accounts for a record found by next_input that is not built: advances
  // the record count and drops the pending diagnostics, as build would.
  void skip_record() noexcept {
    ++records_emitted_;
    pending_diags_.clear();
  }

  // Appends the OrphanBlockLine diagnostic of an indented line outside a record.
  void add_orphan(std::string_view trimmed_line, std::size_t line_no);

  std::uint32_t version() const noexcept { return version_; }
  const std::vector<FieldList>& field_lists() const noexcept { return field_lists_; }
  std::vector<FieldList>& field_lists() noexcept { return field_lists_; }
  std::optional<std::size_t> current_field_list() const noexcept { return current_; }
  // Diagnostics raised since the last record: at the end of input, the
  // trailing diagnostics.
  const std::vector<Diagnostic>& pending_diagnostics() const noexcept { return pending_diags_; }
  std::vector<Diagnostic> take_pending_diagnostics() noexcept { return std::move(pending_diags_); }
  // The `pattern` constraints validation did not apply so far.
  std::vector<SkippedPattern> take_skipped_patterns();
  std::size_t records_emitted() const noexcept { return records_emitted_; }
  bool finished() const noexcept { return finished_; }
  bool validate() const noexcept { return validate_; }
  bool in_block_comment() const noexcept { return in_block_comment_; }

  // Used by readers with their own line source (the file stream).
  void set_version(std::uint32_t v) noexcept { version_ = v; }
  void set_validate(bool v) noexcept { validate_ = v; }
  void set_finished() noexcept { finished_ = true; }
  void set_in_block_comment(bool v) noexcept { in_block_comment_ = v; }

 private:
  struct PendingLine {
    std::size_t start = 0, end = 0, line_no = 0;
  };

  std::expected<void, KivolError> field_list_line(std::string_view rest, std::size_t line_no);

  std::optional<PendingLine> pending_line_;
  std::optional<std::size_t> current_;
  std::vector<Diagnostic> pending_diags_;
  std::vector<FieldList> field_lists_;
  std::size_t position_ = 0;
  std::size_t next_line_ = 1;
  std::size_t records_emitted_ = 0;
  std::uint32_t version_ = KIVOL_VERSION;
  bool in_block_comment_ = false;
  bool finished_ = false;
  bool validate_ = false;
  std::unique_ptr<detail::ReaderCache, detail::ReaderCacheDelete> cache_;
};

// ---------------------------------------------------------------------------
// Readers.

// Whole-document parse: every record of `text`, or the first hard error (then
// nothing read so far is returned). `validate` turns on the validating mode,
// which reports declared constraint violations as ConstraintViolation
// diagnostics. More than MAX_KIVOL_RECORDS records, or more cells or decoded
// bytes than kivol_cell_limit / kivol_decoded_limit allow for the text, is
// LimitExceeded.
std::expected<KivolDocument, KivolError> parse_lines_with(std::string_view text, bool validate);

// Largest file load_file reads: a bound on memory for paths that name an
// endless device or a huge file.
inline constexpr std::size_t MAX_KIVOL_LOAD_BYTES = std::size_t{1} << 30;

// Reads a file as UTF-8 text and parses it whole. A read failure (also
// invalid UTF-8, and EFBIG past `max_bytes`) is the FileError of
// read_text_file.
std::expected<KivolDocument, KivolStreamError> load_file(const std::string& path, bool validate,
                                                         std::size_t max_bytes = MAX_KIVOL_LOAD_BYTES);

// In-memory stream over an owned copy of the text: yields records one at a
// time. Errors of the prologue are reported by open(); a hard error in the
// body is reported by the next() that meets it, and every later next() gives
// the end.
class KivolStream {
 public:
  static std::expected<KivolStream, KivolError> open(std::string text, bool validate);

  // The next record, nothing at the end, or the hard error that ends the stream.
  std::expected<std::optional<KivolRecord>, KivolError> next();

  std::uint32_t version() const noexcept { return core_.version(); }
  const std::vector<FieldList>& field_lists() const noexcept { return core_.field_lists(); }
  // Diagnostics after the last record (orphan lines); empty between records.
  const std::vector<Diagnostic>& trailing_diagnostics() const noexcept {
    return core_.pending_diagnostics();
  }
  bool finished() const noexcept { return core_.finished(); }

 private:
  KivolStream(std::unique_ptr<std::string> text, ReaderCore core)
      : text_(std::move(text)), core_(std::move(core)) {}
  std::unique_ptr<std::string> text_;  // stable address; the core refers into it
  ReaderCore core_;
};

// File stream: reads the file through an 8192-byte buffer, holding at most
// one line and one record of up to MAX_KIVOL_RECORD_BYTES each, whatever the
// file size. Bytes of a longer line or record are counted, not stored, so a
// RecordTruncated diagnostic names the record's true size (its record line
// counted as read, before trimming). Lines must be UTF-8; carriage returns
// before line feeds are dropped. Otherwise it reads as the in-memory reader.
class KivolFileStream {
 public:
  // Opens the file and reads up to and including the prologue. Open and read
  // failures are input/output errors; a missing or wrong prologue is a
  // KivolError.
  static std::expected<KivolFileStream, KivolStreamError> open(const std::string& path,
                                                               bool validate);

  KivolFileStream(KivolFileStream&&) noexcept;
  KivolFileStream& operator=(KivolFileStream&&) noexcept;
  ~KivolFileStream();

  // The next record, nothing at the end, or the error that ends the stream.
  std::expected<std::optional<KivolRecord>, KivolStreamError> next();

  std::uint32_t version() const noexcept;
  const std::vector<FieldList>& field_lists() const noexcept;
  // Diagnostics recorded after the last record.
  const std::vector<Diagnostic>& trailing_diagnostics() const noexcept;
  bool finished() const noexcept;

  // Bytes currently reserved by the stream's line and record buffers; lets
  // tests check that memory stays near the cap.
  std::size_t buffer_capacity() const noexcept;

  struct Impl;

 private:
  explicit KivolFileStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Canonical writer. Every error is Unwritable with line 0.

// "!kivol 1\n" followed by write_group of the records.
std::expected<std::string, KivolError> write_lines(std::span<const FieldDecl> fields,
                                                   std::span<const Value> records);

// Appends one `!fields` line and the records. Checks the field list, promotes
// fields whose values have no inline form to block fields, and writes each
// record as one inline line plus indented KIVO text for its block fields.
// On failure `out` holds partial output, which the caller discards.
std::expected<void, KivolError> write_group(std::string& out, std::span<const FieldDecl> fields,
                                            std::span<const Value> records);

// The prologue, then each maximal run of records sharing a field list written
// with write_group; a document without records writes its first field list.
std::expected<std::string, KivolError> write_document(const KivolDocument& doc);

// Whether an inline text must be quoted so that it reads back as the same
// String under the field's declared type (or none).
bool inline_needs_quote(std::string_view text, std::optional<std::string_view> declared_type);

// Shortest round-trip decimal without exponent, ".0" added when it has no
// '.'; nothing for a non-finite number.
void write_float(std::string& out, double f);
// The same text without the ".0" suffix (5.0 gives "5").
std::string trim_float(double f);

// The one-line KIVO text of a scalar for a block, or nothing when it has none.
std::optional<std::string> kivo_scalar(const Value& v);
// Writes one key of a block as KIVO text at `indent` spaces.
void write_kivo_entry(std::string& out, std::string_view key, const Value& v, std::size_t indent,
                      int depth);
// Writes "key |+" and the lines of `text` at indent + 2.
void write_kivo_multiline(std::string& out, std::string_view key, std::string_view text,
                          std::size_t indent);

// ---------------------------------------------------------------------------
// JSON projections, through the canonical JSON writer.

// "[" records joined by "," "]".
std::string records_to_json(std::span<const Value> records);
// Each record followed by a line feed.
std::string records_to_ndjson(std::span<const Value> records);

// Whole-document parse followed by the projection; the parse's hard error
// (the same limits included) instead of any output. Equal to parse_lines_with(...)->to_json() and
// ->to_ndjson(), made without building the document where possible.
std::expected<std::string, KivolError> kivol_text_to_json(std::string_view text, bool validate);
std::expected<std::string, KivolError> kivol_text_to_ndjson(std::string_view text, bool validate);

}  // namespace kivo
