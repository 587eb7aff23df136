// The marker dispatcher: every built-in marker of a key runs in one fixed
// order, whatever order the markers were written in, and each step reads the
// value the previous one stored.
#include <charconv>
#include <cmath>

#include "engine_impl.hpp"
#include "marker_table.hpp"
#include "kivo/text/cast.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/model/validate.hpp"
#include "kivo/engine/wasm_marker.hpp"

namespace kivo::engine {

std::ptrdiff_t MarkerCall::position(std::string_view name) const noexcept {
  const auto& m = meta.markers;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const std::string* MarkerCall::arg(std::string_view name, std::size_t n) const noexcept {
  std::ptrdiff_t p = position(name);
  if (p < 0) return nullptr;
  std::size_t i = static_cast<std::size_t>(p) + n;
  return i < meta.markers.size() ? &meta.markers[i] : nullptr;
}

std::optional<std::string> MarkerCall::rest(std::string_view name) const {
  std::ptrdiff_t p = position(name);
  if (p < 0 || static_cast<std::size_t>(p) + 1 >= meta.markers.size()) return std::nullopt;
  const std::size_t first = static_cast<std::size_t>(p) + 1;
  std::string out;
  for (std::size_t i = first; i < meta.markers.size(); ++i) {
    if (i > first) out.push_back(':');
    out += meta.markers[i];
  }
  return out;
}

std::string MarkerCall::full_name() const {
  if (parent_path.empty()) return key;
  std::string out;
  out.reserve(parent_path.size() + 1 + key.size());
  out.append(parent_path).push_back('.');
  out += key;
  return out;
}

Value MarkerCall::typed(std::string_view text) const {
  return string_hint() ? Value(text) : cast_primitive(text);
}

Value cast_primitive(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 2 && (text[0] == '\'' || text[0] == '"') && text[n - 1] == text[0]) {
    return Value(text.substr(1, n - 2));
  }
  if (text == "true") return Value(true);
  if (text == "false") return Value(false);
  if (text == "null") return Value(nullptr);
  if (n == 0) return Value(text);
  // An integer: one optional sign, then digits only.
  std::string_view digits = text;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!neg && mag <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(mag));
      if (neg && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        return Value(static_cast<std::int64_t>(0 - mag));
      }
    }
  }
  if (auto f = parse_decimal(text)) return Value(*f);
  return Value(text);
}

std::optional<UnsignedText> read_unsigned(std::string_view s) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  UnsignedText u;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (u.overflow) continue;
    std::uint64_t next = 0;
    if (__builtin_mul_overflow(u.value, std::uint64_t{10}, &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(c - '0'), &next)) {
      u.overflow = true;
      u.value = UINT64_MAX;
    } else {
      u.value = next;
    }
  }
  return u;
}

Value numeric_result(double r) {
  // 2^63: the first magnitude an Int cannot hold.
  if (std::fabs(r) < 9223372036854775808.0 && r == std::trunc(r)) {
    return Value(static_cast<std::int64_t>(r));
  }
  return Value(r);
}

std::optional<double> numeric_value(const Value* v) noexcept {
  if (v == nullptr) return std::nullopt;
  if (v->is_int()) return static_cast<double>(v->as_int());
  if (v->is_float()) return v->as_float();
  return std::nullopt;
}

namespace {

constexpr std::size_t SMALL_TEXT = 64;

bool is_reserved(std::string_view name) {
  const BuiltinMarker* m = find_builtin_marker(name);
  return m != nullptr && m->reserved;
}

// The first non-reserved marker a loaded module provides, run through it.
void step_module(const MarkerCall& c, const WasmMarkerRuntime& runtime) {
  const auto& markers = c.meta.markers;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (is_reserved(markers[i]) || !runtime.provides(markers[i])) continue;
    std::span<const std::string> args(markers.data() + i + 1, markers.size() - i - 1);
    const Value* cur = c.current();
    static const Value kNull;
    ResolutionBudget* budget = budget_of(c.options);
    auto result =
        runtime.apply(markers[i], args, cur ? *cur : kNull, budget ? &budget->fuel_left() : nullptr);
    if (!result && result.error().kind == WasmMarkerError::Kind::Budget) {
      c.store(limit_error());
    } else if (!result) {
      c.store(Value(render_error(ErrorKind::Wasm, result.error().message)));
    } else {
      c.store(charge_value(c.options, *result) ? std::move(*result) : limit_error());
    }
    return;
  }
}

// A key's markers are matched against the table once; each step then tests
// one bit instead of scanning the list again.
std::uint32_t present_steps(const std::vector<std::string>& markers) noexcept {
  std::uint32_t mask = 0;
  for (const std::string& m : markers) {
    const BuiltinMarker* builtin = find_builtin_marker(m);
    if (builtin != nullptr && builtin->step != NoStep) mask |= 1u << builtin->step;
  }
  return mask;
}

}  // namespace

bool is_builtin_marker(std::string_view name) noexcept { return find_builtin_marker(name) != nullptr; }

namespace {

// Steps 1 to 27; true when one of them ended the key's processing.
bool run_steps(const MarkerCall& c, std::uint32_t present) {
  const auto has = [present](MarkerStep step) { return ((present >> step) & 1u) != 0; };
  if (has(Spam) && step_spam(c)) return true;                           // 1
  if ((has(Include) || has(Import)) && step_include(c)) return true;    // 2
  if (has(Env)) step_env(c);                                            // 3
  if (has(Random) && step_random(c)) return true;                       // 4
  const bool ref_calculated = has(Ref) && step_ref(c);                  // 5
  if (has(I18n)) step_i18n(c);                                          // 6
  if (has(Calc) && !ref_calculated && step_calc(c)) return true;        // 7
  if (has(Alias)) step_alias(c);                                        // 8
  if (has(Secret)) step_secret(c);                                      // 9
  if (has(Unique)) step_unique(c);                                      // 10
  if (has(Geo)) step_geo(c);                                            // 11
  if (has(Split)) step_split(c);                                        // 12
  if (has(Join)) step_join(c);                                          // 13
  if (has(Default) && !has(Env)) step_default(c);                       // 14
  if (has(Clamp)) step_clamp(c);                                        // 15
  if (has(Round)) step_round(c);                                        // 16
  if (has(Map)) step_map(c);                                            // 17
  if (has(Format)) step_format(c);                                      // 18
  if (has(Replace)) step_replace(c);                                    // 19
  if (has(Sort)) step_sort(c);                                          // 20
  if (has(Sum)) step_sum(c);                                            // 21
  if (has(Fallback)) step_fallback(c);                                  // 22
  if (has(Once)) step_once(c);                                          // 23
  if (has(Version)) step_version(c);                                    // 24
  if (has(Watch) && step_watch(c)) return true;                         // 25
  if (has(Prompt)) step_prompt(c);                                      // 26
  if (c.options.wasm_runtime) step_module(c, *c.options.wasm_runtime);  // 27
  return false;
}

// A signed decimal of int64: an optional sign, then digits only.
std::optional<std::int64_t> read_int(std::string_view text) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

}  // namespace

void apply_type_hint(Value& value, std::string_view hint) {
  if (hint == "string") {
    if (value.is_int() || value.is_float() || value.is_bool()) value = Value(value_to_string(value));
    return;
  }
  // Error texts are Strings too; none of them reads as a number or a Bool.
  if (!value.is_string()) return;
  const std::string_view text = value.as_string();
  if (hint == "int") {
    if (std::optional<std::int64_t> n = read_int(text)) value = Value(*n);
  } else if (hint == "float") {
    if (std::optional<double> f = parse_decimal(text)) value = Value(*f);
  } else if (hint == "bool") {
    if (text == "true" || text == "false") value = Value(text == "true");
  }
}

void apply_markers(Object& object, const std::string& key, const Meta& meta, const Value& root,
                   const Options& options, std::string_view parent_path, const MetaMap& metadata,
                   const MarkerScope& scope) {
  const MarkerCall c{object, key, meta, root, options, parent_path, metadata, scope};
  const std::uint32_t present = present_steps(meta.markers);
  // Texts that markers make longer (format widths, prompts, plural forms,
  // module results) are paid for below; replace and join pay for their
  // growth before they allocate it, and the other steps copy or load through
  // budgeted paths, or make short texts.
  constexpr std::uint32_t kGrowing = 1u << Format | 1u << Prompt | 1u << I18n;
  const bool may_grow = (present & kGrowing) != 0 || options.wasm_runtime != nullptr;
  std::size_t given_text = 0;
  if (may_grow) {
    const Value* given = c.current();
    if (given != nullptr && given->is_string()) given_text = given->as_string().size();
  }

  const bool ended = run_steps(c, present);
  // Short growth cannot add up to much.
  if (const Value* made = !ended && may_grow ? c.current() : nullptr; made != nullptr && made->is_string()) {
    const std::size_t size = made->as_string().size();
    if (size > given_text + SMALL_TEXT && !charge_bytes(options, size - given_text)) c.store(limit_error());
  }
  // The parser left the value of a key with markers as written: its hint
  // types what the markers made, not the text they read (an "int" hint on
  // "port:env PORT" made the name PORT a 0, and env then had nothing to read).
  if (meta.type_hint && !meta.markers.empty()) {
    if (Value* made = c.current()) apply_type_hint(*made, *meta.type_hint);
  }
  if (ended) return;
  if (meta.constraints) {  // 28
    const std::string path = parent_path.empty() ? std::string() : c.full_name();
    validate_constraints(object, key, *meta.constraints, scope.patterns, path);
  }
}

}  // namespace kivo::engine
