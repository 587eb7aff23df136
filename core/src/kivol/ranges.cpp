// The plan of a text's ranges and the reader of one range.
#include "kivo/kivol/ranges.hpp"

#include <algorithm>
#include <thread>

#include "internal.hpp"
#include "kivo/model/pattern.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kivo {

using namespace kivol;

struct KivolPlan::Impl {
  std::string_view text;
  std::uint32_t version = KIVOL_VERSION;
  bool validate = false;
  // Readers resume with the lists below (more than one range).
  bool shared = false;
  std::vector<KivolRange> ranges;
  std::vector<FieldList> lists;
  // The diagnostics reading each list raised (types without a cast).
  std::vector<std::vector<Diagnostic>> list_diagnostics;
};

KivolPlan::KivolPlan(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
KivolPlan::KivolPlan(KivolPlan&&) noexcept = default;
KivolPlan& KivolPlan::operator=(KivolPlan&&) noexcept = default;
KivolPlan::~KivolPlan() = default;

std::string_view KivolPlan::text() const noexcept { return impl_->text; }
std::uint32_t KivolPlan::version() const noexcept { return impl_->version; }
bool KivolPlan::validate() const noexcept { return impl_->validate; }
const std::vector<KivolRange>& KivolPlan::ranges() const noexcept { return impl_->ranges; }
const std::vector<FieldList>& KivolPlan::field_lists() const noexcept { return impl_->lists; }

std::size_t kivol_thread_count(std::size_t requested) noexcept {
  if (requested != 0) return requested;
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, MAX_KIVOL_THREADS);
}

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Line feeds in [p, p + n): the plan counts every line of the text once, so
// this runs at memory speed (16 bytes a step) rather than a line at a time.
std::size_t count_newlines(const char* p, std::size_t n) noexcept {
  std::size_t count = 0, i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 * 255 <= n) {
    // Up to 255 steps add into byte lanes before they are summed.
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 255; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// A line the scan must look at before ranges can be cut: one that starts
// with `!` (a directive, unless inside a comment) or whose text is `###`.
struct Event {
  std::size_t start = 0, end = 0;  // the line's content, without line break
  std::size_t line_no = 0;
  bool hashes = false;    // `###`; otherwise a `!` line
  bool indented = false;  // for `###`: only an unindented one opens a comment
};

// The line holding offset `at`: its start and end (line break excluded).
std::pair<std::size_t, std::size_t> line_around(std::string_view text, std::size_t at) noexcept {
  std::size_t s = at;
  while (s > 0 && text[s - 1] != '\n') --s;
  return {s, cut_line(text, s).end};
}

// Every `!` line and `###` line from `from` on, in text order, numbered.
std::vector<Event> find_events(std::string_view text, std::size_t from, std::size_t first_line) {
  std::vector<Event> events;
  const char* base = text.data();
  const std::size_t n = text.size();
  for (std::size_t at = from; at < n;) {
    const void* hit = std::memchr(base + at, '!', n - at);
    if (!hit) break;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (p == from || base[p - 1] == '\n') events.push_back({p, cut_line(text, p).end, 0, false, false});
    at = p + 1;
  }
  for (std::size_t at = from; at + 3 <= n;) {
    const void* hit = std::memchr(base + at, '#', n - at - 2);
    if (!hit) break;
    const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (base[p + 1] != '#' || base[p + 2] != '#') {
      at = p + 1;
      continue;
    }
    auto [s, e] = line_around(text, p);
    const std::string_view raw = text.substr(s, e - s);
    if (s >= from && trim(raw) == "###") events.push_back({s, e, 0, true, is_indented(raw)});
    at = cut_line(text, p).next;
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
  std::size_t at = from, line = first_line;
  for (Event& ev : events) {
    line += count_newlines(base + at, ev.start - at);
    at = ev.start;
    ev.line_no = line;
  }
  return events;
}

// Lines inside a `###` comment: those strictly between an opening and a
// closing line.
struct Comments {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [open line start, close line start]

  bool inside(std::size_t line_start) const noexcept {
    auto it = std::upper_bound(spans.begin(), spans.end(), line_start,
                               [](std::size_t v, const auto& span) { return v < span.first; });
    if (it == spans.begin()) return false;
    --it;
    return line_start > it->first && line_start < it->second;
  }
};

// A line that can only be a record line where no comment is open: it starts
// with a printable ASCII character that begins no directive and no comment.
bool plain_start(char c) noexcept { return c > ' ' && c < 0x7F && c != '!' && c != '#' && c != '/'; }

// The first line at or after `target` that may begin a range: a record line
// whose previous non-blank, unindented line is a record line too (between
// them only its block and blank lines). kNone when there is none.
std::size_t find_cut(std::string_view text, std::size_t target, const Comments& comments) {
  std::size_t pos = target;
  if (pos > 0 && text[pos - 1] != '\n') {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!nl) return kNone;
    pos = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  }
  bool after_record = false;
  while (pos < text.size()) {
    const LineCut cut = cut_line(text, pos);
    const std::string_view raw = text.substr(cut.start, cut.end - cut.start);
    if (!raw.empty() && !is_indented(raw) && !trim(raw).empty()) {
      const bool record = plain_start(raw[0]) && !comments.inside(cut.start);
      if (record && after_record) return cut.start;
      after_record = record;
    }
    pos = cut.next;
  }
  return kNone;
}

bool has_pattern(const std::vector<FieldList>& lists) noexcept {
  for (const FieldList& l : lists) {
    for (const FieldDecl& f : l.fields) {
      if (f.constraints.pattern) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<KivolPlan, KivolError> plan_kivol_ranges(std::string_view text,
                                                       const KivolRangeOptions& options) {
  auto started = ReaderCore::start(text, options.validate);
  if (!started) return std::unexpected(std::move(started.error()));
  auto impl = std::make_unique<KivolPlan::Impl>();
  impl->text = text;
  impl->version = started->version();
  impl->validate = options.validate;
  const std::size_t body = started->position();
  const std::size_t body_line = started->next_line();
  // One range, read as the single-threaded reader reads: the fallback for
  // every case the cuts below do not handle.
  auto whole = [&]() {
    impl->shared = false;
    impl->lists.clear();
    impl->list_diagnostics.clear();
    impl->ranges.assign(1, KivolRange{body, text.size(), body_line, std::nullopt});
    return KivolPlan(std::move(impl));
  };

  const std::size_t threads = kivol_thread_count(options.threads);
  std::size_t range_bytes = options.range_bytes;
  if (range_bytes == 0) {
    const std::size_t size = text.size() - body;
    if (threads < 2 || size < 2 * MIN_KIVOL_RANGE_BYTES) return whole();
    range_bytes = std::max(MIN_KIVOL_RANGE_BYTES, size / (threads * 4));
  }

  // The directives and comments, in order, as the reader would meet them.
  const std::vector<Event> events = find_events(text, body, body_line);
  Comments comments;
  std::vector<std::size_t> list_starts;
  ReaderCore scratch(impl->version, options.validate);
  bool in_comment = false;
  for (const Event& ev : events) {
    if (ev.hashes) {
      if (in_comment) {
        comments.spans.back().second = ev.start;
        in_comment = false;
      } else if (!ev.indented) {
        comments.spans.emplace_back(ev.start, kNone);
        in_comment = true;
      }
      continue;
    }
    if (in_comment) continue;
    const std::size_t lists_before = scratch.field_lists().size();
    auto cls = scratch.classify(trim(text.substr(ev.start, ev.end - ev.start)), ev.line_no);
    if (!cls) return whole();
    if (scratch.field_lists().size() > lists_before) {
      list_starts.push_back(ev.start);
      impl->list_diagnostics.push_back(scratch.take_pending_diagnostics());
    }
  }
  impl->lists = std::move(scratch.own_field_lists());
  if (options.validate && has_pattern(impl->lists)) return whole();

  // Cuts, each numbered by counting lines from the nearest known line before it.
  std::size_t at = body, line = body_line, next_event = 0;
  KivolRange current{body, text.size(), body_line, std::nullopt};
  for (std::size_t target = body + range_bytes; target < text.size();) {
    const std::size_t cut = find_cut(text, target, comments);
    if (cut == kNone) break;
    while (next_event < events.size() && events[next_event].start <= cut) {
      at = events[next_event].start;
      line = events[next_event].line_no;
      ++next_event;
    }
    line += count_newlines(text.data() + at, cut - at);
    at = cut;
    current.end = cut;
    impl->ranges.push_back(current);
    const auto lists = static_cast<std::size_t>(
        std::lower_bound(list_starts.begin(), list_starts.end(), cut) - list_starts.begin());
    current = KivolRange{cut, text.size(), line,
                         lists == 0 ? std::nullopt : std::optional<std::size_t>(lists - 1)};
    target = cut + range_bytes;
  }
  impl->ranges.push_back(current);
  if (impl->ranges.size() == 1) return whole();
  impl->shared = true;
  return KivolPlan(std::move(impl));
}

// ---------------------------------------------------------------------------
// KivolRangeReader

KivolRangeReader::KivolRangeReader(const KivolPlan& plan, std::size_t range) {
  const KivolPlan::Impl& p = *plan.impl_;
  const KivolRange& r = p.ranges.at(range);
  text_ = p.text.substr(0, r.end);
  core_ = std::make_unique<ReaderCore>(p.version, p.validate);
  if (p.shared) {
    core_->resume_at(r.begin, r.first_line, r.field_list, &p.lists, &p.list_diagnostics);
  } else {
    core_->resume_at(r.begin, r.first_line, std::nullopt, nullptr, nullptr);
  }
  interrupt_ = current_interrupt();
}

KivolRangeReader::KivolRangeReader(KivolRangeReader&&) noexcept = default;
KivolRangeReader& KivolRangeReader::operator=(KivolRangeReader&&) noexcept = default;
KivolRangeReader::~KivolRangeReader() = default;

bool KivolRangeReader::stop_requested() noexcept {
  if (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) return true;
  return interrupt_ != nullptr && interrupt_->poll();
}

std::expected<std::optional<KivolRecord>, KivolError> KivolRangeReader::next() {
  if (stopped_) return std::nullopt;
  if (records_++ % kPollRecords == 0 && stop_requested()) {
    stopped_ = true;
    return std::nullopt;
  }
  return core_->next_item(text_);
}

const FieldList& KivolRangeReader::field_list(std::size_t index) const noexcept {
  return core_->field_lists()[index];
}
const std::vector<FieldList>& KivolRangeReader::field_lists() const noexcept {
  return std::as_const(*core_).field_lists();
}
const std::vector<Diagnostic>& KivolRangeReader::trailing_diagnostics() const noexcept {
  return core_->pending_diagnostics();
}
std::vector<SkippedPattern> KivolRangeReader::take_skipped_patterns() { return core_->take_skipped_patterns(); }

}  // namespace kivo
