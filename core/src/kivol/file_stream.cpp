// The KIVOL file stream: reads a file through a small buffer and keeps at
// most one capped line and one capped record in memory, however large the
// file or its lines are. Bytes beyond the caps are counted, not stored, so
// a RecordTruncated diagnostic can still report the record's true size.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "direct_writer.hpp"
#include "internal.hpp"
#include "kivo/kivol/reader.hpp"

namespace kivo {

using namespace kivol;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kInitialCapacity = 256;
// Buffers that grew past this for one large record are released after it.
constexpr std::size_t kKeepCapacity = 1 << 20;

FileError os_error(int code) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_r(code, buf, sizeof buf);
  return FileError{code, text && *text ? std::string(text) : "Unknown error " + std::to_string(code)};
}

// A byte buffer that never reserves more than the record cap: growth doubles
// but stops at MAX_KIVOL_RECORD_BYTES, and vector reserve allocates exactly.
class CappedBuffer {
 public:
  CappedBuffer() { v_.reserve(kInitialCapacity); }
  std::size_t size() const noexcept { return v_.size(); }
  std::size_t capacity() const noexcept { return v_.capacity(); }
  std::string_view view() const noexcept { return {v_.data(), v_.size()}; }
  void clear() noexcept { v_.clear(); }
  void append(const char* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t need = v_.size() + n;
    if (need > v_.capacity()) {
      std::size_t cap = std::max(v_.capacity() * 2, need);
      v_.reserve(std::min(cap, std::max(need, MAX_KIVOL_RECORD_BYTES)));
    }
    v_.insert(v_.end(), p, p + n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void pop_back() noexcept { v_.pop_back(); }
  void erase_front(std::size_t n) { v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(n)); }
  void release_if_large() {
    if (v_.capacity() > kKeepCapacity) {
      std::vector<char>().swap(v_);
      v_.reserve(kInitialCapacity);
    }
  }
  void swap(CappedBuffer& o) noexcept { v_.swap(o.v_); }
  // Keeps the content but gives back a large allocation it no longer needs.
  void shrink_if_large() {
    if (v_.capacity() > kKeepCapacity && v_.size() <= kKeepCapacity) {
      std::vector<char> small;
      small.reserve(std::max(v_.size(), kInitialCapacity));
      small.assign(v_.begin(), v_.end());
      v_.swap(small);
    }
  }

 private:
  std::vector<char> v_;
};

// The first fault of a UTF-8 text at or after `from` (a character boundary):
// its offset and a description, or nothing when the rest is valid.
struct Utf8Fault {
  std::size_t index;
  std::string description;
};

std::optional<Utf8Fault> utf8_fault(std::string_view s, std::size_t from) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i < n) {
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      return Utf8Fault{i, cat("invalid utf-8 sequence of 1 bytes from index ", i)};
    }
    // Count the bytes of the longest valid prefix of this sequence.
    std::size_t good = 1;
    for (; good < len && i + good < n; ++good) {
      const unsigned char d = p[i + good];
      const unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (good < len) {
      if (i + good >= n) return Utf8Fault{i, cat("incomplete utf-8 byte sequence from index ", i)};
      return Utf8Fault{i, cat("invalid utf-8 sequence of ", good, " bytes from index ", i)};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

struct KivolFileStream::Impl {
  int fd = -1;
  char buf[kReadBuffer];
  std::size_t buf_pos = 0, buf_len = 0;

  CappedBuffer line;  // the current line, without its line break
  std::size_t line_no = 0;
  std::size_t dropped = 0;  // bytes of the current line beyond the cap
  std::size_t lines_read = 0;
  bool pushed_back = false;

  ReaderCore core;
  CappedBuffer record_line, block, blanks;
  bool validate = false;

  Impl() : core(KIVOL_VERSION, false) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  enum class Step { Line, End };

  // Reads the next line into `line` (or gives back the pushed-back one).
  std::expected<Step, FileError> advance();
  // Reads up to and including the prologue and sets the reader up after it.
  std::expected<void, KivolStreamError> read_prologue(bool validate);
  std::expected<std::optional<KivolRecord>, KivolStreamError> next();
  std::expected<std::size_t, KivolStreamError> write_json(std::string& out, std::size_t min_bytes,
                                                          bool lines);

 private:
  // The steps of next(), inlined into it: it runs once per record.
  //
  // The next record line: true with it in `line`, false at the end of the
  // file; lines before it are handled by the reader (field lists, comments,
  // orphan block lines).
  [[gnu::always_inline]] std::expected<bool, KivolStreamError> find_record_line();
  // Moves the record line to its buffer and reads its block (the lines
  // after it up to the next non-blank, non-indented one, which is pushed
  // back) into `block`, as far as the cap allows. The record's input, with
  // views into the buffers.
  [[gnu::always_inline]] std::expected<RecordInput, FileError> collect_record();
  // Gives back buffers that one large record made large.
  [[gnu::always_inline]] void release_large_buffers();
};

std::expected<KivolFileStream::Impl::Step, FileError> KivolFileStream::Impl::advance() {
  if (pushed_back) {
    pushed_back = false;
    return Step::Line;
  }
  line.clear();
  dropped = 0;
  bool any = false;
  for (;;) {
    if (buf_pos == buf_len) {
      ssize_t n;
      do {
        n = ::read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(os_error(errno));
      if (n == 0) {
        if (!any) return Step::End;
        break;
      }
      buf_pos = 0;
      buf_len = static_cast<std::size_t>(n);
    }
    any = true;
    const char* start = buf + buf_pos;
    const std::size_t avail = buf_len - buf_pos;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    // Store up to the cap; count the rest.
    const std::size_t room = MAX_KIVOL_RECORD_BYTES - line.size();
    const std::size_t stored = std::min(room, take);
    line.append(start, stored);
    dropped += take - stored;
    buf_pos += nl ? take + 1 : take;
    if (nl) break;
  }
  if (line.size() > 0 && line.view().back() == '\r') line.pop_back();
  auto fault = utf8_fault(line.view(), 0);
  if (fault && dropped > 0) {
    // A character cut by the cap must not fail the line.
    const std::size_t from = fault->index;
    for (int k = 0; k < 3 && fault && line.size() > from; ++k) {
      line.pop_back();
      fault = utf8_fault(line.view(), from);
    }
  }
  if (fault) {
    return std::unexpected(FileError{0, cat("line ", lines_read + 1,
                                            " is not valid UTF-8 (\xC2\xA7"
                                            "3.1): ",
                                            fault->description)});
  }
  if (lines_read == 0 && line.view().starts_with("\xEF\xBB\xBF")) line.erase_front(3);
  line_no = ++lines_read;
  return Step::Line;
}

inline std::expected<bool, KivolStreamError> KivolFileStream::Impl::find_record_line() {
  for (;;) {
    auto step = advance();
    if (!step) return std::unexpected(KivolStreamError{std::move(step.error())});
    if (*step == Step::End) return false;
    const std::string_view raw = line.view();
    const std::string_view trimmed = trim(raw);
    if (trimmed.empty()) continue;
    if (core.in_block_comment()) {
      if (trimmed == "###") core.set_in_block_comment(false);
      continue;
    }
    if (is_indented(raw)) {
      core.add_orphan(trimmed, line_no);
      continue;
    }
    auto cls = core.classify(trimmed, line_no);
    if (!cls) return std::unexpected(KivolStreamError{std::move(cls.error())});
    if (*cls == ReaderCore::LineClass::Skip) continue;
    if (!core.current_field_list()) {
      return std::unexpected(KivolStreamError{
          KivolError{KivolErrorKind::NoFieldList, line_no, "record line with no `!fields` in effect"}});
    }
    return true;
  }
}

inline std::expected<RecordInput, FileError> KivolFileStream::Impl::collect_record() {
  // The record line moves to its own buffer; the line buffer reads the block.
  const std::size_t record_no = line_no;
  record_line.swap(line);
  std::size_t total = record_line.size() + dropped;
  // A line that passed the cap leaves no room for its block.
  bool cut = dropped > 0;
  block.clear();
  blanks.clear();
  bool have_block = false, blanks_cut = false;
  std::size_t block_first = 0, held = 0;
  const auto room = [&] {
    return MAX_KIVOL_RECORD_BYTES - record_line.size() - block.size() - blanks.size();
  };
  // Appends a line feed and `text` to `to` as far as the cap allows;
  // false when anything had to be left out.
  const auto append_capped = [&](CappedBuffer& to, bool feed, std::string_view text,
                                 std::size_t extra_dropped) {
    std::size_t r = room();
    if (feed) {
      if (r == 0) return false;
      to.append("\n", 1);
      --r;
    }
    if (text.size() <= r) {
      to.append(text);
      return extra_dropped == 0;
    }
    to.append(text.substr(0, char_boundary(text, r)));
    return false;
  };

  for (;;) {
    auto s = advance();
    if (!s) return std::unexpected(std::move(s.error()));
    if (*s == Step::End) break;
    const std::string_view b = line.view();
    if (trim(b).empty()) {
      // Blank lines count towards the block only when more of it follows.
      if (!have_block) continue;
      held += 1 + b.size() + dropped;
      if (!cut && !blanks_cut && !append_capped(blanks, true, b, dropped)) blanks_cut = true;
      continue;
    }
    if (!is_indented(b)) {
      pushed_back = true;
      break;
    }
    const bool first = !have_block;
    if (first) {
      have_block = true;
      block_first = line_no;
      total += b.size() + dropped;
    } else {
      total += held + 1 + b.size() + dropped;
    }
    held = 0;
    if (!cut) {
      block.append(blanks.view());
      if (blanks_cut) {
        cut = true;
      } else {
        blanks.clear();
        if (!append_capped(block, !first, b, dropped)) cut = true;
      }
    }
    blanks.clear();
    blanks_cut = false;
  }
  blanks.clear();

  RecordInput input;
  input.line = trim(record_line.view());
  input.line_no = record_no;
  input.total = total;
  input.truncated = total > MAX_KIVOL_RECORD_BYTES;
  input.block = block.view();
  input.block_first_line = have_block ? block_first : 0;
  return input;
}

inline void KivolFileStream::Impl::release_large_buffers() {
  record_line.release_if_large();
  block.release_if_large();
  blanks.release_if_large();
  line.shrink_if_large();
}

std::expected<std::optional<KivolRecord>, KivolStreamError> KivolFileStream::Impl::next() {
  if (core.finished()) return std::nullopt;
  auto found = find_record_line();
  if (!found || !*found) {
    core.set_finished();
    if (!found) return std::unexpected(std::move(found.error()));
    return std::nullopt;
  }
  auto input = collect_record();
  if (!input) {
    core.set_finished();
    return std::unexpected(KivolStreamError{std::move(input.error())});
  }
  KivolRecord rec = core.build(*core.current_field_list(), *input);
  release_large_buffers();
  return rec;
}

// A record without a block, not cut and with nothing pending goes straight
// from its line to the output when its inline parts raise no diagnostic
// (checked while writing, and rewound when one would); every other record
// is built and written as a value, so its diagnostics are kept. Validation
// always builds: its constraints are checked on the built values.
std::expected<std::size_t, KivolStreamError> KivolFileStream::Impl::write_json(std::string& out,
                                                                               std::size_t min_bytes,
                                                                               bool lines) {
  const std::size_t start = out.size();
  // Room for what is asked, up to 1 MiB; the writer grows past it as needed.
  DirectWriter w(out, std::min<std::size_t>(min_bytes, std::size_t{1} << 20) + 256);
  std::size_t written = 0;
  std::size_t prepared = static_cast<std::size_t>(-1);
  std::optional<KivolStreamError> failure;
  while (!core.finished() && (written == 0 || w.offset() - start < min_bytes)) {
    auto found = find_record_line();
    if (!found || !*found) {
      core.set_finished();
      if (!found) {
        failure = std::move(found.error());
      } else {
        core.stream_diagnostics().add_trailing(core.pending_diagnostics());
      }
      break;
    }
    auto input = collect_record();
    if (!input) {
      core.set_finished();
      failure = KivolStreamError{std::move(input.error())};
      break;
    }
    const std::size_t list = *core.current_field_list();
    if (!lines && core.records_emitted() != 0) w.put(',');
    bool direct =
        !validate && !input->truncated && input->block.empty() && core.pending_diagnostics().empty();
    if (direct) {
      if (list != prepared) {
        w.prepare(core.field_lists()[list]);
        prepared = list;
      }
      const std::size_t mark = w.offset();
      direct = w.record(input->line);
      if (direct) {
        core.skip_record();
      } else {
        w.rewind(mark);
      }
    }
    if (!direct) {
      KivolRecord rec = core.build(list, *input);
      core.stream_diagnostics().add(rec.diagnostics);
      w.value(rec.values);
    }
    if (lines) w.put('\n');
    release_large_buffers();
    ++written;
  }
  w.finish();
  if (failure) return std::unexpected(std::move(*failure));
  return written;
}

std::expected<void, KivolStreamError> KivolFileStream::Impl::read_prologue(bool validate) {
  bool in_comment = false;
  for (;;) {
    auto step = advance();
    if (!step) return std::unexpected(KivolStreamError{std::move(step.error())});
    if (*step == Step::End) {
      return std::unexpected(
          KivolStreamError{KivolError{KivolErrorKind::MissingPrologue, std::max<std::size_t>(lines_read, 1),
                                      "document has no `!kivol <version>` prologue"}});
    }
    const std::string_view trimmed = trim(line.view());
    if (trimmed.empty()) continue;
    if (trimmed == "###") {
      in_comment = !in_comment;
      continue;
    }
    if (in_comment || is_comment(trimmed)) continue;
    auto version = parse_prologue(trimmed, line_no);
    if (!version) return std::unexpected(KivolStreamError{std::move(version.error())});
    core = ReaderCore(*version, validate);
    this->validate = validate;
    return {};
  }
}

KivolFileStream::KivolFileStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KivolFileStream::KivolFileStream(KivolFileStream&&) noexcept = default;
KivolFileStream& KivolFileStream::operator=(KivolFileStream&&) noexcept = default;
KivolFileStream::~KivolFileStream() = default;

std::expected<KivolFileStream, KivolStreamError> KivolFileStream::open(const std::string& path,
                                                                       bool validate) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(KivolStreamError{os_error(EINVAL), true});
  }
  auto impl = std::make_unique<Impl>();
  do {
    impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (impl->fd < 0 && errno == EINTR);
  if (impl->fd < 0) return std::unexpected(KivolStreamError{os_error(errno), true});
  if (auto r = impl->read_prologue(validate); !r) return std::unexpected(std::move(r.error()));
  return KivolFileStream(std::move(impl));
}

std::expected<std::optional<KivolRecord>, KivolStreamError> KivolFileStream::next() {
  auto item = impl_->next();
  if (item) {
    StreamDiagnostics& log = impl_->core.stream_diagnostics();
    if (*item) {
      log.add((*item)->diagnostics);
    } else {
      log.add_trailing(impl_->core.pending_diagnostics());
    }
  }
  return item;
}

std::expected<std::size_t, KivolStreamError> KivolFileStream::write_json(std::string& out,
                                                                         std::size_t min_bytes, bool lines) {
  return impl_->write_json(out, min_bytes, lines);
}

std::uint32_t KivolFileStream::version() const noexcept { return impl_->core.version(); }
const std::vector<FieldList>& KivolFileStream::field_lists() const noexcept {
  return impl_->core.field_lists();
}
const std::vector<Diagnostic>& KivolFileStream::trailing_diagnostics() const noexcept {
  return impl_->core.pending_diagnostics();
}

const std::vector<Diagnostic>& KivolFileStream::diagnostics() const noexcept {
  return impl_->core.stream_diagnostics().kept();
}
std::size_t KivolFileStream::diagnostic_count() const noexcept {
  return impl_->core.stream_diagnostics().count();
}

std::size_t KivolFileStream::buffer_capacity() const noexcept {
  return kReadBuffer + impl_->line.capacity() + impl_->record_line.capacity() + impl_->block.capacity() +
         impl_->blanks.capacity();
}

std::uint64_t KivolFileStream::bytes_read() const noexcept {
  if (!impl_ || impl_->fd < 0) return 0;
  const off_t at = ::lseek(impl_->fd, 0, SEEK_CUR);
  const std::size_t buffered = impl_->buf_len - impl_->buf_pos;
  return at < 0 || static_cast<std::uint64_t>(at) < buffered ? 0 : static_cast<std::uint64_t>(at) - buffered;
}

}  // namespace kivo
