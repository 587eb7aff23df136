// The Arrow reader of a document and the C stream it exports: batches built
// on demand, several at once on their own threads when asked, handed out in
// order; and the collection of a KIVOL stream's remaining records.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arrow_cells.hpp"
#include "kivo/kivol/arrow.hpp"
#include "kivo/kivol/ranges.hpp"
#include "kivo/support/file_io.hpp"

namespace kivo {

// Builds Arrow record batches on demand from a parsed cell store and hands them out through the
// Arrow C stream interface. A reader holds a shared, immutable State: the store, the options with
// batch_rows and threads raised to at least 1, the layout worked out once, and the batch count.
// export_stream gives each stream a heap StreamData that shares this state, so the stream can
// outlive the reader. Each get_next call with an empty queue builds up to `threads` batches at
// once, queues them in order and hands out the front one; an empty array marks the end.
// collect_rest drains a KIVOL stream into a document, numbering each record's diagnostics by its
// place in that document.
struct KivolArrowReader::State {
  kivol::CellStore store;
  ArrowExportOptions options;
  KivolArrowLayout layout;
  std::size_t batch_rows = 1;
  std::size_t batches = 0;
};

namespace {

using State = KivolArrowReader::State;

// Owned by one exported stream through private_data and deleted in stream_release; batches still
// in ready are released by the destructor, so none leak when a consumer stops reading early.
struct StreamData {
  std::shared_ptr<const State> state;
  std::size_t next_batch = 0;    // the next batch to build
  std::deque<ArrowArray> ready;  // built, in order, not yet handed out
  std::string last_error;

  ~StreamData() {
    for (ArrowArray& a : ready) {
      if (a.release != nullptr) a.release(&a);
    }
  }
};

StreamData& data_of(ArrowArrayStream* stream) { return *static_cast<StreamData*>(stream->private_data); }

// Batch b covers records [b*batch_rows, (b+1)*batch_rows): with batch_rows 1000, batch 2 asks for
// 2000 to 3000; the end is not clamped to the record count here.
void build_batch(const State& st, std::size_t batch, ArrowArray* out) {
  const std::size_t begin = batch * st.batch_rows;
  kivol::build_batch(st.layout, st.store, begin, begin + st.batch_rows, out);
}

// The state of a reader over `store`: the options made whole, the layout and
// the number of batches.
std::shared_ptr<const State> make_state(kivol::CellStore&& store, const ArrowExportOptions& options) {
  auto st = std::make_shared<State>();
  st->options = options;
  st->options.batch_rows = std::max<std::size_t>(options.batch_rows, 1);
  st->options.threads = std::max(options.threads, 1u);
  st->batch_rows = st->options.batch_rows;
  st->store = std::move(store);
  st->layout = kivol::lay_out(st->store, st->options);
  // Ceiling division: 2500 records with batch_rows 1000 give 3 batches, and zero records give zero
  // batches; batch_rows was raised to at least 1, so there is no division by zero.
  st->batches = (st->store.records() + st->batch_rows - 1) / st->batch_rows;
  return st;
}

// Builds the next batches into `ready`: one on this thread, or up to
// `threads` at once, each on its own thread.
void build_ahead(StreamData& d) {
  const State& st = *d.state;
  // The caller calls this only when next_batch < batches, so count is at least 1; with 4 threads,
  // 10 batches and next_batch 8, count is 2.
  const std::size_t count =
      std::min<std::size_t>(std::max(st.options.threads, 1u), st.batches - d.next_batch);
  std::vector<ArrowArray> built(count, ArrowArray{});
  if (count == 1) {
    build_batch(st, d.next_batch, &built[0]);
  } else {
    std::vector<std::exception_ptr> errors(count);
    std::vector<std::thread> workers;
    workers.reserve(count);
    const std::size_t first = d.next_batch;
    auto work = [&](std::size_t k) {
      try {
        build_batch(st, first + k, &built[k]);
      } catch (...) {
        errors[k] = std::current_exception();
      }
    };
    // If starting a thread throws after some workers have started, the batches from
    // workers.size()+1 onwards are built on this thread, and batch 0 is still built below.
    try {
      for (std::size_t k = 1; k < count; ++k) workers.emplace_back(work, k);
    } catch (...) {
      // No thread to be had: the rest are built here.
      for (std::size_t k = workers.size() + 1; k < count; ++k) work(k);
    }
    work(0);
    // Every worker is joined before errors or built are read, because work captures both by
    // reference.
    for (std::thread& t : workers) t.join();
    for (std::size_t k = 0; k < count; ++k) {
      if (errors[k]) {
        // On any failure, every batch built in this round is released and the first error is
        // rethrown; next_batch is not advanced, so a later call builds the same batches again.
        for (ArrowArray& a : built) {
          if (a.release != nullptr) a.release(&a);
        }
        std::rethrow_exception(errors[k]);
      }
    }
  }
  // Each array's release callback travels with the copy, so the queue now owns the batch.
  for (ArrowArray& a : built) d.ready.push_back(a);
  d.next_batch += count;
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamData& d = data_of(stream);
  try {
    export_arrow_schema(d.state->layout, out);
    return 0;
  } catch (const std::bad_alloc&) {
    // The error codes are errno values, as the Arrow C stream interface expects; the message is
    // kept in StreamData and read back through get_last_error.
    d.last_error = "out of memory while exporting the KIVOL schema";
    return ENOMEM;
  } catch (...) {
    d.last_error = "failed to export the KIVOL schema";
    return EIO;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamData& d = data_of(stream);
  try {
    // New batches are built only when the queue is empty, so one call may build up to `threads`
    // batches and later calls just pop them.
    if (d.ready.empty() && d.next_batch < d.state->batches) build_ahead(d);
    // A zeroed array has a null release, which is the Arrow C stream's end-of-stream marker.
    if (d.ready.empty()) {
      *out = ArrowArray{};  // the end: a released array
      return 0;
    }
    *out = d.ready.front();
    d.ready.pop_front();
    return 0;
  } catch (const std::bad_alloc&) {
    d.last_error = "out of memory while building a KIVOL batch";
    return ENOMEM;
  } catch (...) {
    d.last_error = "failed to build a KIVOL batch";
    return EIO;
  }
}

const char* stream_last_error(ArrowArrayStream* stream) {
  const StreamData& d = data_of(stream);
  // Null means no error has been recorded on this stream.
  return d.last_error.empty() ? nullptr : d.last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  // A null release marks a stream that is already released, so a second release call does nothing.
  if (stream == nullptr || stream->release == nullptr) return;
  delete static_cast<StreamData*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

KivolArrowReader::KivolArrowReader(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}

KivolArrowReader::KivolArrowReader(const KivolDocument& doc, const ArrowExportOptions& options)
    : state_(make_state(kivol::cells_of(doc), options)) {}

namespace {

// The read uses as many threads as the batches: it reads the text in ranges
// on them (kivo/kivol/ranges.hpp) with the same result.
KivolReadOptions read_options(const ArrowExportOptions& options) {
  KivolReadOptions read;
  // With one thread and a range_bytes of 0, read_cells parses the whole text on the calling
  // thread.
  read.threads = std::max(options.threads, 1u);
  read.range_bytes = options.range_bytes;
  return read;
}

}  // namespace

std::expected<KivolArrowReader, KivolError> KivolArrowReader::from_text(std::string_view text, bool validate,
                                                                        const ArrowExportOptions& options) {
  auto store = kivol::read_cells(text, validate, read_options(options));
  if (!store) return std::unexpected(std::move(store.error()));
  return KivolArrowReader(make_state(std::move(*store), options));
}

std::expected<KivolArrowReader, KivolStreamError> KivolArrowReader::from_file(
    const std::string& path, bool validate, const ArrowExportOptions& options) {
  auto text = read_text_file(path, MAX_KIVOL_LOAD_BYTES);
  if (!text) return std::unexpected(KivolStreamError{std::move(text.error())});
  auto store = kivol::read_cells(*text, validate, read_options(options));
  if (!store) return std::unexpected(KivolStreamError{std::move(store.error())});
  return KivolArrowReader(make_state(std::move(*store), options));
}

const KivolArrowLayout& KivolArrowReader::layout() const noexcept { return state_->layout; }
std::size_t KivolArrowReader::record_count() const noexcept { return state_->store.records(); }
const std::vector<Diagnostic>& KivolArrowReader::diagnostics() const noexcept {
  return state_->store.diagnostics;
}
std::size_t KivolArrowReader::batch_count() const noexcept { return state_->batches; }

std::vector<std::size_t> KivolArrowReader::batch_diagnostic_counts() const {
  std::vector<std::size_t> counts(state_->batches, 0);
  for (const Diagnostic& d : state_->store.diagnostics) {
    // Trailing diagnostics are numbered at the record count and so fall in no batch; with
    // batch_rows 1000, record_index 2500 counts toward batch 2.
    if (d.record_index < state_->store.records()) ++counts[d.record_index / state_->batch_rows];
  }
  return counts;
}

void KivolArrowReader::export_batch(std::size_t batch, ArrowArray* out) const {
  build_batch(*state_, batch, out);
}

void KivolArrowReader::export_schema(ArrowSchema* out) const { export_arrow_schema(state_->layout, out); }

void KivolArrowReader::export_stream(ArrowArrayStream* out) const {
  // The unique_ptr owns the data until it is handed to private_data, where stream_release takes
  // over.
  auto data = std::make_unique<StreamData>();
  data->state = state_;
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_last_error;
  out->release = stream_release;
  out->private_data = data.release();
}

// ---------------------------------------------------------------------------
// The rest of a KIVOL stream.

namespace {

// Appends one record; its diagnostics' record_index counts from the
// collected document's first record.
void add_record(KivolDocument& doc, KivolRecord&& rec) {
  for (Diagnostic& d : rec.diagnostics) {
    // Overwrites the stream's numbering with the index this record is about to take in the
    // collected document.
    d.record_index = doc.records.size();
    doc.diagnostics.push_back(std::move(d));
  }
  doc.records.push_back(std::move(rec.values));
  doc.record_lines.push_back(rec.line);
  doc.record_field_lists.push_back(rec.field_list);
}

template <class Stream, class Error>
std::expected<KivolDocument, Error> collect(Stream& stream) {
  KivolDocument doc;
  doc.version = stream.version();
  for (;;) {
    auto next = stream.next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    add_record(doc, std::move(**next));
  }
  // Trailing diagnostics get the final record count as their index, one past the last collected
  // record.
  for (Diagnostic d : stream.trailing_diagnostics()) {
    d.record_index = doc.records.size();
    doc.diagnostics.push_back(std::move(d));
  }
  doc.field_lists = stream.field_lists();
  return doc;
}

}  // namespace

std::expected<KivolDocument, KivolError> collect_rest(KivolStream& stream) {
  return collect<KivolStream, KivolError>(stream);
}

std::expected<KivolDocument, KivolStreamError> collect_rest(KivolFileStream& stream) {
  return collect<KivolFileStream, KivolStreamError>(stream);
}

}  // namespace kivo
