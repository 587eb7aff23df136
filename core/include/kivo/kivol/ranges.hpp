// Reading one KIVOL text on several threads.
//
// plan_kivol_ranges cuts a text into byte ranges that can be read apart and
// still give what the single-threaded reader gives: the same records in the
// same order, with the same line numbers, field list indices, diagnostics and
// hard errors. A KivolRangeReader reads one range; run_kivol_ranges runs a
// consumer over every range on C++ threads and hands the results back on the
// calling thread in range order.
//
// The contract of a plan:
//   - Ranges are consecutive and cover the text after the prologue: range 0
//     begins right after the prologue line, each later range begins at a
//     record line, and a range ends where the next begins (the last one at the
//     end of the text). A record belongs to the range that holds its record
//     line; its indented block follows it within the same range, since a
//     block ends at the next line that is not indented.
//   - A later range begins only at a record line whose previous non-blank,
//     non-indented line is also a record line (outside any `###` comment), so
//     nothing is pending there: no orphan line, no field list diagnostic, no
//     open comment. The plan records for it the line number of its first line
//     and the field list in effect.
//   - Every `!fields`, `!kivol` and `###` line of the text is found first by a
//     scan for lines that start with `!` or hold `###`, and every field list
//     is read once, in order, into the plan. When that scan meets a hard
//     error, or the text is too small for the requested range size, or
//     validation would compile patterns (their compile allowance is per
//     document), the plan has one range: the whole text, read exactly as the
//     single-threaded reader reads it.
//   - The only hard error a later range can meet is a record line before any
//     field list; the first error in range order is the single-threaded
//     reader's first error. The caller of a whole-document read still applies
//     its own limits (record count, unfolded size) in range order.
//
// Record indices inside a range count from the range's first record: a
// KivolRecord's `index` and its diagnostics' `record_index` are relative, and
// the driver tells the consumer's deliver step how many records came before
// (RangeDelivery::first_record). Line numbers and field list indices are the
// document's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/kivol/model.hpp"
#include "kivo/support/interrupt.hpp"

namespace kivo {

namespace kivol {
class ReaderCore;
struct RecordInput;
}  // namespace kivol

// Threads a reading may use when the caller leaves the number open: all cores
// up to this many. Past eight threads the single-threaded scan of the plan
// and the in-order hand-back take most of what more threads would win.
inline constexpr std::size_t MAX_KIVOL_THREADS = 8;

// The number of threads to use: `requested` when it is not 0, otherwise the
// number of cores, up to MAX_KIVOL_THREADS; never 0.
std::size_t kivol_thread_count(std::size_t requested) noexcept;

struct KivolRangeOptions {
  // Threads the ranges are meant for; 0 means kivol_thread_count(0).
  std::size_t threads = 0;
  // Bytes per range aimed at; 0 chooses: a text under 2 * MIN_KIVOL_RANGE_BYTES
  // stays one range, a larger one gets about four ranges per thread of at
  // least MIN_KIVOL_RANGE_BYTES each. Tests set 1 to cut before every record
  // line that may begin a range.
  std::size_t range_bytes = 0;
  bool validate = false;
};

// How a whole-document read (parse_lines_with, load_file, the projections)
// uses threads. The result is the same whatever the options.
struct KivolReadOptions {
  // 1 reads on the calling thread; 0 uses kivol_thread_count(0); a text too
  // small for two ranges is read on the calling thread.
  std::size_t threads = 1;
  // As KivolRangeOptions::range_bytes.
  std::size_t range_bytes = 0;
};

// A range below this is not worth a thread's start and hand-off: 1 MiB is
// some ten thousand ordinary records, a few milliseconds of reading.
inline constexpr std::size_t MIN_KIVOL_RANGE_BYTES = std::size_t{1} << 20;

// One range of a plan.
struct KivolRange {
  std::size_t begin = 0;       // byte offset of its first line
  std::size_t end = 0;         // byte offset where the next range begins
  std::size_t first_line = 0;  // line number of the line at `begin`
  // The field list in effect at `begin`, an index into the plan's lists.
  std::optional<std::size_t> field_list;
};

// The ranges of one text. Refers to the text it was made from, which must stay
// alive and unchanged while the plan and its readers are used.
class KivolPlan {
 public:
  KivolPlan(KivolPlan&&) noexcept;
  KivolPlan& operator=(KivolPlan&&) noexcept;
  ~KivolPlan();

  std::string_view text() const noexcept;
  std::uint32_t version() const noexcept;
  bool validate() const noexcept;
  const std::vector<KivolRange>& ranges() const noexcept;
  // Every field list of the text in declaration order; empty for a plan of one
  // range, whose reader reads its field lists as it meets them.
  const std::vector<FieldList>& field_lists() const noexcept;

  struct Impl;

 private:
  friend std::expected<KivolPlan, KivolError> plan_kivol_ranges(std::string_view,
                                                                const KivolRangeOptions&);
  friend class KivolRangeReader;
  explicit KivolPlan(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// Cuts `text` into ranges. The error is the one of a missing or wrong
// prologue, which is the single-threaded reader's first error too.
std::expected<KivolPlan, KivolError> plan_kivol_ranges(std::string_view text,
                                                       const KivolRangeOptions& options = {});

// Reads the records of one range of a plan, as the single-threaded reader
// reads them, with record indices counted from the range's first record.
class KivolRangeReader {
 public:
  KivolRangeReader(const KivolPlan& plan, std::size_t range);
  KivolRangeReader(KivolRangeReader&&) noexcept;
  KivolRangeReader& operator=(KivolRangeReader&&) noexcept;
  ~KivolRangeReader();

  // The next record, nothing at the end of the range, or the hard error that
  // ends it. Every 256 records the driver's stop request is checked; a stopped
  // reader gives the end early and stopped() says so.
  std::expected<std::optional<KivolRecord>, KivolError> next();
  bool stopped() const noexcept { return stopped_; }

  // The field list at a document-wide index (as in KivolRecord::field_list).
  const FieldList& field_list(std::size_t index) const noexcept;
  // Every field list known so far: the plan's, or for a plan of one range the
  // ones this reader has read.
  const std::vector<FieldList>& field_lists() const noexcept;
  // Diagnostics after the range's last record; only the last range of a plan
  // can have any, and they are the document's trailing diagnostics.
  const std::vector<Diagnostic>& trailing_diagnostics() const noexcept;
  // Validation: the patterns not applied (only a plan of one range validates
  // patterns).
  std::vector<SkippedPattern> take_skipped_patterns();

  // For readers inside the kivol layer that build their own output from the
  // line layer: the reader state and the text its offsets refer to.
  kivol::ReaderCore& core() noexcept { return *core_; }
  std::string_view text() const noexcept { return text_; }
  // Whether reading should stop: the driver's flag (see watch) is set, or the
  // Interrupt installed on the thread that made the reader has stopped.
  // Checked by next() itself every 256 records.
  bool stop_requested() noexcept;
  // Makes the reader also stop once `flag` is set; the driver's readers on
  // worker threads, which have no Interrupt of their own, watch its flag.
  void watch(const std::atomic<bool>* flag) noexcept { flag_ = flag; }

 private:
  std::string_view text_;
  std::unique_ptr<kivol::ReaderCore> core_;
  const std::atomic<bool>* flag_ = nullptr;
  Interrupt* interrupt_ = nullptr;
  std::size_t records_ = 0;
  bool stopped_ = false;
};

// What run_kivol_ranges tells the deliver step about one range.
struct RangeDelivery {
  std::size_t range = 0;         // index of the range
  std::size_t first_record = 0;  // records of the ranges before it
};

// The type-erased driver behind run_kivol_ranges: `work(range, reader)` runs on
// a worker thread and returns the number of records it read; `deliver(d)` runs
// on the calling thread, in range order, each after its work returned, and
// returns false to stop (no later range is delivered, and work not yet begun is
// not begun). At most `window` ranges are read ahead of the last delivered.
// While waiting, the calling thread polls its installed Interrupt; once it has
// stopped, readers stop early and nothing more is delivered. An exception
// thrown by work or deliver is thrown again on the calling thread after every
// thread has ended. With one thread everything runs on the calling thread.
void run_kivol_ranges_erased(const KivolPlan& plan, std::size_t threads, std::size_t window,
                             const std::function<std::size_t(std::size_t, KivolRangeReader&)>& work,
                             const std::function<bool(const RangeDelivery&)>& deliver);

// Reads every range of `plan` with `consume(reader)` on up to `threads`
// threads (0: kivol_thread_count(0)) and hands each result to
// `deliver(delivery, result)` on the calling thread in range order; deliver
// returns false to stop. `count(result)` gives the number of records a result
// holds (for RangeDelivery::first_record).
template <class Consume, class Count, class Deliver>
void run_kivol_ranges(const KivolPlan& plan, std::size_t threads, Consume&& consume, Count&& count,
                      Deliver&& deliver) {
  using Result = std::invoke_result_t<Consume&, KivolRangeReader&>;
  const std::size_t n = plan.ranges().size();
  threads = kivol_thread_count(threads);
  std::vector<std::optional<Result>> results(n);
  run_kivol_ranges_erased(
      plan, threads, 2 * threads,
      [&](std::size_t i, KivolRangeReader& reader) -> std::size_t {
        results[i].emplace(consume(reader));
        return count(*results[i]);
      },
      [&](const RangeDelivery& d) -> bool {
        Result r = std::move(*results[d.range]);
        results[d.range].reset();
        return deliver(d, std::move(r));
      });
}

}  // namespace kivo
