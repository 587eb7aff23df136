// JSON array and NDJSON projections of KIVOL records through the canonical
// JSON writer. The text-to-projection entry points write records without a
// block straight from the record line, casting each inline part into the
// output without building a Value; records with a block are built and
// written as values. Both give the bytes the document projection gives.
#include <algorithm>
#include <optional>
#include <span>

#include "internal.hpp"
#include "kivo/json/emit.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/kivol/projection.hpp"
#include "range_read.hpp"

namespace kivo {

using namespace kivol;

namespace {

// "[" records joined by "," "]".
std::string records_to_json(std::span<const Value> records) {
  std::string out;
  out.reserve(64 * records.size() + 2);
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    write_json_depth(out, records[i], 0);
  }
  out += ']';
  return out;
}

// Each record followed by a line feed.
std::string records_to_ndjson(std::span<const Value> records) {
  std::string out;
  out.reserve(64 * records.size());
  for (const Value& r : records) {
    write_json_depth(out, r, 0);
    out += '\n';
  }
  return out;
}

}  // namespace

std::string KivolDocument::to_json() const { return records_to_json(records); }
std::string KivolDocument::to_ndjson() const { return records_to_ndjson(records); }

namespace {

constexpr std::size_t kBlockColumn = static_cast<std::size_t>(-1);

// One field of the list in effect, in the byte order of the names.
struct Column {
  std::string key;                     // the JSON key with its quotes and ':'
  std::size_t ordinal = kBlockColumn;  // position among the inline fields
  std::optional<std::string> type;     // declared type
};

struct Part {
  std::string_view text;
  bool quoted;
};

class DirectWriter {
 public:
  explicit DirectWriter(std::string& out, std::size_t hint) : out_(out) { open(hint); }

  void prepare(const FieldList& list) {
    columns_.clear();
    std::vector<std::size_t> order(list.fields.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return list.fields[a].name < list.fields[b].name; });
    std::vector<std::size_t> ordinals(list.fields.size(), kBlockColumn);
    std::size_t k = 0;
    for (std::size_t i = 0; i < list.fields.size(); ++i) {
      if (!list.fields[i].block) ordinals[i] = k++;
    }
    for (std::size_t i : order) {
      const FieldDecl& f = list.fields[i];
      Column c;
      append_json_string(c.key, f.name);
      c.key += ':';
      c.ordinal = ordinals[i];
      if (auto t = f.declared_type()) c.type = std::string(*t);
      columns_.push_back(std::move(c));
    }
  }

  // One record from its inline parts only.
  void record(std::string_view line) {
    parts_.clear();
    split_inline(line, [&](std::string_view text, bool quoted) { parts_.push_back({text, quoted}); });
    o_ = w_->need(o_, 1);
    *o_++ = '{';
    bool first = true;
    for (const Column& c : columns_) {
      o_ = w_->need(o_, c.key.size() + 1);
      if (!first) *o_++ = ',';
      first = false;
      o_ = json::put(o_, c.key.data(), c.key.size());
      if (c.ordinal >= parts_.size()) {
        null();
        continue;
      }
      const Part& p = parts_[c.ordinal];
      if (p.quoted) {
        o_ = json::write_string(*w_, o_, p.text);
      } else if (p.text.empty()) {
        null();
      } else if (c.type) {
        if (auto v = cast_typed_checked_view(p.text, *c.type))
          scalar(*v);
        else
          null();
      } else {
        scalar(cast_inline_view(p.text));
      }
    }
    o_ = w_->need(o_, 1);
    *o_++ = '}';
  }

  void value(const Value& v) {
    w_->finish(o_);
    write_json_depth(out_, v, 0);
    open(64);
  }

  void put(char c) {
    o_ = w_->need(o_, 1);
    *o_++ = c;
  }

  void finish() { w_->finish(o_); }

 private:
  void open(std::size_t hint) {
    w_.emplace(out_, hint);
    o_ = w_->start();
  }
  void null() {
    o_ = w_->need(o_, 4);
    o_ = json::put(o_, "null", 4);
  }
  void scalar(const ScalarView& v) {
    switch (v.tag) {
      case Tag::String:
        o_ = json::write_string(*w_, o_, v.text);
        return;
      case Tag::Int:
        o_ = w_->need(o_, 24);
        o_ = std::to_chars(o_, o_ + 24, v.i).ptr;
        return;
      case Tag::Float:
        o_ = json::write_float(*w_, o_, v.f);
        return;
      case Tag::Bool:
        o_ = w_->need(o_, 5);
        o_ = v.b ? json::put(o_, "true", 4) : json::put(o_, "false", 5);
        return;
      default:
        null();
        return;
    }
  }

  std::string& out_;
  std::optional<json::Out> w_;
  char* o_ = nullptr;
  std::vector<Column> columns_;
  std::vector<Part> parts_;
};

// Writes one record: one without a block straight from its record line,
// one with a block built and written as a value.
void write_record(DirectWriter& w, ReaderCore& core, std::size_t list, const RecordInput& input,
                  std::size_t& prepared) {
  if (!trim(input.block).empty()) {
    w.value(core.build(list, input).values);
    return;
  }
  if (list != prepared) {
    w.prepare(core.field_lists()[list]);
    prepared = list;
  }
  core.skip_record();
  w.record(input.line);
}

std::expected<std::string, KivolError> project(std::string_view text, bool validate, bool array) {
  auto started = ReaderCore::start(text, validate);
  if (!started) return std::unexpected(std::move(started.error()));
  ReaderCore& core = *started;
  std::string out;
  // JSON repeats every key in every record, so the output of short records
  // comes near twice the text; sized for that, the buffer is not regrown
  // (and copied) near the end. Pages that stay unused are never touched.
  DirectWriter w(out, 2 * text.size() + 64);
  if (array) w.put('[');
  std::size_t count = 0;
  std::size_t prepared = static_cast<std::size_t>(-1);
  UnfoldBudget budget(text.size());
  RecordInput input;
  Interrupt* const stop = current_interrupt();
  for (;;) {
    auto found = core.next_input(text, input);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) break;
    if (stop != nullptr && count % kPollRecords == 0 && stop->poll()) break;  // the caller discards `out`
    if (count >= MAX_KIVOL_RECORDS) {
      return std::unexpected(
          KivolError{KivolErrorKind::LimitExceeded, input.line_no,
                     cat("more than ", MAX_KIVOL_RECORDS, " records in an in-memory parse")});
    }
    const std::size_t list = *core.current_field_list();
    if (auto over = budget.charge(core.field_lists()[list], list, input)) {
      return std::unexpected(std::move(*over));
    }
    if (array && count) w.put(',');
    ++count;
    write_record(w, core, list, input, prepared);
    if (!array) w.put('\n');
  }
  if (array) w.put(']');
  w.finish();
  return out;
}

// The projection of one range: its records joined as in the whole output,
// without the brackets.
struct Chunk {
  std::string out;
  std::size_t records = 0;
  RangeTally tally;
};

std::expected<std::string, KivolError> project(std::string_view text, bool validate, bool array,
                                               const KivolReadOptions& read) {
  if (read.threads == 1 && read.range_bytes == 0) return project(text, validate, array);
  auto plan = plan_kivol_ranges(text, KivolRangeOptions{read.threads, read.range_bytes, validate});
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->ranges().size() == 1) return project(text, validate, array);

  SharedAllowance shared(text.size());
  InOrderLimits limits(text.size());
  std::optional<KivolError> failure;
  std::string out;
  out.reserve(2 * text.size() + 64);  // as the single-threaded projection
  if (array) out += '[';
  std::size_t total = 0;
  // Writes the records of `reader` into `chunk` through `read_records`.
  auto write_chunk = [&](Chunk& chunk, KivolRangeReader& reader, auto&& read_records) {
    DirectWriter w(chunk.out, 2 * (reader.text().size() - reader.core().position()) + 64);
    std::size_t prepared = static_cast<std::size_t>(-1);
    auto result = read_records(reader, [&](ReaderCore& core, std::size_t list, const RecordInput& input) {
      if (array && chunk.records) w.put(',');
      ++chunk.records;
      write_record(w, core, list, input, prepared);
      if (!array) w.put('\n');
    });
    w.finish();
    return result;
  };
  run_kivol_ranges(
      *plan, read.threads,
      [&](KivolRangeReader& reader) {
        Chunk chunk;
        chunk.tally = write_chunk(chunk, reader, [&](KivolRangeReader& rr, auto&& on_record) {
          return read_range(rr, shared, on_record);
        });
        return chunk;
      },
      [](const Chunk& chunk) { return chunk.records; },
      [&](const RangeDelivery& d, Chunk chunk) {
        if (!limits.accept(chunk.tally)) {
          chunk = Chunk{};
          KivolRangeReader reader(*plan, d.range);
          failure = write_chunk(chunk, reader, [&](KivolRangeReader& rr, auto&& on_record) {
            return limits.read_exact(rr, on_record);
          });
          if (failure || (current_interrupt() != nullptr && current_interrupt()->stopped())) return false;
        }
        if (array && total != 0 && chunk.records != 0) out += ',';
        out += chunk.out;
        total += chunk.records;
        return true;
      });
  if (failure) return std::unexpected(std::move(*failure));
  if (array) out += ']';
  return out;
}

}  // namespace

std::expected<std::string, KivolError> kivol_text_to_json(std::string_view text, bool validate) {
  return project(text, validate, true);
}

std::expected<std::string, KivolError> kivol_text_to_ndjson(std::string_view text, bool validate) {
  return project(text, validate, false);
}

std::expected<std::string, KivolError> kivol_text_to_json(std::string_view text, bool validate,
                                                          const KivolReadOptions& read) {
  return project(text, validate, true, read);
}

std::expected<std::string, KivolError> kivol_text_to_ndjson(std::string_view text, bool validate,
                                                            const KivolReadOptions& read) {
  return project(text, validate, false, read);
}

}  // namespace kivo
