// Reading a text into the Arrow reader's cells, on one thread or on the
// ranges of the text, with the records, diagnostics, limits and first hard
// error of the whole-document parse. A record without a block whose record
// line gives no diagnostic (the right number of parts, every typed part
// casting, nothing pending, not validating) is cast from its line into cells
// as the projections cast it; every other record is built and its values
// stored, so the messages are the builder's own.
#include <optional>
#include <vector>

#include "arrow_cells.hpp"
#include "internal.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/kivol/ranges.hpp"
#include "range_read.hpp"

namespace kivo::kivol {

void CellChunk::add_scalar(const ScalarView& v) {
  Cell c;
  switch (v.tag) {
    case Tag::String:
    case Tag::Secret:
      add_string(v.text);
      return;
    case Tag::Int:
      c.tag = CellTag::Int;
      c.i = v.i;
      break;
    case Tag::Float:
      c.tag = CellTag::Float;
      c.f = v.f;
      break;
    case Tag::Bool:
      c.tag = CellTag::Bool;
      c.b = v.b;
      break;
    default:
      break;
  }
  cells.push_back(c);
}

void CellChunk::add_value(const Value& v) {
  switch (v.tag()) {
    case Tag::String:
    case Tag::Secret:
      add_string(v.as_string());
      return;
    case Tag::Int:
      add_scalar(ScalarView::integer(v.as_int()));
      return;
    case Tag::Float:
      add_scalar(ScalarView::floating(v.as_float()));
      return;
    case Tag::Bool:
      add_scalar(ScalarView::boolean(v.as_bool()));
      return;
    case Tag::Null:
      add_null();
      return;
    case Tag::Array:
    case Tag::Object: {
      Cell c;
      c.tag = CellTag::Json;
      c.offset = pool.size();
      write_json_depth(pool, v, 0);
      c.len = static_cast<std::uint32_t>(pool.size() - c.offset);
      cells.push_back(c);
      return;
    }
  }
  add_null();
}

void CellChunk::add_record(const Value& record, const FieldList& list, std::size_t list_index) {
  const Object* o = record.if_object();
  const auto* entries = o != nullptr ? &o->entries() : nullptr;
  for (std::size_t j = 0; j < list.fields.size(); ++j) {
    const Value* v = nullptr;
    if (o != nullptr) {
      const std::string& name = list.fields[j].name;
      v = j < entries->size() && (*entries)[j].first == name ? &(*entries)[j].second : o->find(name);
    }
    if (v != nullptr) {
      add_value(*v);
    } else {
      add_null();
    }
  }
  end_record(list_index);
}

std::size_t CellStore::chunk_of(std::size_t index) const noexcept {
  const auto it = std::upper_bound(first_record.begin(), first_record.end(), index);
  return static_cast<std::size_t>(it - first_record.begin()) - 1;
}

CellStore cells_of(const KivolDocument& doc) {
  CellStore store;
  CellChunk chunk;
  for (std::size_t i = 0; i < doc.records.size(); ++i) {
    const std::size_t list = i < doc.record_field_lists.size() ? doc.record_field_lists[i] : 0;
    if (list < doc.field_lists.size()) {
      chunk.add_record(doc.records[i], doc.field_lists[list], list);
    } else {
      chunk.end_record(0);  // not reached for a parsed document
    }
  }
  store.add_chunk(std::move(chunk));
  store.field_lists = doc.field_lists;
  store.diagnostics = doc.diagnostics;
  return store;
}

namespace {

// What one record line casts to, when it raises no diagnostic.
class LineCaster {
 public:
  // The cells of a record without a block; false, adding nothing, when the
  // line would raise a diagnostic.
  bool cast(CellChunk& chunk, const FieldList& list, std::size_t list_index, std::string_view line) {
    parts_.clear();
    split_inline(line, [&](std::string_view text, bool quoted) { parts_.push_back({text, quoted}); });
    if (parts_.size() != list.arity) return false;
    const std::vector<FieldPlan>& plan = plan_for(list, list_index);
    const std::size_t cells_before = chunk.cells.size(), pool_before = chunk.pool.size();
    std::size_t k = 0;
    for (const FieldPlan& f : plan) {
      if (f.block) {
        chunk.add_null();
        continue;
      }
      const Part& p = parts_[k++];
      if (p.quoted) {
        chunk.add_string(p.text);
      } else if (p.text.empty()) {
        chunk.add_null();
      } else if (f.type.empty()) {
        chunk.add_scalar(cast_inline_view(p.text));
      } else if (auto v = cast_typed_checked_view(p.text, f.type)) {
        chunk.add_scalar(*v);
      } else {
        // CastFailed: the builder builds the record and says so.
        chunk.cells.resize(cells_before);
        chunk.pool.resize(pool_before);
        return false;
      }
    }
    return true;
  }

 private:
  struct Part {
    std::string_view text;
    bool quoted;
  };
  struct FieldPlan {
    std::string_view type;  // the declared type, empty for none
    bool block = false;
  };

  // Each field's declared type and kind, worked out once per field list.
  const std::vector<FieldPlan>& plan_for(const FieldList& list, std::size_t list_index) {
    if (list_index >= plans_.size()) plans_.resize(list_index + 1);
    std::vector<FieldPlan>& plan = plans_[list_index];
    if (plan.size() != list.fields.size()) {
      plan.clear();
      for (const FieldDecl& f : list.fields) plan.push_back({f.declared_type().value_or(""), f.block});
    }
    return plan;
  }

  std::vector<Part> parts_;
  std::vector<std::vector<FieldPlan>> plans_;
};

// Adds one record found by next_input to `chunk` (its diagnostics, numbered
// within the chunk, to `diags`).
class CellBuilder {
 public:
  explicit CellBuilder(bool validate) : validate_(validate) {}

  void add(CellChunk& chunk, std::vector<Diagnostic>& diags, ReaderCore& core, std::size_t list,
           const RecordInput& input) {
    const FieldList& fields = core.field_lists()[list];
    if (!validate_ && !input.truncated && trim(input.block).empty() && core.pending_diagnostics().empty() &&
        caster_.cast(chunk, fields, list, input.line)) {
      core.skip_record();
      chunk.end_record(list);
      return;
    }
    const std::size_t base = core.records_emitted();
    KivolRecord rec = core.build(list, input);
    for (Diagnostic& d : rec.diagnostics) {
      // The builder numbers records from the reader's start; the chunk
      // numbers its own from 0, as the caller does from its chunk's first.
      d.record_index = d.record_index - base + chunk.records();
      diags.push_back(std::move(d));
    }
    chunk.add_record(rec.values, fields, list);
  }

 private:
  bool validate_;
  LineCaster caster_;
};

// One range's cells and diagnostics, record indices counted in the range.
struct CellPart {
  CellChunk chunk;
  std::vector<Diagnostic> diagnostics;
  std::vector<Diagnostic> trailing;
  RangeTally tally;
};

void add_part(CellStore& store, std::vector<Diagnostic>& trailing, CellPart& part) {
  const std::size_t base = store.records();
  for (Diagnostic& d : part.diagnostics) {
    d.record_index += base;
    store.diagnostics.push_back(std::move(d));
  }
  for (Diagnostic& d : part.trailing) d.record_index += base;
  trailing = std::move(part.trailing);
  store.add_chunk(std::move(part.chunk));
}

std::expected<CellStore, KivolError> read_whole(std::string_view text, bool validate) {
  auto started = ReaderCore::start(text, validate);
  if (!started) return std::unexpected(std::move(started.error()));
  ReaderCore& core = *started;
  CellStore store;
  CellChunk chunk;
  CellBuilder builder(validate);
  UnfoldBudget budget(text.size());
  Interrupt* const stop = current_interrupt();
  RecordInput input;
  for (;;) {
    auto found = core.next_input(text, input);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    // The caller sees the Interrupt stopped and discards the store.
    if (stop != nullptr && chunk.records() % kPollRecords == 0 && stop->poll()) break;
    if (chunk.records() >= MAX_KIVOL_RECORDS) {
      return std::unexpected(error(KivolErrorKind::LimitExceeded, input.line_no,
                                   cat("more than ", MAX_KIVOL_RECORDS, " records in an in-memory parse")));
    }
    const std::size_t list = *core.current_field_list();
    if (auto over = budget.charge(core.field_lists()[list], list, input))
      return std::unexpected(std::move(*over));
    builder.add(chunk, store.diagnostics, core, list, input);
  }
  for (Diagnostic& d : core.take_pending_diagnostics()) store.diagnostics.push_back(std::move(d));
  store.add_chunk(std::move(chunk));
  store.field_lists = std::move(core.own_field_lists());
  return store;
}

}  // namespace

std::expected<CellStore, KivolError> read_cells(std::string_view text, bool validate,
                                                const KivolReadOptions& read) {
  if (read.threads == 1 && read.range_bytes == 0) return read_whole(text, validate);
  auto plan = plan_kivol_ranges(text, KivolRangeOptions{read.threads, read.range_bytes, validate});
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->ranges().size() == 1) return read_whole(text, validate);

  SharedAllowance shared(text.size());
  InOrderLimits limits(text.size());
  CellStore store;
  std::vector<Diagnostic> trailing;
  std::optional<KivolError> failure;
  auto add_to = [&](CellPart& part, CellBuilder& builder) {
    return [&part, &builder](ReaderCore& core, std::size_t list, const RecordInput& input) {
      builder.add(part.chunk, part.diagnostics, core, list, input);
    };
  };
  run_kivol_ranges(
      *plan, read.threads,
      [&](KivolRangeReader& reader) {
        CellPart part;
        CellBuilder builder(validate);
        part.tally = read_range(reader, shared, add_to(part, builder));
        part.trailing = reader.core().take_pending_diagnostics();
        return part;
      },
      [](const CellPart& part) { return part.chunk.records(); },
      [&](const RangeDelivery& d, CellPart part) {
        if (!limits.accept(part.tally)) {
          part = CellPart{};
          CellBuilder builder(validate);
          KivolRangeReader reader(*plan, d.range);
          failure = limits.read_exact(reader, add_to(part, builder));
          if (failure || (current_interrupt() != nullptr && current_interrupt()->stopped())) return false;
          part.trailing = reader.core().take_pending_diagnostics();
        }
        add_part(store, trailing, part);
        return true;
      });
  if (failure) return std::unexpected(std::move(*failure));
  for (Diagnostic& d : trailing) store.diagnostics.push_back(std::move(d));
  store.field_lists = plan->field_lists();
  return store;
}

}  // namespace kivo::kivol
