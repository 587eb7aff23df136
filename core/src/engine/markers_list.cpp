// List and text transforms: unique, split, join, replace and sort. Each one
// works on a value of one kind and leaves every other value alone.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine_impl.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/support/space.hpp"

namespace kivo::engine {
namespace {

// What the resolution may still add; unlimited without a budget.
std::size_t budget_left(const Options& o) noexcept {
  const ResolutionBudget* b = budget_of(o);
  return b ? b->bytes_left() : std::numeric_limits<std::size_t>::max();
}

// The delimiter named by argument 1 of `marker`; "," without one. An
// argument that names a built-in marker is that marker, not a delimiter:
// `key:split:join` splits at "," and joins again.
std::string_view delimiter_of(const MarkerCall& c, std::string_view marker) {
  const std::string* a = c.arg(marker, 1);
  return a && !is_builtin_marker(*a) ? delimiter_from_keyword(*a) : std::string_view(",");
}

// The text form of every element, computed once. Strings are viewed where
// they lie; the other elements are rendered into `owned`, which is sized up
// front so that no view is invalidated by a reallocation. The views live as
// long as neither `items` nor `owned` changes.
std::vector<std::string_view> text_forms(const Array& items, std::vector<std::string>& owned) {
  std::size_t rendered = 0;
  for (const Value& v : items) rendered += v.is_string() ? 0 : 1;
  owned.reserve(rendered);
  std::vector<std::string_view> out;
  out.reserve(items.size());
  for (const Value& v : items) {
    if (v.is_string()) {
      out.emplace_back(v.as_string());
    } else {
      owned.push_back(value_to_string(v));
      out.emplace_back(owned.back());
    }
  }
  return out;
}

struct TextHash {
  std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash_key(s)); }
};

// Bytes of the character starting at s[i]: a lead byte and the continuation
// bytes it announces, cut short at the first byte that does not fit, so
// invalid text still advances by at least one byte and never past the end.
std::size_t char_len(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t want = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
  std::size_t len = 1;
  while (len < want && i + len < s.size() && is_continuation(static_cast<unsigned char>(s[i + len]))) ++len;
  return len;
}

// Adds one trimmed, typed piece; false when one more value node would pass
// `max_nodes`.
bool add_piece(Array& out, std::string_view piece, std::size_t max_nodes) {
  piece = trim(piece);
  if (piece.empty()) return true;
  if (out.size() >= max_nodes) return false;
  out.push_back(cast_primitive(piece));
  return true;
}

// Sort key of one element: its number when numeric, and its text form.
struct SortKey {
  std::string_view text;
  double number;
  bool numeric;
  std::size_t index;
};

// Numbers compare numerically when both sides are numbers (NaN is never
// less than anything, so it ties with everything); otherwise the text forms
// compare byte by byte. Not a strict weak order, so only code that stays
// safe with any answer may call it.
bool sort_less(const SortKey& a, const SortKey& b) noexcept {
  if (a.numeric && b.numeric) return a.number < b.number;
  return a.text < b.text;
}

// Stable sort that terminates and keeps every element whatever the
// comparison answers: insertion sort of short runs, then bottom-up merges.
// Every index is bounded by the run limits, never by the comparison.
void stable_sort_keys(std::vector<SortKey>& keys) {
  const std::size_t n = keys.size();
  constexpr std::size_t kRun = 16;
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      for (std::size_t j = i; j > lo && sort_less(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
    }
  }
  if (n <= kRun) return;
  std::vector<SortKey> buffer(n);
  std::vector<SortKey>* from = &keys;
  std::vector<SortKey>* to = &buffer;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      // The right element goes first only when strictly less: equal
      // elements keep their order.
      while (i < mid && j < hi) (*to)[k++] = sort_less((*from)[j], (*from)[i]) ? (*from)[j++] : (*from)[i++];
      while (i < mid) (*to)[k++] = (*from)[i++];
      while (j < hi) (*to)[k++] = (*from)[j++];
    }
    std::swap(from, to);
  }
  if (from != &keys) keys.swap(buffer);
}

}  // namespace

std::string_view delimiter_from_keyword(std::string_view keyword) noexcept {
  if (keyword == "space") return " ";
  if (keyword == "pipe") return "|";
  if (keyword == "dash") return "-";
  if (keyword == "dot") return ".";
  if (keyword == "semi") return ";";
  if (keyword == "tab") return "\t";
  if (keyword == "slash") return "/";
  return keyword;
}

void step_unique(const MarkerCall& c) {
  Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return;
  Array& items = cur->as_array();
  std::vector<char> keep(items.size(), 0);
  {
    // The set holds views into the elements, so it is done with before any
    // element moves.
    std::vector<std::string> owned;
    std::vector<std::string_view> texts = text_forms(items, owned);
    std::unordered_set<std::string_view, TextHash> seen;
    seen.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keep[i] = seen.insert(texts[i]).second ? 1 : 0;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) items[w] = std::move(items[i]);
    ++w;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(w), items.end());
}

void step_split(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return;
  const std::string_view text = cur->as_string();
  const std::string_view delim = delimiter_of(c, "split");
  // Every piece is a new value node, which the budget pays for; its text is
  // no more than the text being split.
  const std::size_t max_nodes = budget_left(c.options) / sizeof(Value);
  Array out;
  bool affordable = true;
  if (delim.empty()) {
    // Cuts between every two characters and at both ends: one piece per
    // character, the empty end pieces being dropped anyway.
    for (std::size_t i = 0; affordable && i < text.size();) {
      const std::size_t len = char_len(text, i);
      affordable = add_piece(out, text.substr(i, len), max_nodes);
      i += len;
    }
  } else {
    for (std::size_t start = 0; affordable;) {
      const std::size_t at = text.find(delim, start);
      if (at == std::string_view::npos) {
        affordable = add_piece(out, text.substr(start), max_nodes);
        break;
      }
      affordable = add_piece(out, text.substr(start, at - start), max_nodes);
      start = at + delim.size();
    }
  }
  if (!affordable || !charge_bytes(c.options, out.size() * sizeof(Value))) {
    c.store(limit_error());
    return;
  }
  c.store(Value(std::move(out)));
}

void step_join(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return;
  const Array& items = cur->as_array();
  const std::string_view delim = delimiter_of(c, "join");
  // What the text adds beyond the strings it reuses: the delimiters, known
  // up front, and the rendered scalars, counted as they come. Both must fit
  // the budget before they are allocated.
  const std::size_t left = budget_left(c.options);
  const std::size_t gaps = items.empty() ? 0 : items.size() - 1;
  if (!delim.empty() && gaps > left / delim.size()) {
    c.store(limit_error());
    return;
  }
  std::size_t growth = gaps * delim.size();
  std::size_t reused = 0;
  for (const Value& v : items) reused += v.is_string() ? v.as_string().size() : 0;
  std::string out;
  out.reserve(reused + growth);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += delim;
    const Value& v = items[i];
    if (v.is_string()) {
      out += v.as_string();
      continue;
    }
    const std::string text = value_to_string(v);
    growth += text.size();
    if (growth > left) {
      c.store(limit_error());
      return;
    }
    out += text;
  }
  charge_bytes(c.options, growth);  // fits: checked against what was left
  c.store(Value(std::move(out)));
}

void step_replace(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return;
  const std::string* search_arg = c.arg("replace", 1);
  const std::string* with_arg = c.arg("replace", 2);
  const std::string_view search = search_arg ? std::string_view(*search_arg) : std::string_view();
  const std::string_view with = with_arg ? std::string_view(*with_arg) : std::string_view();
  if (search.empty()) return;
  const std::string_view text = cur->as_string();
  // The occurrences are counted first, so that a replacement longer than
  // the search text is paid for before the result is allocated.
  std::size_t count = 0;
  for (std::size_t at = text.find(search); at != std::string_view::npos;
       at = text.find(search, at + search.size())) {
    ++count;
  }
  if (count == 0) return;
  std::size_t size = text.size() - count * search.size();
  if (with.size() > search.size()) {
    const std::size_t per = with.size() - search.size();
    if (count > budget_left(c.options) / per || !charge_bytes(c.options, count * per)) {
      c.store(limit_error());
      return;
    }
  }
  size += count * with.size();
  std::string out;
  out.reserve(size);
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(search, start)) != std::string_view::npos;
       start = at + search.size()) {
    out.append(text.substr(start, at - start));
    out.append(with);
  }
  out.append(text.substr(start));
  c.store(Value(std::move(out)));
}

void step_sort(const MarkerCall& c) {
  Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return;
  const std::string* dir = c.arg("sort", 1);
  const bool descending = dir != nullptr && *dir == "desc";
  Array& items = cur->as_array();

  Array sorted;
  sorted.reserve(items.size());
  {
    std::vector<std::string> owned;
    std::vector<std::string_view> texts = text_forms(items, owned);
    std::vector<SortKey> keys(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<double> number = numeric_value(&items[i]);
      keys[i] = SortKey{texts[i], number.value_or(0.0), number.has_value(), i};
    }
    stable_sort_keys(keys);
    // The keys view the elements, so the elements move only after the sort.
    for (const SortKey& k : keys) sorted.push_back(std::move(items[k.index]));
  }
  if (descending) std::reverse(sorted.begin(), sorted.end());
  items = std::move(sorted);
}

}  // namespace kivo::engine
