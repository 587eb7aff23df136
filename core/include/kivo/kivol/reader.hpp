// KIVOL readers: the whole-document parse (from text or a file), the
// in-memory stream over a borrowed text and the file stream. All of them
// read the same way: a byte order mark, blank and comment lines before the
// `!kivol 1` prologue are skipped, the prologue is checked, and each record
// line with its indented block becomes one record under the field list in
// effect. Hard errors end the reading; everything else is a Diagnostic on
// the record it belongs to.
//
// An installed Interrupt (kivo/support/interrupt.hpp) is polled every 256
// records by the whole-document parse; a stopped parse returns what it read,
// which the caller discards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/kivol/model.hpp"
#include "kivo/kivol/ranges.hpp"

namespace kivo {

namespace kivol {
class ReaderCore;
}

// Whole-document parse: every record of `text`, or the first hard error (then
// nothing read so far is returned). `validate` turns on the validating mode,
// which reports declared constraint violations as ConstraintViolation
// diagnostics. More than MAX_KIVOL_RECORDS records, or more cells or decoded
// bytes than kivol_cell_limit / kivol_decoded_limit allow for the text, is
// LimitExceeded.
std::expected<KivolDocument, KivolError> parse_lines_with(std::string_view text, bool validate);

// The same parse on the ranges of the text (kivo/kivol/ranges.hpp), read on
// `read.threads` threads: the same document or the same first hard error.
std::expected<KivolDocument, KivolError> parse_lines_with(std::string_view text, bool validate,
                                                          const KivolReadOptions& read);

// Largest file load_file reads: a bound on memory for paths that name an
// endless device or a huge file.
inline constexpr std::size_t MAX_KIVOL_LOAD_BYTES = std::size_t{1} << 30;

// Reads a file as UTF-8 text and parses it whole. A read failure (also
// invalid UTF-8, and EFBIG past `max_bytes`) is the FileError of
// read_text_file.
std::expected<KivolDocument, KivolStreamError> load_file(const std::string& path, bool validate,
                                                         std::size_t max_bytes = MAX_KIVOL_LOAD_BYTES);
std::expected<KivolDocument, KivolStreamError> load_file(const std::string& path, bool validate,
                                                         const KivolReadOptions& read,
                                                         std::size_t max_bytes = MAX_KIVOL_LOAD_BYTES);

// Diagnostics a stream keeps for diagnostics(): a stream over an endless file
// whose every record fails a cast must not grow without bound, and the first
// thousand say what is wrong. diagnostic_count() counts them all.
inline constexpr std::size_t MAX_KIVOL_STREAM_DIAGNOSTICS = 1000;

// In-memory stream: yields the records of a text one at a time, holding one
// record and the field lists. The text is borrowed, not copied: it must stay
// alive and unchanged while the stream is used. Errors of the prologue are
// reported by open(); a hard error in the body is reported by the next()
// that meets it, and every later next() gives the end. There is no record
// limit.
class KivolStream {
 public:
  static std::expected<KivolStream, KivolError> open(std::string_view text, bool validate);

  KivolStream(KivolStream&&) noexcept;
  KivolStream& operator=(KivolStream&&) noexcept;
  ~KivolStream();

  // The next record, nothing at the end, or the hard error that ends the stream.
  std::expected<std::optional<KivolRecord>, KivolError> next();

  std::uint32_t version() const noexcept;
  // The field lists seen so far, in declaration order.
  const std::vector<FieldList>& field_lists() const noexcept;
  // Diagnostics after the last record (orphan lines); empty between records.
  const std::vector<Diagnostic>& trailing_diagnostics() const noexcept;
  // The diagnostics met so far, in the order of the whole-document parse:
  // those of every record yielded, then, once next() has given the end, the
  // trailing ones; at most MAX_KIVOL_STREAM_DIAGNOSTICS, the first ones.
  const std::vector<Diagnostic>& diagnostics() const noexcept;
  // How many diagnostics diagnostics() has met, kept or not.
  std::size_t diagnostic_count() const noexcept;

 private:
  KivolStream(std::string_view text, std::unique_ptr<kivol::ReaderCore> core) noexcept;
  std::string_view text_;
  std::unique_ptr<kivol::ReaderCore> core_;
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
  static std::expected<KivolFileStream, KivolStreamError> open(const std::string& path, bool validate);

  KivolFileStream(KivolFileStream&&) noexcept;
  KivolFileStream& operator=(KivolFileStream&&) noexcept;
  ~KivolFileStream();

  // The next record, nothing at the end, or the error that ends the stream;
  // after an error or the end every later call gives the end.
  std::expected<std::optional<KivolRecord>, KivolStreamError> next();

  // The next records as canonical JSON, the bytes write_json gives for each
  // record's values, appended to `out`: one at least, then more until `out`
  // has grown by `min_bytes` or the records end. Each is followed by a line
  // feed when `lines`, otherwise preceded by a comma unless it is the
  // stream's first record. Gives the number written (0 at the end) or the
  // error that ends the stream, with `out` holding the records before it.
  // Diagnostics are kept as next() keeps them.
  std::expected<std::size_t, KivolStreamError> write_json(std::string& out, std::size_t min_bytes,
                                                          bool lines);

  std::uint32_t version() const noexcept;
  const std::vector<FieldList>& field_lists() const noexcept;
  // Diagnostics recorded after the last record.
  const std::vector<Diagnostic>& trailing_diagnostics() const noexcept;
  // As for the in-memory stream.
  const std::vector<Diagnostic>& diagnostics() const noexcept;
  std::size_t diagnostic_count() const noexcept;

  // Bytes currently reserved by the stream's line and record buffers; lets
  // tests check that memory stays near the cap.
  std::size_t buffer_capacity() const noexcept;

  // Bytes of the file consumed so far (read and not still buffered); for
  // progress reports against the file's size.
  std::uint64_t bytes_read() const noexcept;

  struct Impl;

 private:
  explicit KivolFileStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo
