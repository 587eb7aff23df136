// The Arrow schema and batches of a laid-out document. Every struct handed
// out owns what it points to through its private_data, and each child has
// its own, so a consumer may move a child out and release it on its own.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arrow_cells.hpp"
#include "arrow_internal.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/kivol/arrow.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/support/text_out.hpp"

namespace kivo {
namespace {

using kivol::AlignedBuffer;
using kivol::Cell;
using kivol::CellChunk;
using kivol::CellTag;

// ---------------------------------------------------------------------------
// Schema.

struct SchemaData {
  // A string literal, so the pointer that fill_schema hands out stays valid for the program's
  // lifetime.
  const char* format = "";  // a literal
  std::string name;
  std::string metadata;  // binary encoded key/value pairs; empty for none
  // The child structs themselves; `children` points into this vector. It is resized before any
  // child is filled, so those pointers never move.
  std::vector<ArrowSchema> child_storage;
  std::vector<ArrowSchema*> children;
};

// Releases each child that still has a release callback, then frees the owned data. A consumer
// that moved a child out has nulled that child's callback, so it is skipped. Returning early on
// null or an already released struct makes a second call harmless.
void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* data = static_cast<SchemaData*>(schema->private_data);
  for (ArrowSchema* child : data->children) {
    if (child->release != nullptr) child->release(child);
  }
  delete data;
  schema->release = nullptr;
}

void append_int32(std::string& out, std::int32_t n) {
  // Metadata integers are in the machine's byte order.
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

// The metadata of a JSON text column: the extension name Arrow gives JSON
// stored as utf8, and its (empty) extension metadata.
std::string json_metadata() {
  std::string out;
  // The pair count leads, then each key and each value as a length and its bytes. For example, the
  // first key gives the length 20 followed by its 20 bytes, and the empty value gives the length 0
  // alone.
  append_int32(out, 2);
  for (std::string_view part : {std::string_view("ARROW:extension:name"), std::string_view("arrow.json"),
                                std::string_view("ARROW:extension:metadata"), std::string_view("")}) {
    append_int32(out, static_cast<std::int32_t>(part.size()));
    out.append(part);
  }
  return out;
}

// Arrow C data interface format codes: boolean, int64 and float64. Text uses "u" for 32-bit
// offsets or "U" for 64-bit ones. The trailing return covers a type value outside the listed
// enumerators.
const char* column_format(const ArrowColumn& column) {
  switch (column.type) {
    case ArrowColumnType::Bool:
      return "b";
    case ArrowColumnType::Int64:
      return "l";
    case ArrowColumnType::Float64:
      return "g";
    case ArrowColumnType::Utf8:
    case ArrowColumnType::Json:
      return column.large_offsets ? "U" : "u";
  }
  return "u";
}

// Takes ownership of `data`. Every pointer stored in `out` points into it, and those pointers stay
// valid because the object is only released into private_data, never moved. The release must
// therefore come last.
void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaData> data, std::int64_t flags) {
  out->format = data->format;
  out->name = data->name.c_str();
  out->metadata = data->metadata.empty() ? nullptr : data->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(data->children.size());
  out->children = data->children.empty() ? nullptr : data->children.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = data.release();
}

// ---------------------------------------------------------------------------
// Arrays.

struct ArrayData {
  std::vector<AlignedBuffer> buffers;
  std::vector<const void*> buffer_ptrs;
  std::vector<ArrowArray> child_storage;
  std::vector<ArrowArray*> children;
};

// Mirrors release_schema: children that were not moved out are released first, then the owned
// buffers, and the struct is marked released.
void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* data = static_cast<ArrayData*>(array->private_data);
  for (ArrowArray* child : data->children) {
    if (child->release != nullptr) child->release(child);
  }
  delete data;
  array->release = nullptr;
}

// Offset is 0 because every buffer starts at this batch's first row. `buffers` points into the
// buffer_ptrs vector that `data` owns.
void fill_array(ArrowArray* out, std::unique_ptr<ArrayData> data, std::int64_t length,
                std::int64_t null_count) {
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(data->buffer_ptrs.size());
  out->n_children = static_cast<std::int64_t>(data->children.size());
  out->buffers = data->buffer_ptrs.data();
  out->children = data->children.empty() ? nullptr : data->children.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = data.release();
}

// Arrow's least-significant-bit-first order; for example, i = 10 sets bit 2 of byte 1.
void set_bit(std::uint8_t* bits, std::size_t i) { bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7)); }

// One column of one batch under construction.
class ColumnBuilder {
 public:
  // All buffers start zeroed, so an unset row is null (validity bit 0) and its value bits and
  // offsets are 0. Bool values are bit-packed, so 10 rows take 2 bytes; text offsets have rows + 1
  // entries, so 3 large-offset rows take 32 bytes.
  ColumnBuilder(const ArrowColumn& column, std::size_t rows)
      : column_(column), rows_(rows), validity_(AlignedBuffer::zeroed((rows + 7) / 8)) {
    switch (column.type) {
      case ArrowColumnType::Bool:
        values_ = AlignedBuffer::zeroed((rows + 7) / 8);
        break;
      case ArrowColumnType::Int64:
      case ArrowColumnType::Float64:
        values_ = AlignedBuffer::zeroed(rows * 8);
        break;
      case ArrowColumnType::Utf8:
      case ArrowColumnType::Json:
        offsets_ = AlignedBuffer::zeroed((rows + 1) * (column.large_offsets ? 8 : 4));
        break;
    }
  }

  // Sets row `row` from a cell of `chunk` (rows are set in increasing
  // order; a row never set is null).
  void set(std::size_t row, const Cell& c, const CellChunk& chunk) {
    // Here and in each tag check below, returning before the validity bit is set leaves the row
    // null. That covers a null cell and a cell whose tag the column cannot hold.
    if (c.tag == CellTag::Null) return;
    switch (column_.type) {
      case ArrowColumnType::Bool:
        if (c.tag != CellTag::Bool) return;
        if (c.b) set_bit(values_.data(), row);
        break;
      case ArrowColumnType::Int64:
        if (c.tag != CellTag::Int) return;
        std::memcpy(values_.data() + row * 8, &c.i, 8);
        break;
      case ArrowColumnType::Float64: {
        double f;
        if (c.tag == CellTag::Float) {
          f = c.f;
        } else if (c.tag == CellTag::Int) {
          f = static_cast<double>(c.i);
        } else {
          return;
        }
        std::memcpy(values_.data() + row * 8, &f, 8);
        break;
      }
      case ArrowColumnType::Utf8:
      case ArrowColumnType::Json:
        // First gives any skipped null rows before `row` their empty ends, then appends this row's
        // text and writes its end. Example: row 0 null, row 1 "ab": offsets[1] becomes 0, then
        // offsets[2] becomes 2.
        end_offsets_to(row);
        append_text(c, chunk);
        end_offsets_to(row + 1);
        break;
    }
    set_bit(validity_.data(), row);
    ++valid_;
  }

  // Hands the column over as a child array of the batch.
  void finish(ArrowArray* out) {
    auto data = std::make_unique<ArrayData>();
    // Text buffers go in Arrow's order: validity, offsets, data. end_offsets_to(rows_) also closes
    // the trailing null rows.
    if (column_.type == ArrowColumnType::Utf8 || column_.type == ArrowColumnType::Json) {
      end_offsets_to(rows_);
      text_.finish();
      data->buffers.push_back(std::move(validity_));
      data->buffers.push_back(std::move(offsets_));
      data->buffers.push_back(std::move(text_));
    } else {
      data->buffers.push_back(std::move(validity_));
      data->buffers.push_back(std::move(values_));
    }
    // The pointers are taken only once the buffers vector is complete, after every push.
    for (AlignedBuffer& b : data->buffers) data->buffer_ptrs.push_back(b.data());
    fill_array(out, std::move(data), static_cast<std::int64_t>(rows_),
               static_cast<std::int64_t>(rows_ - valid_));
  }

 private:
  // Writes the current text size as the end offset of every row up to
  // `row` that has none yet (null rows are empty).
  void end_offsets_to(std::size_t row) {
    // Offset 0 stays zero from the zeroed buffer; row k's end offset sits at index k + 1.
    const std::size_t size = text_.size();
    for (; offsets_done_ < row; ++offsets_done_) {
      std::uint8_t* at = offsets_.data();
      if (column_.large_offsets) {
        const auto o = static_cast<std::int64_t>(size);
        std::memcpy(at + (offsets_done_ + 1) * 8, &o, 8);
      } else {
        const auto o = static_cast<std::int32_t>(size);
        std::memcpy(at + (offsets_done_ + 1) * 4, &o, 4);
      }
    }
  }

  void append_text(const Cell& c, const CellChunk& chunk) {
    // Reused across rows, so its allocation is kept.
    scratch_.clear();
    switch (c.tag) {
      case CellTag::String:
        // A plain string in a JSON column is written as a JSON string literal. In a Utf8 column
        // its bytes go in unchanged.
        if (column_.type == ArrowColumnType::Json) {
          append_json_string(scratch_, chunk.text(c));
          break;
        }
        text_.append(chunk.text(c).data(), c.len);
        return;
      case CellTag::Json:
        // A Json cell already holds JSON text.
        text_.append(chunk.text(c).data(), c.len);
        return;
      case CellTag::Int:
        append_int(scratch_, c.i);
        break;
      case CellTag::Float:
        // JSON columns write floats through the JSON writer; Utf8 columns use
        // append_float_with_point.
        if (column_.type == ArrowColumnType::Json) {
          write_json_depth(scratch_, Value(c.f), 0);
        } else {
          append_float_with_point(scratch_, c.f);
        }
        break;
      case CellTag::Bool:
        scratch_ = c.b ? "true" : "false";
        break;
      case CellTag::Null:
        break;
    }
    text_.append(scratch_.data(), scratch_.size());
  }

  const ArrowColumn& column_;
  std::size_t rows_;
  std::size_t valid_ = 0;
  std::size_t offsets_done_ = 0;  // rows whose end offset is written
  AlignedBuffer validity_, values_, offsets_, text_;
  std::string scratch_;
};

}  // namespace

void export_arrow_schema(const KivolArrowLayout& layout, ArrowSchema* out) {
  auto data = std::make_unique<SchemaData>();
  // The struct format code; the top level is not nullable, while each column carries
  // ARROW_FLAG_NULLABLE.
  data->format = "+s";
  // Sized up front, so the child pointers pushed below stay valid.
  data->child_storage.resize(layout.columns.size());
  data->children.reserve(layout.columns.size());
  // If building a later child throws, the children already filled each own their data and must be
  // released here. The parent's data is freed by its unique_ptr.
  try {
    for (std::size_t c = 0; c < layout.columns.size(); ++c) {
      const ArrowColumn& column = layout.columns[c];
      auto child = std::make_unique<SchemaData>();
      child->format = column_format(column);
      child->name = column.name;
      if (column.type == ArrowColumnType::Json) child->metadata = json_metadata();
      data->children.push_back(&data->child_storage[c]);
      fill_schema(&data->child_storage[c], std::move(child), ARROW_FLAG_NULLABLE);
    }
  } catch (...) {
    for (ArrowSchema* child : data->children) release_schema(child);
    throw;
  }
  fill_schema(out, std::move(data), 0);
}

namespace kivol {

void build_batch(const KivolArrowLayout& layout, const CellStore& store, std::size_t begin, std::size_t end,
                 ArrowArray* out) {
  // Clamping turns an end past the store, or a begin past the end, into fewer or zero rows. For
  // example, begin 5 with end 3 gives 0 rows.
  end = std::min(end, store.records());
  begin = std::min(begin, end);
  const std::size_t rows = end - begin;
  std::vector<ColumnBuilder> columns;
  columns.reserve(layout.columns.size());
  for (const ArrowColumn& column : layout.columns) columns.emplace_back(column, rows);

  std::size_t i = begin;
  // With zero rows the loop starts past the last chunk and chunk_of is not called, since its index
  // must be below records(). first_record has one more entry than chunks, so k + 1 is always a
  // valid index.
  for (std::size_t k = rows == 0 ? store.chunks.size() : store.chunk_of(begin); i < end; ++k) {
    const CellChunk& chunk = store.chunks[k];
    const std::size_t first = store.first_record[k];
    const std::size_t stop = std::min(end, store.first_record[k + 1]);
    for (; i < stop; ++i) {
      const std::size_t r = i - first;
      const std::size_t list = chunk.lists[r];
      // A record whose field list has no column mapping leaves every column null for its row.
      if (list >= layout.field_columns.size()) continue;
      const auto& targets = layout.field_columns[list];
      const std::size_t from = chunk.starts[r], n = chunk.starts[r + 1] - from;
      // targets[j] is the column of field j. Cells beyond the targets are dropped, and columns
      // beyond the record's cells stay null.
      for (std::size_t j = 0; j < n && j < targets.size(); ++j) {
        // Rows reach each column in increasing order, as ColumnBuilder::set requires.
        columns[targets[j]].set(i - begin, chunk.cells[from + j], chunk);
      }
    }
  }

  auto data = std::make_unique<ArrayData>();
  // A null validity buffer with a null count of 0: every struct row is valid.
  data->buffer_ptrs.push_back(nullptr);  // a struct batch has no null rows
  data->child_storage.resize(columns.size());
  data->children.reserve(columns.size());
  try {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Each finish moves its column's buffers into a child. If a later one throws, the children
      // already built are released below.
      columns[c].finish(&data->child_storage[c]);
      data->children.push_back(&data->child_storage[c]);
    }
  } catch (...) {
    for (ArrowArray* child : data->children) release_array(child);
    throw;
  }
  fill_array(out, std::move(data), static_cast<std::int64_t>(rows), 0);
}

}  // namespace kivol

}  // namespace kivo
