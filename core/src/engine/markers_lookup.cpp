// Markers that choose or render a value for a reader: the text of the
// configured language (with plural forms), the entry of the configured
// region, a lookup through a small table, and a labelled block for a
// language-model prompt.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_impl.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/support/space.hpp"
#include "kivo/support/number_text.hpp"

namespace kivo::engine {
namespace {

constexpr std::string_view kDefaultLang = "en";
constexpr std::string_view kDefaultRegion = "US";

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) noexcept {
  for (std::string_view c : codes) {
    if (c == code) return true;
  }
  return false;
}

// A count truncated toward zero, saturating at the ends of int64; NaN is 0.
std::int64_t truncate_count(double f) noexcept {
  if (std::isnan(f)) return 0;
  // 2^63: the first magnitude an int64 cannot hold.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// An Int counts as it is (no detour through float64, which would round
// counts above 2^53); a Float is truncated.
std::optional<std::int64_t> count_of(const Value* v) noexcept {
  if (v == nullptr) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) return truncate_count(v->as_float());
  return std::nullopt;
}

// The count for plural forms: a numeric sibling under the name, else a
// numeric value at that path from the root, else 0.
std::int64_t plural_count(const MarkerCall& c, const std::string& name) {
  if (auto n = count_of(c.object.find(name))) return *n;
  if (auto n = count_of(deep_find(c.root, name))) return *n;
  return 0;
}

std::string fill_count(std::string_view text, std::int64_t n) {
  constexpr std::string_view kSlot = "{count}";
  std::string digits;
  append_int(digits, n);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(kSlot, start)) != std::string_view::npos; start = at + kSlot.size()) {
    out.append(text.substr(start, at - start));
    out += digits;
  }
  out.append(text.substr(start));
  return out;
}

void append_line(std::string& out, std::size_t pad, std::string_view a, std::string_view b = {}) {
  out.append(pad, ' ');
  out.append(a);
  out.append(b);
  out.push_back('\n');
}

}  // namespace

std::string_view plural_category(std::string_view lang, std::int64_t n) noexcept {
  // The magnitude in unsigned arithmetic: INT64_MIN has no positive int64.
  const std::uint64_t m =
      n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::uint64_t m10 = m % 10;
  const std::uint64_t m100 = m % 100;
  if (is_one_of(lang, {"ru", "uk", "be", "pl"})) {
    if (m10 == 1 && m100 != 11) return "one";
    if (m10 >= 2 && m10 <= 4) return (m100 >= 12 && m100 <= 14) ? "many" : "few";
    return "many";
  }
  if (is_one_of(lang, {"cs", "sk"})) {
    if (m == 1) return "one";
    if (n != 0 && m < 5) return "few";
    return "other";
  }
  if (lang == "ar") {
    if (m == 0) return "zero";
    if (m == 1) return "one";
    if (m == 2) return "two";
    if (m100 >= 3 && m100 <= 10) return "few";
    if (m100 <= 2) return "other";
    return "many";
  }
  if (is_one_of(lang, {"fr", "pt"})) return m < 2 ? "one" : "other";
  if (is_one_of(lang, {"ja", "zh", "ko", "vi", "th"})) return "other";
  return m == 1 ? "one" : "other";
}

namespace {

// Renders `v` into `out`; false as soon as `out` grows past `limit`, which
// bounds what a value may cost to render (large numbers and deep padding
// can make the text much longer than the value).
bool render_value(std::string& out, const Value& v, std::size_t indent, std::size_t limit) {
  const Object* top = v.if_object();
  if (top == nullptr) {
    append_line(out, indent, value_to_string(v));
    return out.size() <= limit;
  }
  // An explicit stack of open objects, so nesting depth costs heap, not
  // call stack.
  struct Frame {
    std::vector<const Object::Entry*> entries;
    std::size_t next;
    std::size_t pad;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{top->sorted_entries(), 0, indent});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Object::Entry& entry = *f.entries[f.next++];
    const std::size_t pad = f.pad;
    const Value& x = entry.second;
    if (const Array* items = x.if_array()) {
      append_line(out, pad, entry.first);
      for (const Value& e : *items) {
        out.append(pad, ' ');
        out += "  - ";
        out += value_to_string(e);
        out.push_back('\n');
        if (out.size() > limit) return false;
      }
    } else if (const Object* inner = x.if_object()) {
      append_line(out, pad, entry.first);
      stack.push_back(Frame{inner->sorted_entries(), 0, pad + 2});  // `f` is not used past this
    } else {
      out.append(pad, ' ');
      out += entry.first;
      out.push_back(' ');
      out += value_to_string(x);
      out.push_back('\n');
    }
    if (out.size() > limit) return false;
  }
  return true;
}

}  // namespace

void step_i18n(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_object()) return;
  const Object& texts = cur->as_object();
  if (texts.empty()) {
    c.store(Value(nullptr));
    return;
  }
  const std::string_view lang = c.options.lang ? std::string_view(*c.options.lang) : kDefaultLang;
  const Value* picked = texts.find(lang);
  if (picked == nullptr) picked = texts.find(kDefaultLang);
  if (picked == nullptr) picked = &texts.entries().front().second;

  const std::string* count_name = c.arg("i18n", 1);
  const Object* forms = picked->if_object();
  if (count_name == nullptr || forms == nullptr) {
    c.store(Value(*picked));
    return;
  }
  const std::int64_t n = plural_count(c, *count_name);
  const Value* form = forms->find(plural_category(lang, n));
  if (form == nullptr) form = forms->find("other");
  if (form == nullptr && !forms->empty()) form = &forms->entries().front().second;
  if (form == nullptr) {
    c.store(Value(nullptr));
  } else if (form->is_string()) {
    c.store(Value(fill_count(form->as_string(), n)));
  } else {
    c.store(Value(*form));
  }
}

void step_geo(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return;
  const Array& entries = cur->as_array();
  std::string prefix = c.options.region ? *c.options.region : std::string(kDefaultRegion);
  prefix.push_back(' ');
  for (const Value& e : entries) {
    if (e.is_string() && e.as_string().starts_with(prefix)) {
      c.store(Value(trim(std::string_view(e.as_string()).substr(prefix.size()))));
      return;
    }
  }
  if (entries.empty()) {
    c.store(Value(nullptr));
    return;
  }
  const Value& first = entries.front();
  if (first.is_string()) {
    const std::string_view text = first.as_string();
    const std::size_t space = text.find(' ');
    if (space != std::string_view::npos) {
      c.store(Value(trim(text.substr(space + 1))));
      return;
    }
  }
  c.store(Value(first));
}

void step_map(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_array()) return;
  // A string found is compared where it lies; other values by their text.
  std::string rendered;
  std::string_view lookup;
  if (const std::string* source = c.arg("map", 1); source != nullptr && !source->empty()) {
    const Value* found = deep_find(c.root, *source);
    if (found == nullptr) found = c.object.find(*source);
    if (found != nullptr && found->is_string()) {
      lookup = found->as_string();
    } else if (found != nullptr) {
      rendered = value_to_string(*found);
      lookup = rendered;
    }
  }
  for (const Value& e : cur->as_array()) {
    if (!e.is_string()) continue;
    const std::string_view text = e.as_string();
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) continue;
    if (trim(text.substr(0, space)) == lookup) {
      c.store(cast_primitive(trim(text.substr(space + 1))));
      return;
    }
  }
  c.store(Value(nullptr));
}

std::size_t prompt_fence_length(std::string_view body) noexcept {
  constexpr std::size_t kFence = 3;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '`') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < body.size() && body[i] == '`') ++i;
    longest = std::max(longest, i - start);
  }
  return longest < kFence ? kFence : longest + 1;
}

void step_prompt(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr) return;
  const std::string* label_arg = c.arg("prompt", 1);
  const std::string_view label = label_arg ? std::string_view(*label_arg) : std::string_view(c.key);
  constexpr std::string_view kHead = " (KIVO):\n";
  constexpr std::string_view kOpen = "```kivo\n";
  // The whole text is charged: it is a new rendering of the value, which
  // can be far longer than the value itself.
  const ResolutionBudget* budget = budget_of(c.options);
  const std::size_t left = budget ? budget->bytes_left() : std::numeric_limits<std::size_t>::max();
  std::string out;
  out.append(label);
  out += kHead;
  const std::size_t fence_at = out.size();
  out += kOpen;
  if (!render_value(out, *cur, 0, left)) {
    c.store(limit_error());
    return;
  }
  // A longer fence only when the rendered value holds a run of backquotes
  // that the usual one would not enclose.
  const std::size_t fence = prompt_fence_length(std::string_view(out).substr(fence_at + kOpen.size()));
  const std::size_t extra = fence - 3;
  const std::size_t total = out.size() + extra + fence;
  if (total > left || !charge_bytes(c.options, total)) {
    c.store(limit_error());
    return;
  }
  out.insert(fence_at, extra, '`');
  out.append(fence, '`');
  c.store(Value(std::move(out)));
}

}  // namespace kivo::engine
