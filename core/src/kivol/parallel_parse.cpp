// The whole-document parse on the ranges of a text, read on several threads.
#include <iterator>

#include "internal.hpp"
#include "kivo/kivol/reader.hpp"
#include "range_read.hpp"

namespace kivo {

using namespace kivol;

namespace {

// The records of one range, with record indices counted from its first.
struct RangePart {
  // `records`, `lines` and `lists` hold one entry per record, in the same order, like the
  // document's columns.
  std::vector<Value> records;
  std::vector<std::size_t> lines, lists;
  std::vector<Diagnostic> diagnostics;
  std::vector<Diagnostic> trailing;
  std::vector<SkippedPattern> skipped;
  RangeTally tally;
};

// Splits the built record across the part's parallel vectors. Diagnostic record indices stay
// counted from the range's first record until append_part shifts them.
void build_into(RangePart& part, ReaderCore& core, std::size_t list, const RecordInput& input) {
  KivolRecord rec = core.build(list, input);
  part.records.push_back(std::move(rec.values));
  part.lines.push_back(rec.line);
  part.lists.push_back(rec.field_list);
  for (Diagnostic& d : rec.diagnostics) part.diagnostics.push_back(std::move(d));
}

// Diagnostics still pending in the core after a range's last record are kept apart in `trailing`,
// since only the last range's count.
void finish_part(RangePart& part, KivolRangeReader& reader) {
  part.trailing = reader.core().take_pending_diagnostics();
  part.skipped = reader.take_skipped_patterns();
}

template <class T>
void append(std::vector<T>& to, std::vector<T>& from) {
  // Moving the whole vector when the target is empty saves moving each element.
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

// Moves a range's records into the document, numbering them after the ones
// already there.
void append_part(KivolDocument& doc, std::vector<Diagnostic>& trailing, RangePart& part) {
  // For example, with 1000 records already in the document, a diagnostic at local index 3 becomes
  // index 1003.
  const std::size_t base = doc.records.size();
  for (Diagnostic& d : part.diagnostics) d.record_index += base;
  for (Diagnostic& d : part.trailing) d.record_index += base;
  append(doc.records, part.records);
  append(doc.record_lines, part.lines);
  append(doc.record_field_lists, part.lists);
  append(doc.diagnostics, part.diagnostics);
  append(doc.skipped_patterns, part.skipped);
  // Only the last range can end with diagnostics after its last record.
  trailing = std::move(part.trailing);
}

}  // namespace

std::expected<KivolDocument, KivolError> parse_lines_with(std::string_view text, bool validate,
                                                          const KivolReadOptions& read) {
  // One thread and no range size ask for the sequential parse, which is used directly.
  if (read.threads == 1 && read.range_bytes == 0) return parse_lines_with(text, validate);
  auto plan = plan_kivol_ranges(text, KivolRangeOptions{read.threads, read.range_bytes, validate});
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A plan of a single range gains nothing from the driver.
  if (plan->ranges().size() == 1) return parse_lines_with(text, validate);

  SharedAllowance shared(text.size());
  InOrderLimits limits(text.size());
  KivolDocument doc;
  std::vector<Diagnostic> trailing;
  std::optional<KivolError> failure;
  run_kivol_ranges(
      *plan, read.threads,
      [&](KivolRangeReader& reader) {
        RangePart part;
        part.tally = read_range(reader, shared, [&](ReaderCore& core, std::size_t list, const RecordInput& in) {
          build_into(part, core, list, in);
        });
        finish_part(part, reader);
        return part;
      },
      [](const RangePart& part) { return part.records.size(); },
      [&](const RangeDelivery& d, RangePart part) {
        // When the running limits refuse a range's tally, the part is thrown away. The range is
        // then read again under exact limits, so the error names the record that goes over.
        if (!limits.accept(part.tally)) {
          part = RangePart{};
          KivolRangeReader reader(*plan, d.range);
          failure = limits.read_exact(reader, [&](ReaderCore& core, std::size_t list, const RecordInput& in) {
            build_into(part, core, list, in);
          });
          // Returning false stops the driver. A failure or stop leaves this range out rather than
          // appending it half read.
          if (failure || (current_interrupt() != nullptr && current_interrupt()->stopped())) return false;
          finish_part(part, reader);
        }
        // Each call overwrites `trailing`, so only the last delivered range's trailing diagnostics
        // remain.
        append_part(doc, trailing, part);
        return true;
      });
  // If there is no failure, a stop still returns the ranges appended before it.
  if (failure) return std::unexpected(std::move(*failure));
  // Trailing diagnostics go after every per-record diagnostic, as in the sequential parse.
  append(doc.diagnostics, trailing);
  // Field lists and version come from the plan, which every range shares.
  doc.field_lists = plan->field_lists();
  doc.version = plan->version();
  return doc;
}

// Reads at most `max_bytes` of the file. Read and parse errors are both wrapped in
// KivolStreamError.
std::expected<KivolDocument, KivolStreamError> load_file(const std::string& path, bool validate,
                                                         const KivolReadOptions& read, std::size_t max_bytes) {
  auto text = read_text_file(path, max_bytes);
  if (!text) return std::unexpected(KivolStreamError{std::move(text.error())});
  auto doc = parse_lines_with(*text, validate, read);
  if (!doc) return std::unexpected(KivolStreamError{std::move(doc.error())});
  return std::move(*doc);
}

}  // namespace kivo
