// The marker dispatcher: every built-in marker of a key runs in one fixed
// order, whatever order the markers were written in, and each step reads the
// value the previous one stored.
#include <charconv>
#include <cmath>

#include "engine_impl.hpp"
#include "kivo/cast.hpp"
#include "kivo/validate.hpp"
#include "kivo/wasm_marker.hpp"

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

std::string format_number(double f) { return value_to_string(Value(f)); }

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

// Names of the built-in markers, never offered to modules. "sort", "replace",
// "sum" and "inherit" are built in too but not reserved: a module may claim
// them, and then both run.
constexpr std::string_view kReserved[] = {
    "env",   "ref",   "geo",   "map",    "spam",   "i18n",   "calc",   "join",    "once",
    "alias", "split", "clamp", "round",  "watch",  "audio",  "import", "random",  "secret",
    "unique", "format", "prompt", "vision", "include", "default", "version", "template", "fallback"};

bool is_reserved(std::string_view name) {
  for (std::string_view r : kReserved) {
    if (r == name) return true;
  }
  return false;
}

// The first non-reserved marker a loaded module provides, run through it.
void step_module(const MarkerCall& c, const WasmMarkerRuntime& runtime) {
  const auto& markers = c.meta.markers;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (is_reserved(markers[i]) || !runtime.provides(markers[i])) continue;
    std::span<const std::string> args(markers.data() + i + 1, markers.size() - i - 1);
    const Value* cur = c.current();
    static const Value kNull;
    auto result = runtime.apply(markers[i], args, cur ? *cur : kNull);
    c.store(result ? std::move(*result) : Value("WASM_ERR: " + result.error()));
    return;
  }
}

}  // namespace

void apply_markers(Object& object, const std::string& key, const Meta& meta, const Value& root,
                   const Options& options, std::string_view parent_path, const MetaMap& metadata,
                   const MarkerScope& scope) {
  const MarkerCall c{object, key, meta, root, options, parent_path, metadata, scope};

  // Step 1, "spam" (rate limits), is filled by the rate-limit family.
  if ((c.has("include") || c.has("import")) && step_include(c)) return;  // 2
  if (c.has("env")) step_env(c);                                         // 3
  // Step 4, "random", is filled by the random-choice family.
  const bool ref_calculated = c.has("ref") && step_ref(c);                // 5
  // Step 6, "i18n", is filled by the localisation family.
  if (c.has("calc") && !ref_calculated && step_calc(c)) return;          // 7
  if (c.has("alias")) step_alias(c);                                      // 8
  if (c.has("secret")) step_secret(c);                                    // 9
  // Steps 10 to 13 ("unique", "geo", "split", "join") are filled by the
  // list, text and lookup families.
  if (c.has("default") && !c.has("env")) step_default(c);                // 14
  // Steps 15 to 21 ("clamp", "round", "map", "format", "replace", "sort",
  // "sum") are filled by the number, lookup and text families.
  if (c.has("fallback")) step_fallback(c);                                // 22
  // Steps 23 and 24 ("once", "version") are filled by their families.
  if (c.has("watch") && step_watch(c)) return;                           // 25
  // Step 26 ("prompt") is filled by the lookup family.
  if (options.wasm_runtime) step_module(c, *options.wasm_runtime);       // 27
  if (meta.constraints) validate_constraints(object, key, *meta.constraints, scope.patterns);  // 28
}

}  // namespace kivo::engine
