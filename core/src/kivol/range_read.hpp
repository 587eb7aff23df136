// What the whole-document reads that run on ranges (kivo/kivol/ranges.hpp)
// share: the loop that reads one range on a worker thread, and the in-order
// accounting that gives the single-threaded read's limits and first error.
//
// A range read apart cannot know how many records and how much unfolded text
// the ranges before it hold, so it only tallies its own. The deliver step, in
// range order, takes a range whose tally fits what is left as it is; a range
// that does not fit, that stopped early or that met a hard error is read again
// there, record by record with the exact checks, which finds the same first
// error as the single-threaded read (or, when it fits after all, the records).
#pragma once

#include <atomic>
#include <cstdint>

#include "internal.hpp"
#include "kivo/kivol/ranges.hpp"

namespace kivo::kivol {

// What all ranges of one read may unfold into together. Ranges take from it as
// they go, so a text whose records pass the limits stops every range soon
// rather than letting each unfold up to the whole allowance.
class SharedAllowance {
 public:
  explicit SharedAllowance(std::size_t text_bytes)
      : records_(static_cast<std::int64_t>(MAX_KIVOL_RECORDS)),
        cells_(clamp(kivol_cell_limit(text_bytes))),
        bytes_(clamp(kivol_decoded_limit(text_bytes))) {}

  // False once the ranges together have read more than the read allows: it
  // is going to fail, and the range may stop.
  bool take(std::size_t records, std::size_t cells, std::size_t bytes) noexcept {
    bool ok = records_.fetch_sub(clamp(records), std::memory_order_relaxed) >= clamp(records);
    ok = cells_.fetch_sub(clamp(cells), std::memory_order_relaxed) >= clamp(cells) && ok;
    ok = bytes_.fetch_sub(clamp(bytes), std::memory_order_relaxed) >= clamp(bytes) && ok;
    return ok;
  }

 private:
  static std::int64_t clamp(std::size_t v) noexcept {
    return v > static_cast<std::size_t>(INT64_MAX / 4) ? INT64_MAX / 4 : static_cast<std::int64_t>(v);
  }
  std::atomic<std::int64_t> records_, cells_, bytes_;
};

// One range's own count of records, cells and decoded bytes; `complete` when
// it read to the end of its range without a hard error or a stop.
struct RangeTally {
  std::size_t records = 0, cells = 0, bytes = 0;
  bool complete = false;
};

// Reads one range on a worker thread: `on_record(core, list, input)` for each
// record, which must build the record or account for it (skip_record).
template <class OnRecord>
RangeTally read_range(KivolRangeReader& reader, SharedAllowance& shared, OnRecord&& on_record) {
  ReaderCore& core = reader.core();
  const std::string_view text = reader.text();
  UnfoldBudget sizes(text.size());  // for its per-list name sizes only
  RangeTally tally;
  std::size_t records = 0, cells = 0, bytes = 0;  // not yet taken from `shared`
  RecordInput input;
  for (;;) {
    if (tally.records % kPollRecords == 0) {
      if (!shared.take(records, cells, bytes) || reader.stop_requested()) return tally;
      records = cells = bytes = 0;
    }
    auto found = core.next_input(text, input);
    if (!found) return tally;
    if (!*found) break;
    const std::size_t list = *core.current_field_list();
    const FieldList& fields = core.field_lists()[list];
    const std::size_t c = fields.fields.size(), b = sizes.record_bytes(fields, list, input);
    tally.cells += c;
    tally.bytes += b;
    cells += c;
    bytes += b;
    ++records;
    on_record(core, list, input);
    ++tally.records;
  }
  tally.complete = true;
  return tally;
}

// The limits of a whole-document read, applied in range order.
class InOrderLimits {
 public:
  explicit InOrderLimits(std::size_t text_bytes) : budget_(text_bytes) {}

  // Whether a range read apart can be taken as it is; its records are then
  // counted against the limits.
  bool accept(const RangeTally& t) {
    if (!t.complete || records_ + t.records > MAX_KIVOL_RECORDS) return false;
    if (!budget_.take(t.cells, t.bytes)) return false;
    records_ += t.records;
    return true;
  }

  // Reads a range again on the calling thread with the checks of the
  // single-threaded read before each record: its first hard error, or nothing
  // after `on_record` ran for every record. Stops early, returning nothing,
  // when the thread's Interrupt stops.
  template <class OnRecord>
  std::optional<KivolError> read_exact(KivolRangeReader& reader, OnRecord&& on_record) {
    ReaderCore& core = reader.core();
    const std::string_view text = reader.text();
    Interrupt* const stop = current_interrupt();
    RecordInput input;
    for (std::size_t n = 0;; ++n) {
      auto found = core.next_input(text, input);
      if (!found) return std::move(found.error());
      if (!*found) return std::nullopt;
      if (stop != nullptr && n % kPollRecords == 0 && stop->poll()) return std::nullopt;
      if (records_ >= MAX_KIVOL_RECORDS) {
        return KivolError{KivolErrorKind::LimitExceeded, input.line_no,
                          cat("more than ", MAX_KIVOL_RECORDS, " records in an in-memory parse")};
      }
      const std::size_t list = *core.current_field_list();
      if (auto over = budget_.charge(core.field_lists()[list], list, input)) return over;
      on_record(core, list, input);
      ++records_;
    }
  }

 private:
  UnfoldBudget budget_;
  std::size_t records_ = 0;
};

}  // namespace kivo::kivol
