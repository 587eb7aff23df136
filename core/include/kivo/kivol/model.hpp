// KIVOL's data model: the limits, field declarations and field lists, the
// diagnostics attached to records, the hard errors, and a record and a
// whole document as the readers produce them.
//
// Problems come in two tiers: a hard error (KivolError) ends the operation,
// a Diagnostic is attached to a record and reading goes on. Nothing in the
// KIVOL layer throws; every operation returns its result or its error as a
// value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo/model/document.hpp"
#include "kivo/model/pattern.hpp"
#include "kivo/model/value.hpp"
#include "kivo/support/file_io.hpp"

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
// have neither. These four constants are not exported to Python. A record
// line of two bytes (";") under a 4,096-field list is 4,096 cells, each a
// key and a value in memory (about 80 bytes) or a JSON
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
  const std::size_t scaled =
      text_bytes > SIZE_MAX / KIVOL_CELLS_PER_TEXT_BYTE ? SIZE_MAX : text_bytes * KIVOL_CELLS_PER_TEXT_BYTE;
  return scaled < MIN_KIVOL_CELL_LIMIT ? MIN_KIVOL_CELL_LIMIT : scaled;
}
constexpr std::size_t kivol_decoded_limit(std::size_t text_bytes) noexcept {
  const std::size_t scaled = text_bytes > SIZE_MAX / KIVOL_DECODED_PER_TEXT_BYTE
                                 ? SIZE_MAX
                                 : text_bytes * KIVOL_DECODED_PER_TEXT_BYTE;
  return scaled < MIN_KIVOL_DECODED_LIMIT ? MIN_KIVOL_DECODED_LIMIT : scaled;
}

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
  // A field declares a type the reader has no cast for (`score(flaot)`); its
  // values are read as if it declared none. Raised at the `!fields` line and
  // attached, like an orphan line, to the next record (or to the trailing
  // diagnostics when no record follows).
  UnknownFieldType = 8,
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
  std::vector<Value> records;                   // one Object per record, in order
  std::uint32_t version = KIVOL_VERSION;        // from the prologue
  std::vector<Diagnostic> diagnostics;          // per record in order, then trailing ones
  std::vector<FieldList> field_lists;           // in declaration order
  std::vector<std::size_t> record_lines;        // line of each record line
  std::vector<std::size_t> record_field_lists;  // index into field_lists per record
  // Validation only: the `pattern` constraints that were not applied, under
  // the field name and the line of their field list.
  std::vector<SkippedPattern> skipped_patterns;

  // The field list in effect for record `index`; null past the last record.
  const FieldList* field_list_for(std::size_t index) const noexcept {
    if (index >= records.size() || index >= record_field_lists.size()) return nullptr;
    const std::size_t list = record_field_lists[index];
    return list < field_lists.size() ? &field_lists[list] : nullptr;
  }

  // Canonical JSON array of the records: "[r0,r1,...]", "[]" when empty.
  std::string to_json() const;
  // Canonical NDJSON: each record followed by a line feed; "" when empty.
  std::string to_ndjson() const;
  // Canonical KIVOL text: the prologue, then each maximal run of records
  // sharing a field list as one `!fields` line and its records; a document
  // without records writes its first field list. Never fails for a parsed
  // document.
  std::expected<std::string, KivolError> to_kivol() const;
};

// Records from which delete_kivol_document hands freed memory back.
inline constexpr std::size_t KIVOL_TRIM_RECORDS = 16384;

// Deletes a document made with new. One of at least KIVOL_TRIM_RECORDS
// records then returns the freed memory to the system: its records are
// millions of small allocations, whose pages the C library otherwise keeps
// (about 1 GB for a million records of eleven fields, freed but still held
// by the process). Trimming walks the heap once, a few milliseconds per
// gigabyte, which a document of that size dwarfs.
void delete_kivol_document(KivolDocument* doc) noexcept;

}  // namespace kivo
