// The Arrow layout of a document: one column per field name, its type from
// the kinds its declarations and values contribute, and the offset width its
// text needs. The mapping itself is stated in kivo/kivol/arrow.hpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "arrow_internal.hpp"
#include "kivo/kivol/arrow.hpp"

namespace kivo {
namespace {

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

ColumnKinds value_kinds(const Value& v) {
  switch (v.tag()) {
    case Tag::Null:
      return 0;
    case Tag::Bool:
      return kBoolKind;
    case Tag::Int:
      return kIntKind;
    case Tag::Float:
      return kFloatKind;
    case Tag::String:
    case Tag::Secret:
      return kStringKind;
    case Tag::Array:
    case Tag::Object:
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

// Bound of a value's bytes as column text. The longest positional float is
// the smallest subnormal, 0.000...5 with 323 zeros: under 400 bytes.
std::size_t text_bound(const Value& v) {
  switch (v.tag()) {
    case Tag::Null:
      return 0;
    case Tag::Bool:
      return 5;
    case Tag::Int:
      return 20;
    case Tag::Float:
      return 400;
    case Tag::String:
    case Tag::Secret:
      return v.as_string().size();
    default:
      return 0;  // a nested value makes the column Json
  }
}

// Bound of a value's bytes as canonical JSON: a string byte is at most six
// (\u00XX), a float at most 32 (sign, 17 digits, point, exponent).
std::size_t json_bound(const Value& v, int depth) {
  if (depth > MAX_WRITE_DEPTH) return 4;
  switch (v.tag()) {
    case Tag::Null:
      return 4;
    case Tag::Bool:
      return 5;
    case Tag::Int:
      return 20;
    case Tag::Float:
      return 32;
    case Tag::String:
    case Tag::Secret:
      return 6 * v.as_string().size() + 2;
    case Tag::Array: {
      std::size_t n = 2;
      for (const Value& item : v.as_array()) n += json_bound(item, depth + 1) + 1;
      return n;
    }
    case Tag::Object: {
      std::size_t n = 2;
      for (const auto& [key, item] : v.as_object()) n += 6 * key.size() + 4 + json_bound(item, depth + 1);
      return n;
    }
  }
  return 4;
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

KivolArrowLayout infer_arrow_layout(const KivolDocument& doc, const ArrowExportOptions& options) {
  KivolArrowLayout layout;
  std::vector<ColumnStats> stats;
  std::unordered_map<std::string_view, std::uint32_t> by_name;
  layout.field_columns.reserve(doc.field_lists.size());
  for (const FieldList& list : doc.field_lists) {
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
  // by_name's keys view the field lists' names; the columns copied them.

  const std::size_t batch_rows = std::max<std::size_t>(options.batch_rows, 1);
  std::size_t in_batch = 0;
  for (std::size_t i = 0; i < doc.records.size(); ++i) {
    const Object* record = doc.records[i].if_object();
    const std::size_t list = i < doc.record_field_lists.size() ? doc.record_field_lists[i] : 0;
    if (record != nullptr && list < layout.field_columns.size()) {
      kivol::for_each_cell(*record, doc.field_lists[list], layout.field_columns[list],
                           [&](std::uint32_t column, const Value& v) {
                             ColumnStats& s = stats[column];
                             s.kinds |= value_kinds(v);
                             if (!v.is_null()) {
                               s.text += text_bound(v);
                               s.json += json_bound(v, 0);
                             }
                           });
    }
    if (++in_batch == batch_rows) {
      for (ColumnStats& s : stats) s.end_batch();
      in_batch = 0;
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

}  // namespace kivo
