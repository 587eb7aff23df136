// Random choice among list items, and one-time values that are generated on
// the first resolution and kept in a lock file beside the document, so later
// resolutions give the same text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine_impl.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/support/random.hpp"
#include "kivo/engine/confine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/support/space.hpp"

namespace kivo::engine {
namespace {

constexpr std::string_view kLockName = ".kivo.lock";
// A lock file is a handful of short lines; anything bigger is not one we
// wrote, and reading it whole would cost unbounded memory.
constexpr std::size_t kMaxLockBytes = std::size_t{64} << 20;
// What "once" stores while the lock file is over that size: without it, no
// value could be kept, and every resolution would draw a new "once" value.
constexpr std::string_view kLockTooLarge = "lock file is larger than 67108864 bytes";
static_assert(kMaxLockBytes == 67108864, "the message above names the limit");
constexpr std::size_t kDrawScale = 10000;

// ---- random choice ----

// The weight of item j once the missing ones are filled in.
struct FilledWeights {
  std::span<const double> given;
  double fill;
  double operator[](std::size_t j) const noexcept { return j < given.size() ? given[j] : fill; }
};

FilledWeights fill_weights(std::size_t n, std::span<const double> w) noexcept {
  const std::size_t k = w.size();
  if (k >= n) return {w, 0.0};
  if (k == 0) return {w, 100.0 / static_cast<double>(n)};
  double s = 0.0;
  for (double x : w) s += x;
  const double fill = s < 100.0 ? (100.0 - s) / static_cast<double>(n - k) : s / static_cast<double>(k);
  return {w, fill};
}

// ---- the lock file ----

enum class LockState { ok, missing, unreadable, too_large };

struct LockText {
  LockState state = LockState::unreadable;
  std::string text;
  mode_t mode = 0;  // permission bits of an existing file
};

bool path_usable(const std::filesystem::path& p) {
  return !p.empty() && p.native().find('\0') == std::string::npos;
}

// The directory a lock file lives in, opened by name (the caller's path).
FileHandle open_lock_dir(const std::filesystem::path& lock) {
  const std::filesystem::path dir = lock.has_parent_path() ? lock.parent_path() : std::filesystem::path(".");
  if (!path_usable(dir)) return FileHandle();
  int fd;
  do {
    fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return FileHandle(fd);
}

// The whole lock file `name` in the directory `dirfd`. Only a regular file of
// at most kMaxLockBytes counts as readable: a directory, a device or a pipe
// (opened without blocking) is unreadable, never waited on. A symbolic link is
// never followed: it holds no entries, and the next write replaces the link
// itself, so a lock file linked elsewhere cannot make "once" rewrite a file
// outside the base.
LockText read_lock(int dirfd, const std::string& name) {
  LockText out;
  if (dirfd < 0 || !path_usable(name)) return out;
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) out.state = LockState::missing;
    return out;
  }
  const FileHandle file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // The shared reader also stops a file that grows past the limit while read.
  auto data = read_descriptor(fd, kMaxLockBytes);
  if (!data) {
    if (data.error().code == EFBIG) out.state = LockState::too_large;
    return out;
  }
  out.state = LockState::ok;
  out.text = std::move(*data);
  out.mode = st.st_mode & 07777;
  return out;
}

// Calls fn(line) for every line: split at line feeds, a carriage return right
// before a line feed dropped, no empty last line after a final line feed.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    fn(text.substr(start, end - start));
    start = nl + 1;
  }
}

// A line holding the entry of `key`: longer than the key, starting with it,
// a space right after it.
bool is_entry_of(std::string_view line, std::string_view key) noexcept {
  return line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ';
}

std::string hex64(std::uint64_t x) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = kDigits[x & 0xF];
    x >>= 4;
  }
  return s;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `content` to a fresh file beside `name` in the directory `dirfd` and
// renames it over `name`, so a reader (or a process dying half-way) sees
// either the old file or the new one, never a torn one. Both names are taken
// in the directory already open, and rename replaces a link rather than its
// target. Any failure leaves the file alone.
void replace_file(int dirfd, const std::string& name, std::string_view content, std::optional<mode_t> mode) {
  if (dirfd < 0 || !path_usable(name)) return;
  const std::string prefix = name + "." + std::to_string(::getpid()) + ".";
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = prefix + hex64(next_random()) + ".tmp";
    do {
      fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0) return;
  bool ok = write_all(fd, content);
  if (ok && mode) (void)::fchmod(fd, *mode);
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0;
  if (!ok) (void)::unlinkat(dirfd, temp.c_str(), 0);
}

}  // namespace

// ---- random choice ----

std::size_t random_usize(std::size_t n) noexcept {
  if (n == 0) return 0;
  return static_cast<std::size_t>(next_random() % n);
}

std::size_t weighted_index(std::size_t item_count, std::span<const double> weights,
                           const std::function<std::size_t(std::size_t)>& draw) {
  const std::size_t n = item_count;
  if (n <= 1) return 0;
  const FilledWeights w = fill_weights(n, weights);
  const std::size_t all = std::max(n, weights.size());
  double total = 0.0;
  for (std::size_t j = 0; j < all; ++j) total += w[j];
  // Also a NaN total (a NaN weight, or inf and -inf together) picks uniformly.
  if (!(total > 0.0)) return draw(n) % n;

  const double r = static_cast<double>(draw(kDrawScale) % kDrawScale) / static_cast<double>(kDrawScale);
  double running = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    running += w[j] / total;
    if (r <= running) return j;
  }
  return n - 1;
}

Value weighted_random(std::span<const Value> items, std::span<const double> weights) {
  if (items.empty()) return Value(nullptr);
  static const std::function<std::size_t(std::size_t)> kDraw = [](std::size_t n) { return random_usize(n); };
  return items[weighted_index(items.size(), weights, kDraw)];
}

bool step_random(const MarkerCall& c) {
  // "k:once:random" names the kind of one-time value; that word alone does
  // not ask for a random pick.
  const std::ptrdiff_t at = c.position("random");
  const std::ptrdiff_t once = c.position("once");
  if (once >= 0 && at == once + 1) {
    bool again = false;
    const auto& m = c.meta.markers;
    for (std::size_t i = static_cast<std::size_t>(at) + 1; i < m.size() && !again; ++i)
      again = m[i] == "random";
    if (!again) return false;
  }

  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return false;
  const Array& items = cur->as_array();
  if (items.empty()) {
    c.store(Value(nullptr));
    return true;
  }
  Value pick;
  if (!c.meta.args.empty()) {
    std::vector<double> weights;
    weights.reserve(c.meta.args.size());
    for (const std::string& a : c.meta.args) {
      if (std::optional<double> w = parse_decimal(a)) weights.push_back(*w);
    }
    pick = weighted_random(items, weights);
  } else {
    pick = items[random_usize(items.size())];
  }
  c.store(std::move(pick));
  return false;
}

// ---- one-time values ----

std::filesystem::path lock_path(const Options& options) {
  if (options.base_path) return std::filesystem::path(*options.base_path) / kLockName;
  return std::filesystem::path(kLockName);
}

std::optional<std::string> read_lock_value(const std::filesystem::path& lock, std::string_view key) {
  FileHandle dir = open_lock_dir(lock);
  LockText file = read_lock(dir.get(), lock.filename().string());
  if (file.state != LockState::ok) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(file.text, [&](std::string_view line) {
    if (found || !is_entry_of(line, key)) return;
    std::string_view value = trim_front(line.substr(key.size()));
    found = is_valid_utf8(value) ? std::string(value) : utf8_lossy(value);
  });
  return found;
}

static bool lock_too_large(const std::filesystem::path& lock) {
  FileHandle dir = open_lock_dir(lock);
  return read_lock(dir.get(), lock.filename().string()).state == LockState::too_large;
}

void write_lock_value(const std::filesystem::path& lock, std::string_view key, std::string_view value) {
  if (!path_usable(lock)) return;
  FileHandle dir = open_lock_dir(lock);
  const std::string name = lock.filename().string();
  // Only a lock file that does not exist (or is a link) starts empty. One
  // that exists but cannot be read is left alone: rewriting it would drop
  // its entries.
  LockText file = read_lock(dir.get(), name);
  if (file.state != LockState::ok && file.state != LockState::missing) return;

  std::string out;
  out.reserve(file.text.size() + key.size() + value.size() + 2);
  bool replaced = false;
  auto put_entry = [&] {
    out.append(key).push_back(' ');
    out.append(value).push_back('\n');
  };
  for_each_line(file.text, [&](std::string_view line) {
    if (!replaced && is_entry_of(line, key)) {
      put_entry();
      replaced = true;
    } else {
      out.append(line).push_back('\n');
    }
  });
  if (!replaced) put_entry();
  replace_file(dir.get(), name, out,
               file.state == LockState::ok ? std::optional<mode_t>(file.mode) : std::nullopt);
}

// ---- the lock files of one resolution ----

struct LockBook::File {
  std::filesystem::path lock;  // as lock_path gave it
  std::string name;            // its name in its directory
  LockState state = LockState::missing;
  mode_t mode = 0;
  std::vector<std::string> lines;
  // Key -> index of its first entry line, for keys without spaces (the
  // text before a line's first space); keys with spaces scan the lines.
  std::unordered_map<std::string, std::size_t> first;
  bool dirty = false;

  std::optional<std::size_t> find(std::string_view key) const {
    if (key.find(' ') == std::string_view::npos && !key.empty()) {
      auto it = first.find(std::string(key));
      if (it == first.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (is_entry_of(lines[i], key)) return i;
    }
    return std::nullopt;
  }
  void index(std::size_t i) {
    const std::string& line = lines[i];
    std::size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) return;
    first.try_emplace(line.substr(0, space), i);
  }
};

LockBook::LockBook(const FileStore* files) : store_(files) {}
LockBook::~LockBook() = default;

// The directory of a lock file, opened for the read and again for the write
// (no descriptor is held in between, however many directories a resolution
// keeps lock files in). The base of a nested document is a path a document
// led to: its directory is opened beneath the caller's base like the files
// it names, so one swapped for a link in the meantime is not written to.
FileHandle LockBook::open_dir(const std::filesystem::path& lock) const {
  if (store_ == nullptr || store_->roots().empty()) return open_lock_dir(lock);
  const std::filesystem::path dir = lock.has_parent_path() ? lock.parent_path() : std::filesystem::path(".");
  auto opened = store_->roots().open(dir, O_PATH | O_DIRECTORY);
  return opened ? std::move(*opened) : FileHandle();
}

LockBook::File& LockBook::file(const std::filesystem::path& lock) {
  auto [it, fresh] = files_.try_emplace(lock.native());
  if (!fresh) return *it->second;
  it->second = std::make_unique<File>();
  File& f = *it->second;
  f.lock = lock;
  f.name = lock.filename().string();
  const FileHandle dir = open_dir(lock);
  if (!dir) {
    f.state = LockState::unreadable;
    return f;
  }
  LockText text = read_lock(dir.get(), f.name);
  f.state = text.state;
  f.mode = text.mode;
  for_each_line(text.text, [&](std::string_view line) {
    f.lines.emplace_back(line);
    f.index(f.lines.size() - 1);
  });
  return f;
}

bool LockBook::too_large(const std::filesystem::path& lock) {
  return file(lock).state == LockState::too_large;
}

std::optional<std::string> LockBook::lookup(const std::filesystem::path& lock, std::string_view key) {
  File& f = file(lock);
  std::optional<std::size_t> at = f.find(key);
  if (!at) return std::nullopt;
  std::string_view value = trim_front(std::string_view(f.lines[*at]).substr(key.size()));
  return is_valid_utf8(value) ? std::string(value) : utf8_lossy(value);
}

void LockBook::record(const std::filesystem::path& lock, std::string_view key, std::string_view value) {
  File& f = file(lock);
  // A lock file that exists but cannot be read is never rewritten; the
  // entry still serves later keys of this resolution.
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).push_back(' ');
  line.append(value);
  if (std::optional<std::size_t> at = f.find(key)) {
    f.lines[*at] = std::move(line);
  } else {
    f.lines.push_back(std::move(line));
    f.index(f.lines.size() - 1);
  }
  f.dirty = true;
}

void LockBook::flush() {
  for (auto& [name, f] : files_) {
    if (!f->dirty || (f->state != LockState::ok && f->state != LockState::missing)) continue;
    std::string out;
    std::size_t total = 0;
    for (const std::string& line : f->lines) total += line.size() + 1;
    out.reserve(total);
    for (const std::string& line : f->lines) out.append(line).push_back('\n');
    const FileHandle dir = open_dir(f->lock);
    replace_file(dir.get(), f->name, out,
                 f->state == LockState::ok ? std::optional<mode_t>(f->mode) : std::nullopt);
    f->dirty = false;
  }
}

std::string uuid_text(std::uint64_t a, std::uint64_t b) {
  const std::string ha = hex64(a);
  const std::string hb = hex64(b);
  // The version nibble 4 over the low 12 bits of a, the variant bits 10 over
  // 14 bits of b: 122 random bits in all, none repeated.
  const std::string third = hex64(0x4000 | (a & 0x0FFF)).substr(12);
  const std::string fourth = hex64(0x8000 | ((b >> 48) & 0x3FFF)).substr(12);
  std::string out;
  out.reserve(36);
  out.append(ha, 0, 8).push_back('-');
  out.append(ha, 8, 4).push_back('-');
  out.append(third).push_back('-');
  out.append(fourth).push_back('-');
  out.append(hb, 4, 12);
  return out;
}

void step_once(const MarkerCall& c) {
  const std::filesystem::path lock = lock_path(c.options);
  LockBook* book = c.options.resolution ? &c.options.resolution->locks() : nullptr;
  if (book ? book->too_large(lock) : lock_too_large(lock)) {
    c.store(Value(render_error(ErrorKind::Once, kLockTooLarge)));
    return;
  }
  if (std::optional<std::string> stored = book ? book->lookup(lock, c.key) : read_lock_value(lock, c.key)) {
    c.store(Value(std::move(*stored)));
    return;
  }
  const std::string* arg = c.arg("once", 1);
  const std::string_view kind = arg ? std::string_view(*arg) : std::string_view("uuid");
  std::string text;
  if (kind == "random") {
    text = std::to_string(random_usize(4294967295u));
  } else if (kind == "timestamp") {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    text = std::to_string(secs > 0 ? secs : 0);
  } else {
    const std::uint64_t a = next_random();
    const std::uint64_t b = next_random();
    text = uuid_text(a, b);
  }
  if (book != nullptr) {
    book->record(lock, c.key, text);
  } else {
    write_lock_value(lock, c.key, text);
  }
  c.store(Value(std::move(text)));
}

}  // namespace kivo::engine
