// Markers that take a key's value from elsewhere: the environment, a default
// in the marker list, another place in the document, an arithmetic
// expression; and the one that hides a value.
#include <cstdlib>

#include "engine_impl.hpp"
#include "kivo/calc.hpp"
#include "kivo/engine.hpp"
#include "kivo/file_io.hpp"

namespace kivo::engine {
namespace {

constexpr std::size_t MAX_EXPRESSION_BYTES = 4096;
constexpr std::size_t MAX_RESOLVED_EXPRESSION_BYTES = 65536;

bool is_word_char(char ch) noexcept {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

std::optional<std::string> lookup_env(const Options& options, const std::string& name) {
  if (options.env) {
    auto it = options.env->find(name);
    if (it == options.env->end()) return std::nullopt;
    return it->second;
  }
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

void store_calc_result(const MarkerCall& c, const std::expected<double, std::string>& r) {
  if (r) {
    c.store(numeric_result(*r));
  } else {
    c.store(Value("CALC_ERR: " + r.error()));
  }
}

const std::string RESOLVED_TOO_LONG = "CALC_ERR: resolved expression too long (max 65536 bytes)";

}  // namespace

void step_env(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return;
  std::optional<std::string> found = lookup_env(c.options, cur->as_string());
  if (found && !found->empty()) {
    c.store(c.typed(*found));
    return;
  }
  if (std::optional<std::string> fallback = c.rest("default")) {
    c.store(c.typed(*fallback));
  } else {
    c.store(Value(nullptr));
  }
}

void step_default(const MarkerCall& c) {
  const Value* cur = c.current();
  // A key written with markers and no value ("port:default:8080") reads as
  // an empty object; it has no value of its own, so the default applies.
  const bool empty = cur == nullptr || cur->is_null() || (cur->is_string() && cur->as_string().empty()) ||
                     (cur->is_object() && cur->as_object().empty());
  if (!empty) return;
  if (std::optional<std::string> text = c.rest("default")) c.store(c.typed(*text));
}

bool step_ref(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return false;
  const std::string& path = cur->as_string();
  const Value* found = deep_find(c.root, path);
  if (found == nullptr) found = c.object.find(path);
  Value v = found ? *found : Value(nullptr);

  if (c.has("calc")) {
    const std::string* tail = c.arg("calc", 1);
    std::optional<double> number = numeric_value(&v);
    if (number && tail && !tail->empty() && std::string_view("+-*/%").find((*tail)[0]) != std::string_view::npos) {
      std::string expr = format_number(*number);
      expr.push_back(' ');
      expr += *tail;
      store_calc_result(c, safe_calc(expr));
      return true;
    }
  }
  c.store(std::move(v));
  return false;
}

void step_alias(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return;
  const std::string target = cur->as_string();
  const std::string full = c.full_name();
  if (target == c.key || target == full) {
    c.store(Value("ALIAS_ERR: self-referential alias: " + full + " → " + target));
    return;
  }
  const Value* found = deep_find(c.root, target);

  // Two keys that alias each other: both end with the same text, the pair
  // written in byte order.
  std::size_t dot = target.rfind('.');
  std::string_view target_path = dot == std::string::npos ? std::string_view() : std::string_view(target).substr(0, dot);
  std::string_view target_key = dot == std::string::npos ? std::string_view(target) : std::string_view(target).substr(dot + 1);
  if (found != nullptr && found->is_string() &&
      (found->as_string() == c.key || found->as_string() == full)) {
    auto level = c.metadata.find(std::string(target_path));
    if (level != c.metadata.end()) {
      auto m = level->second.find(std::string(target_key));
      if (m != level->second.end()) {
        bool aliased = false;
        for (const auto& name : m->second.markers) aliased = aliased || name == "alias";
        if (aliased) {
          const std::string& lo = full < target ? full : target;
          const std::string& hi = full < target ? target : full;
          c.store(Value("ALIAS_ERR: circular alias detected: " + lo + " → " + hi));
          return;
        }
      }
    }
  }
  c.store(found ? *found : Value(nullptr));
}

void step_secret(const MarkerCall& c) {
  Value* cur = c.current();
  if (cur == nullptr || cur->is_secret()) return;
  *cur = Value::secret(value_to_string(*cur));
}

bool step_calc(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return false;
  const std::string& expr = cur->as_string();
  if (expr.size() > MAX_EXPRESSION_BYTES) {
    c.store(Value("CALC_ERR: expression too long (" + std::to_string(expr.size()) + " chars, max 4096)"));
    return true;
  }

  // Names of numeric keys become their numbers: top-level keys first, then
  // the key's siblings. One pass over the words of the expression gives the
  // result of replacing each name as a whole word, without a scan of the
  // text per key of the document.
  const Object* top = c.root.if_object();
  std::string named;
  named.reserve(expr.size());
  for (std::size_t i = 0; i < expr.size();) {
    if (!is_word_char(expr[i])) {
      named.push_back(expr[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < expr.size() && is_word_char(expr[j])) ++j;
    std::string_view word(expr.data() + i, j - i);
    std::optional<double> number;
    if (top != nullptr) number = numeric_value(top->find(word));
    if (!number && word != c.key) number = numeric_value(c.object.find(word));
    if (number) {
      named += format_number(*number);
    } else {
      named.append(word);
    }
    if (named.size() + (expr.size() - j) > MAX_RESOLVED_EXPRESSION_BYTES) {
      c.store(Value(RESOLVED_TOO_LONG));
      return true;
    }
    i = j;
  }

  // Dotted paths into the document.
  std::string resolved;
  resolved.reserve(named.size());
  for (std::size_t i = 0; i < named.size();) {
    if (!is_word_char(named[i])) {
      resolved.push_back(named[i++]);
    } else {
      std::size_t j = i;
      while (j < named.size() && (is_word_char(named[j]) || named[j] == '.')) ++j;
      std::string_view run(named.data() + i, j - i);
      std::optional<double> number;
      if (run.find('.') != std::string_view::npos) number = numeric_value(deep_find(c.root, run));
      if (number) {
        resolved += format_number(*number);
      } else {
        resolved.append(run);
      }
      i = j;
    }
    if (resolved.size() > MAX_RESOLVED_EXPRESSION_BYTES) {
      c.store(Value(RESOLVED_TOO_LONG));
      return true;
    }
  }
  store_calc_result(c, safe_calc(resolved));
  return false;
}

}  // namespace kivo::engine
