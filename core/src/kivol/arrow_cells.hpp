// The records of an Arrow reader in a compact row store: each record is its
// field list's index and one 16-byte cell per field, strings and JSON text in
// the chunk's byte pool. A record read straight from its record line costs
// its cells and its text bytes, against some 80 bytes and an allocation per
// value for a record built as a Value, so the reader holds several times
// less than a parsed document and writes it faster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/kivol/arrow.hpp"
#include "kivo/kivol/model.hpp"
#include "kivo/text/cast.hpp"

namespace kivo::kivol {

enum class CellTag : std::uint8_t { Null, Bool, Int, Float, String, Json };

struct Cell {
  CellTag tag = CellTag::Null;
  bool b = false;
  std::uint32_t len = 0;  // String and Json: bytes in the pool
  union {
    std::int64_t i = 0;
    double f;
    std::uint64_t offset;  // String and Json: where the bytes start in the pool
  };
};

// Consecutive records, as one range or one document gives them.
struct CellChunk {
  std::vector<Cell> cells;
  std::vector<std::size_t> starts{0};  // record r's cells are [starts[r], starts[r + 1])
  std::vector<std::uint32_t> lists;    // the field list of each record
  std::string pool;

  std::size_t records() const noexcept { return lists.size(); }

  void add_string(std::string_view s, CellTag tag = CellTag::String) {
    Cell c;
    c.tag = tag;
    c.offset = pool.size();
    c.len = static_cast<std::uint32_t>(s.size());
    pool.append(s);
    cells.push_back(c);
  }
  void add_scalar(const ScalarView& v);
  // A record value's cell: a list or a mapping as its canonical JSON.
  void add_value(const Value& v);
  void add_null() { cells.push_back(Cell{}); }
  void end_record(std::size_t list) {
    lists.push_back(static_cast<std::uint32_t>(list));
    starts.push_back(cells.size());
  }
  // A built record: the value of each field of `list`, in declaration order.
  void add_record(const Value& record, const FieldList& list, std::size_t list_index);

  std::string_view text(const Cell& c) const noexcept {
    return std::string_view(pool).substr(static_cast<std::size_t>(c.offset), c.len);
  }
};

// Every record of a read, in chunks, and what a document has beside them.
struct CellStore {
  std::vector<CellChunk> chunks;
  std::vector<std::size_t> first_record{0};  // of each chunk; one more entry: the total
  std::vector<FieldList> field_lists;
  std::vector<Diagnostic> diagnostics;

  std::size_t records() const noexcept { return first_record.back(); }
  void add_chunk(CellChunk&& chunk) {
    first_record.push_back(first_record.back() + chunk.records());
    chunks.push_back(std::move(chunk));
  }

  // The chunk holding record `index` (below records()).
  std::size_t chunk_of(std::size_t index) const noexcept;
};

// A document's records in cells.
CellStore cells_of(const KivolDocument& doc);

// Reads a text straight into cells: records without a block and without a
// diagnostic from their record line, every other record built as the
// whole-document parse builds it. The same records, diagnostics and hard
// errors as parse_lines_with(text, validate, read) gives.
std::expected<CellStore, KivolError> read_cells(std::string_view text, bool validate,
                                                const KivolReadOptions& read);

// The layout and batches of a store.
KivolArrowLayout lay_out(const CellStore& store, const ArrowExportOptions& options);
void build_batch(const KivolArrowLayout& layout, const CellStore& store, std::size_t begin, std::size_t end,
                 ArrowArray* out);

}  // namespace kivo::kivol
