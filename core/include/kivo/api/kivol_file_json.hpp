// The JSON projections of a KIVOL file, made a piece at a time from the file
// stream: the canonical JSON array or NDJSON of its records, byte for byte
// what kivol_text_to_json / kivol_text_to_ndjson give for the file's text,
// in memory bounded by one record and the piece asked for, whatever the
// file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kivo/kivol/reader.hpp"

namespace kivo {

class KivolFileJson {
 public:
  enum class Shape { Array, Lines };

  // Opens the file and reads its prologue (errors as KivolFileStream::open).
  static std::expected<KivolFileJson, KivolStreamError> open(const std::string& path, bool validate,
                                                             Shape shape);

  // Appends the output of the next records (one at least) to `out` until it
  // has grown by at least `min_bytes` or the records end (then with the array's closing
  // bracket). False once everything has been written; the stream's error
  // otherwise, after which the output is incomplete.
  std::expected<bool, KivolStreamError> fill(std::string& out, std::size_t min_bytes);

  std::size_t records() const noexcept { return records_; }
  std::uint64_t bytes_read() const noexcept { return stream_.bytes_read(); }
  const std::vector<Diagnostic>& diagnostics() const noexcept { return stream_.diagnostics(); }
  std::size_t diagnostic_count() const noexcept { return stream_.diagnostic_count(); }

 private:
  KivolFileJson(KivolFileStream&& stream, Shape shape) noexcept : stream_(std::move(stream)), shape_(shape) {}

  KivolFileStream stream_;
  Shape shape_;
  std::size_t records_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace kivo
