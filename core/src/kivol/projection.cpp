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
#include "direct_writer.hpp"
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
