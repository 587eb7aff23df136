// The rate limit: how often a key with a given value may be resolved within a
// time window, counted across every document the process resolves.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine_impl.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/engine/markers.hpp"

namespace kivo::engine {
namespace {

constexpr std::string_view kInvalidLimit = "invalid limit, use :spam:MAX[:WINDOW_SEC]";

// Past this many seconds a window in nanoseconds no longer fits 64 bits; it
// then outlasts any monotonic clock reading and acts as endless.
constexpr std::uint64_t kMaxWindowSeconds = static_cast<std::uint64_t>(INT64_MAX) / 1000000000u;

// The table is swept only once it holds this many buckets.
constexpr std::size_t kSweepFloor = 4096;

// Counted for every bucket besides its text and instants: its node in the
// recency list and in the index, and the vector header.
constexpr std::size_t kBucketOverhead = 128;

// The accesses one bucket allowed, oldest first. They are appended under the
// table's lock with the clock read under that lock, so they never go
// backwards and expiry only ever removes a prefix: pruning advances `head`
// (O(removed)) and the dead prefix is dropped once it outweighs the rest.
struct Bucket {
  std::string name;                 // key name, "::" and target text
  std::vector<std::int64_t> times;  // monotonic nanoseconds
  std::size_t head = 0;             // times[0, head) have expired
  std::int64_t widest_window = 0;   // the largest window this bucket was used with

  std::size_t live() const noexcept { return times.size() - head; }

  // What the bucket holds, as counted against MAX_SPAM_TABLE_BYTES.
  std::size_t bytes() const noexcept {
    return kBucketOverhead + name.capacity() + times.capacity() * sizeof(std::int64_t);
  }

  // Drops times[0, head) once it outweighs the rest, or everything when
  // nothing is live: a burst must not pin its peak size.
  void compact() {
    if (head == times.size()) {
      std::vector<std::int64_t>().swap(times);
      head = 0;
    } else if (head >= live()) {
      times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
      if (times.capacity() > 4 * times.size() + 16) times.shrink_to_fit();
    }
  }

  void prune(std::int64_t now, std::int64_t window) {
    // An instant exactly one window old still counts, as does one from the
    // future.
    while (head < times.size() && now - times[head] > window) ++head;
    compact();
  }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_key(s)); }
};

// The process-wide window table. It is never destroyed, so a thread still
// resolving while the process exits cannot find it gone.
//
// Buckets live in a list ordered by last use (least recent first), indexed
// by their text. A window may be as long as 292 years, so expiry alone does
// not bound the table: past MAX_SPAM_TABLE_BYTES the least recently used
// buckets are forgotten, which only ever lets an access through that the
// forgotten bucket would have refused.
struct SpamTable {
  using List = std::list<Bucket>;
  std::mutex mutex;
  List order;
  std::unordered_map<std::string_view, List::iterator, TextHash, std::equal_to<>> index;
  std::size_t bytes = 0;  // sum of bytes() over the buckets
  std::size_t size_after_sweep = 0;

  void erase(List::iterator it) {
    bytes -= it->bytes();
    index.erase(std::string_view(it->name));
    order.erase(it);
  }

  // A bucket whose accesses have all expired behaves exactly like one that
  // was never created; keeping it would make the table grow with every
  // distinct key and value ever seen. So once the table has doubled since the
  // last sweep, drop the expired instants everywhere and erase the emptied
  // buckets: each sweep costs the size of the table but comes after as many
  // new buckets, so it is O(1) per new bucket, and memory stays proportional
  // to the buckets in use within their windows. A sweep prunes each bucket
  // by the widest window it was used with, so a later use with that window
  // sees what it would have seen without the sweep.
  void maybe_sweep(std::int64_t now) {
    if (index.size() < kSweepFloor || index.size() < 2 * size_after_sweep) return;
    for (auto it = order.begin(); it != order.end();) {
      const auto next = std::next(it);
      bytes -= it->bytes();
      it->prune(now, it->widest_window);
      bytes += it->bytes();
      if (it->live() == 0) erase(it);
      it = next;
    }
    size_after_sweep = index.size();
  }

  // Brings the table back under MAX_SPAM_TABLE_BYTES by forgetting the least
  // recently used buckets other than `current`; when `current` alone is over
  // it, its oldest instants go.
  void evict(List::iterator current) {
    while (bytes > MAX_SPAM_TABLE_BYTES && order.begin() != current) erase(order.begin());
    if (bytes <= MAX_SPAM_TABLE_BYTES) return;
    const std::size_t fixed = kBucketOverhead + current->name.capacity();
    const std::size_t room =
        fixed < MAX_SPAM_TABLE_BYTES ? (MAX_SPAM_TABLE_BYTES - fixed) / sizeof(std::int64_t) : 0;
    bytes -= current->bytes();
    // Keep a quarter of what fits: the vector then doubles twice before it
    // passes the cap again, so trimming costs O(1) per access.
    const std::size_t keep = std::min(current->live(), room / 4);
    current->times.erase(current->times.begin(), current->times.end() - static_cast<std::ptrdiff_t>(keep));
    current->head = 0;
    current->times.shrink_to_fit();
    bytes += current->bytes();
  }
};

SpamTable& spam_table() {
  static SpamTable* table = new SpamTable();
  return *table;
}

std::int64_t window_nanos(std::uint64_t seconds) noexcept {
  seconds = std::max<std::uint64_t>(seconds, 1);
  if (seconds > kMaxWindowSeconds) return INT64_MAX;
  return static_cast<std::int64_t>(seconds) * 1000000000;
}

}  // namespace

bool allow_spam_access(std::string_view bucket, std::uint64_t limit, std::uint64_t window_seconds) {
  if (limit == 0) return false;
  const std::int64_t window = window_nanos(window_seconds);
  SpamTable& table = spam_table();
  std::lock_guard<std::mutex> hold(table.mutex);
  // Read under the lock, so each bucket's instants are appended in order.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  SpamTable::List::iterator node;
  if (auto found = table.index.find(bucket); found != table.index.end()) {
    node = found->second;
    table.order.splice(table.order.end(), table.order, node);  // now the most recently used
  } else {
    table.maybe_sweep(now);
    node = table.order.emplace(table.order.end());
    node->name.assign(bucket);
    table.index.emplace(std::string_view(node->name), node);
    table.bytes += node->bytes();
  }
  Bucket& b = *node;
  table.bytes -= b.bytes();
  b.widest_window = std::max(b.widest_window, window);
  b.prune(now, window);
  const bool allowed = b.live() < limit;
  if (allowed) b.times.push_back(now);
  table.bytes += b.bytes();
  table.evict(node);
  return allowed;
}

bool step_spam(const MarkerCall& c) {
  // A limit written past 64 bits reads as the largest one; a window that
  // long does not read.
  const std::string* limit_text = c.arg("spam", 1);
  const std::string* window_text = c.arg("spam", 2);
  const auto limit_read = limit_text ? read_unsigned(*limit_text) : std::nullopt;
  const auto window_read = window_text ? read_unsigned(*window_text) : std::nullopt;
  const std::uint64_t limit = limit_read ? limit_read->value : 0;
  if (limit == 0) {
    c.store(Value(render_error(ErrorKind::Spam, kInvalidLimit)));
    return true;
  }
  const std::uint64_t window = window_read && !window_read->overflow ? window_read->value : 1;

  const Value* cur = c.current();
  std::string target = cur ? value_to_string(*cur) : c.key;
  std::string bucket;
  bucket.reserve(c.key.size() + 2 + target.size());
  bucket.append(c.key).append("::").append(target);

  if (!allow_spam_access(bucket, limit, window)) {
    std::string msg = "'";
    msg += target;
    msg += "' exceeded ";
    msg += std::to_string(limit);
    msg += " calls per ";
    msg += std::to_string(window);
    msg += 's';
    c.store(Value(render_error(ErrorKind::Spam, msg)));
    return true;
  }
  if (cur != nullptr) {
    const Value* found = deep_find(c.root, target);
    if (found == nullptr) found = c.object.find(target);
    if (found != nullptr) c.store(charge_value(c.options, *found) ? *found : limit_error());
  }
  return false;
}

}  // namespace kivo::engine
