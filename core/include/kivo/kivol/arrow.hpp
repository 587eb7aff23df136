// KIVOL records as Arrow columns: the column types a document's records
// take, and the export of its schema, its batches and a stream of batches
// through the Arrow C data and C stream interfaces (arrow_abi.hpp), so that
// any Arrow consumer in the process reads them without a copy through
// Python objects.
//
// The type mapping. One column per field name, in the order the names are
// first seen over the field lists in declaration order (several field lists
// give one schema: the union of their fields). Each column collects the kinds
// its field contributes in every list, by declaration and by value:
//   - a declared `int`, `float`, `bool` or `string` type contributes that
//     kind, even when no record uses the list;
//   - a block field contributes "nested";
//   - every value a record holds contributes its own kind (int, float, bool,
//     string, or nested for a list or a mapping); null contributes nothing.
// The column type is then the narrowest that holds every kind:
//   nested anywhere                  -> Json (utf8 JSON text, see below)
//   nothing at all (only nulls)      -> Utf8
//   only bool                        -> Bool (bit-packed)
//   only int                         -> Int64
//   int and float, or only float     -> Float64
//   only string                      -> Utf8
//   anything else (a string or bool
//   beside numbers, bool with int)   -> Utf8, the values as text: ints in
//                                       decimal, floats as the KIVOL writer
//                                       prints them (`2.0`), bools `true` /
//                                       `false`
// A Json column holds each value as canonical JSON (keys sorted, a string as
// a quoted JSON string) and its field carries the extension name
// `arrow.json`, the name Arrow gives JSON text columns, so consumers that
// know it (pyarrow's `pa.json_()`) see JSON and the rest see plain utf8.
// Null, a missing field (one its record's field list does not declare) and
// a failed cast are null in every column type.
//
// Offsets: a Utf8 or Json column uses 32-bit offsets ("utf8") unless some
// batch's text for it could pass `utf8_limit` bytes (2^31 - 1, the largest
// 32-bit offset), judged before any batch is built from a bound per value
// (a string its bytes, 6 per byte plus 2 as JSON; a float 400 as text),
// and then 64-bit ones ("large_utf8") in every batch, since a stream keeps
// one schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/kivol/arrow_abi.hpp"
#include "kivo/kivol/model.hpp"
#include "kivo/kivol/reader.hpp"

namespace kivo {

enum class ArrowColumnType : std::uint8_t { Bool, Int64, Float64, Utf8, Json };

// "bool", "int64", "float64", "utf8", "json".
std::string_view arrow_column_type_name(ArrowColumnType type) noexcept;

struct ArrowColumn {
  std::string name;
  ArrowColumnType type = ArrowColumnType::Utf8;
  bool large_offsets = false;  // Utf8 and Json only: "large_utf8"

  friend bool operator==(const ArrowColumn&, const ArrowColumn&) = default;
};

// Rows of one batch unless asked otherwise: 64K rows of a few columns is a
// few megabytes, large enough that the per-batch cost of a consumer vanishes
// and small enough to stay in cache-friendly chunks.
inline constexpr std::size_t DEFAULT_ARROW_BATCH_ROWS = 65536;
// The largest 32-bit offset.
inline constexpr std::size_t MAX_ARROW_UTF8_BYTES = 2147483647;

struct ArrowExportOptions {
  std::size_t batch_rows = DEFAULT_ARROW_BATCH_ROWS;  // 0 is taken as 1
  unsigned threads = 1;                               // batches built at once; 0 is taken as 1
  // Text bytes of one batch's column past which the column takes 64-bit
  // offsets; only tests lower it, to reach the switch with small data.
  std::size_t utf8_limit = MAX_ARROW_UTF8_BYTES;
  // Bytes per range of a read on several threads (KivolReadOptions); 0
  // lets the planner choose, and only tests set it, to cut ranges anywhere.
  std::size_t range_bytes = 0;
};

// The columns of a document and where each field of each field list goes.
struct KivolArrowLayout {
  std::vector<ArrowColumn> columns;
  // field_columns[list][field]: the column of field `field` of field list `list`.
  std::vector<std::vector<std::uint32_t>> field_columns;
};

// Fills `out` with the schema: a struct of one nullable field per column.
// `out` is owned by the caller afterwards (release it once).
void export_arrow_schema(const KivolArrowLayout& layout, ArrowSchema* out);

// Records ready for export: their layout, their batches and their
// diagnostics. The records are held in a compact store of their own (a
// 16-byte cell per value and the text of the strings), which every stream
// exported shares and keeps alive until released; each stream starts at the
// first batch. Copies share the same state. Batches only read the store, so
// several are built at once on separate threads.
class KivolArrowReader {
 public:
  // The records of a parsed document (copied into the store).
  KivolArrowReader(const KivolDocument& doc, const ArrowExportOptions& options);

  // Reads `text` (the records, diagnostics and hard errors of
  // parse_lines_with) or the file at `path` (those of load_file) on
  // options.threads threads, straight into the store: a record line that
  // raises no diagnostic is cast into cells without building its record.
  static std::expected<KivolArrowReader, KivolError> from_text(std::string_view text, bool validate,
                                                               const ArrowExportOptions& options);
  static std::expected<KivolArrowReader, KivolStreamError> from_file(const std::string& path, bool validate,
                                                                     const ArrowExportOptions& options);

  const KivolArrowLayout& layout() const noexcept;
  std::size_t record_count() const noexcept;
  // Every diagnostic, in record order, then the trailing ones, as
  // KivolDocument::diagnostics holds them.
  const std::vector<Diagnostic>& diagnostics() const noexcept;
  std::size_t batch_count() const noexcept;
  // How many diagnostics belong to the records of each batch; diagnostics
  // after the last record (orphan lines) count in none.
  std::vector<std::size_t> batch_diagnostic_counts() const;

  void export_schema(ArrowSchema* out) const;
  // Batch `batch` (below batch_count()) as a struct array, 64-byte aligned
  // and padded buffers, owned by `out` (release it once).
  void export_batch(std::size_t batch, ArrowArray* out) const;
  // A stream of every batch from the first. With options.threads above 1 it
  // builds that many batches at once, each on its own thread, and hands
  // them out in order.
  void export_stream(ArrowArrayStream* out) const;

  struct State;

 private:
  explicit KivolArrowReader(std::shared_ptr<const State> state) noexcept;
  std::shared_ptr<const State> state_;
};

// The records a stream has not yet yielded, read to the end, as a document
// (its diagnostics those of these records and the trailing ones; its field
// lists every list the stream has seen). For exporting a stream.
std::expected<KivolDocument, KivolError> collect_rest(KivolStream& stream);
std::expected<KivolDocument, KivolStreamError> collect_rest(KivolFileStream& stream);

}  // namespace kivo
