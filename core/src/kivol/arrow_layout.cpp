// The Arrow layout of a document: one column per field name, its type from
// the kinds its declarations and values contribute, and the offset width its
// text needs. The mapping itself is stated in kivo/kivol/arrow.hpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "arrow_cells.hpp"
#include "arrow_internal.hpp"
#include "kivo/kivol/arrow.hpp"

namespace kivo {
namespace {

using kivol::Cell;
using kivol::CellChunk;
using kivol::CellStore;
using kivol::CellTag;
using kivol::ColumnKinds;

// Kind bits a column collects.
constexpr ColumnKinds kBoolKind = 1;
constexpr ColumnKinds kIntKind = 2;
constexpr ColumnKinds kFloatKind = 4;
constexpr ColumnKinds kStringKind = 8;
constexpr ColumnKinds kNestedKind = 16;

ColumnKinds declared_kinds(const FieldDecl& field) {
  if (field.block) return kNestedKind;
  const auto type = field.declared_type();
  if (!type) return 0;
  if (*type == "int") return kIntKind;
  if (*type == "float") return kFloatKind;
  if (*type == "bool") return kBoolKind;
  if (*type == "string") return kStringKind;
  return 0;  // a type the reader has no cast for: its values are read untyped
}

ColumnKinds cell_kinds(const kivol::Cell& c) {
  switch (c.tag) {
    case kivol::CellTag::Null:
      return 0;
    case kivol::CellTag::Bool:
      return kBoolKind;
    case kivol::CellTag::Int:
      return kIntKind;
    case kivol::CellTag::Float:
      return kFloatKind;
    case kivol::CellTag::String:
      return kStringKind;
    case kivol::CellTag::Json:
      return kNestedKind;
  }
  return 0;
}

ArrowColumnType column_type(ColumnKinds kinds) {
  if (kinds & kNestedKind) return ArrowColumnType::Json;
  switch (kinds) {
    case 0:
      return ArrowColumnType::Utf8;
    case kBoolKind:
      return ArrowColumnType::Bool;
    case kIntKind:
      return ArrowColumnType::Int64;
    case kFloatKind:
    case kIntKind | kFloatKind:
      return ArrowColumnType::Float64;
    default:
      return ArrowColumnType::Utf8;
  }
}

// Bound of a cell's bytes as column text. The longest positional float is
// the smallest subnormal, 0.000...5 with 323 zeros: under 400 bytes.
std::size_t text_bound(const kivol::Cell& c) {
  switch (c.tag) {
    case kivol::CellTag::Bool:
      return 5;
    case kivol::CellTag::Int:
      return 20;
    case kivol::CellTag::Float:
      return 400;
    case kivol::CellTag::String:
    case kivol::CellTag::Json:
      return c.len;
    default:
      return 0;
  }
}

// Bound of a cell's bytes as canonical JSON: a string byte is at most six
// (\u00XX), a float at most 32 (sign, 17 digits, point, exponent); JSON
// cells hold their text already.
std::size_t json_bound(const kivol::Cell& c) {
  switch (c.tag) {
    case kivol::CellTag::Bool:
      return 5;
    case kivol::CellTag::Int:
      return 20;
    case kivol::CellTag::Float:
      return 32;
    case kivol::CellTag::String:
      return 6 * std::size_t{c.len} + 2;
    case kivol::CellTag::Json:
      return c.len;
    default:
      return 0;
  }
}

// What one column collects over the records.
struct ColumnStats {
  ColumnKinds kinds = 0;
  std::size_t text = 0, json = 0;          // bounds for the current batch
  std::size_t max_text = 0, max_json = 0;  // the largest over finished batches
  void end_batch() {
    max_text = std::max(max_text, text);
    max_json = std::max(max_json, json);
    text = json = 0;
  }
};

}  // namespace

std::string_view arrow_column_type_name(ArrowColumnType type) noexcept {
  switch (type) {
    case ArrowColumnType::Bool:
      return "bool";
    case ArrowColumnType::Int64:
      return "int64";
    case ArrowColumnType::Float64:
      return "float64";
    case ArrowColumnType::Utf8:
      return "utf8";
    case ArrowColumnType::Json:
      return "json";
  }
  return "utf8";
}

namespace kivol {

KivolArrowLayout lay_out(const CellStore& store, const ArrowExportOptions& options) {
  KivolArrowLayout layout;
  std::vector<ColumnStats> stats;
  std::unordered_map<std::string_view, std::uint32_t> by_name;
  layout.field_columns.reserve(store.field_lists.size());
  for (const FieldList& list : store.field_lists) {
    auto& columns = layout.field_columns.emplace_back();
    columns.reserve(list.fields.size());
    for (const FieldDecl& field : list.fields) {
      auto [it, added] = by_name.try_emplace(field.name, static_cast<std::uint32_t>(layout.columns.size()));
      if (added) {
        layout.columns.push_back(ArrowColumn{field.name});
        stats.emplace_back();
      }
      columns.push_back(it->second);
      stats[it->second].kinds |= declared_kinds(field);
    }
  }
  // by_name's keys view the store's names; the columns copied them.

  const std::size_t batch_rows = std::max<std::size_t>(options.batch_rows, 1);
  std::size_t in_batch = 0;
  for (const CellChunk& chunk : store.chunks) {
    for (std::size_t r = 0; r < chunk.records(); ++r) {
      const std::size_t list = chunk.lists[r];
      if (list < layout.field_columns.size()) {
        const auto& columns = layout.field_columns[list];
        const std::size_t first = chunk.starts[r], n = chunk.starts[r + 1] - first;
        for (std::size_t j = 0; j < n && j < columns.size(); ++j) {
          const Cell& c = chunk.cells[first + j];
          if (c.tag == CellTag::Null) continue;
          ColumnStats& s = stats[columns[j]];
          s.kinds |= cell_kinds(c);
          s.text += text_bound(c);
          s.json += json_bound(c);
        }
      }
      if (++in_batch == batch_rows) {
        for (ColumnStats& s : stats) s.end_batch();
        in_batch = 0;
      }
    }
  }
  for (std::size_t c = 0; c < layout.columns.size(); ++c) {
    ColumnStats& s = stats[c];
    s.end_batch();
    ArrowColumn& column = layout.columns[c];
    column.type = column_type(s.kinds);
    if (column.type == ArrowColumnType::Utf8) column.large_offsets = s.max_text > options.utf8_limit;
    if (column.type == ArrowColumnType::Json) column.large_offsets = s.max_json > options.utf8_limit;
  }
  return layout;
}

}  // namespace kivol

}  // namespace kivo
