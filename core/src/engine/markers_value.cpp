// Markers that take a key's value from elsewhere: the environment, a default
// in the marker list, another place in the document, an arithmetic
// expression; and the one that hides a value.
#include <cstdlib>

#include "engine_impl.hpp"
#include "findings.hpp"
#include "kivo/engine/calc.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/support/file_io.hpp"

namespace kivo::engine {
namespace {

// When options.env is given it is the only source: a name missing from it reads as unset even if
// the process environment has it.
std::optional<std::string> lookup_env(const Options& options, const std::string& name) {
  if (options.env) {
    auto it = options.env->find(name);
    if (it == options.env->end()) return std::nullopt;
    return it->second;
  }
  // An embedded NUL would cut c_str() short and look up a different, shorter name, so such a name
  // reads as unset.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  // A value that is not valid UTF-8 is treated exactly like an unset variable.
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

void step_env(const MarkerCall& c) {
  const Value* cur = c.current();
  // The current value names the variable; when it is absent or not a string, the key is left
  // untouched.
  if (cur == nullptr || !cur->is_string()) return;
  std::optional<std::string> found = lookup_env(c.options, cur->as_string());
  // An empty value counts like a missing one, so PORT set to "" with :default:8080 falls through
  // to the default text 8080.
  if (found && !found->empty()) {
    c.store(c.typed(*found));
    return;
  }
  if (std::optional<std::string> fallback = c.rest("default")) {
    c.store(c.typed(*fallback));
    return;
  }
  // With no variable value and no default, the key becomes null; a "missing-env" warning is
  // recorded only when the caller collects findings, and it says whether the variable was empty or
  // unset.
  if (c.options.findings != nullptr) {
    std::string message = "environment variable " + in_quotes(cur->as_string());
    message += found ? " is empty" : " is not set";
    message += " and there is no default: the value is null";
    add_finding(*c.options.findings, Severity::Warning, "missing-env", std::move(message), c.full_name(),
                LinePart::Value);
  }
  c.store(Value(nullptr));
}

namespace {

// A "missing-ref" warning: `what` (a reference, an alias target) found nowhere.
void report_missing(const MarkerCall& c, std::string_view what, std::string_view target) {
  if (c.options.findings == nullptr) return;
  std::string message(what);
  message += ' ';
  message += in_quotes(target);
  message += " is found nowhere: the value is null";
  add_finding(*c.options.findings, Severity::Warning, "missing-ref", std::move(message), c.full_name(),
              LinePart::Value);
}

}  // namespace

void step_default(const MarkerCall& c) {
  const Value* cur = c.current();
  // A key written with markers and no value ("port:default:8080") reads as
  // an empty object; it has no value of its own, so the default applies.
  const bool empty = cur == nullptr || cur->is_null() || (cur->is_string() && cur->as_string().empty()) ||
                     (cur->is_object() && cur->as_object().empty());
  // Any other value, including 0 or false, is kept and the default is ignored.
  if (!empty) return;
  // Without default text, an empty value stays as it is.
  if (std::optional<std::string> text = c.rest("default")) c.store(c.typed(*text));
}

bool step_ref(const MarkerCall& c) {
  const Value* cur = c.current();
  if (cur == nullptr || !cur->is_string()) return false;
  const std::string& path = cur->as_string();
  // The path is searched from the document root first, then as a key of the object holding this
  // key.
  const Value* found = deep_find(c.root, path);
  if (found == nullptr) found = c.object.find(path);
  if (found == nullptr) report_missing(c, "reference", path);
  // A found value is copied only if charge_value accepts it; otherwise the key gets limit_error()
  // and no copy is made.
  if (found != nullptr && !charge_value(c.options, *found)) {
    c.store(limit_error());
    return false;
  }
  Value v = found ? *found : Value(nullptr);

  // With a calc marker whose first argument starts with an operator, the referenced number becomes
  // the left operand: a referenced 8 with "* 2" hands calc_value the text of 8, a space and "* 2".
  // This is the only path that returns true.
  if (c.has("calc")) {
    const std::string* tail = c.arg("calc", 1);
    std::optional<double> number = numeric_value(&v);
    if (number && tail && !tail->empty() &&
        std::string_view("+-*/%").find((*tail)[0]) != std::string_view::npos) {
      std::string expr = value_to_string(Value(*number));
      expr.push_back(' ');
      expr += *tail;
      c.store(calc_value(expr));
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
  // An alias naming this key, by its bare or its full dotted name, is rejected at once.
  if (target == c.key || target == full) {
    c.store(Value(render_error(ErrorKind::Alias, "self-referential alias: " + full + " → " + target)));
    return;
  }
  const Value* found = deep_find(c.root, target);

  // Two keys that alias each other: both end with the same text, the pair
  // written in byte order.
  std::size_t dot = target.rfind('.');
  std::string_view target_path =
      dot == std::string::npos ? std::string_view() : std::string_view(target).substr(0, dot);
  std::string_view target_key =
      dot == std::string::npos ? std::string_view(target) : std::string_view(target).substr(dot + 1);
  // A cycle is reported only when the target's value names this key back and the target itself
  // carries an alias marker at its own level. For example, target "a.b" is looked up as key "b"
  // under path "a".
  if (found != nullptr && found->is_string() && (found->as_string() == c.key || found->as_string() == full)) {
    auto level = c.metadata.find(std::string(target_path));
    if (level != c.metadata.end()) {
      auto m = level->second.find(std::string(target_key));
      if (m != level->second.end()) {
        bool aliased = false;
        for (const auto& name : m->second.markers) aliased = aliased || name == "alias";
        if (aliased) {
          // Ordering the pair by bytes gives both keys of a cycle the same message text.
          const std::string& lo = full < target ? full : target;
          const std::string& hi = full < target ? target : full;
          c.store(Value(render_error(ErrorKind::Alias, "circular alias detected: " + lo + " → " + hi)));
          return;
        }
      }
    }
  }
  if (found == nullptr) report_missing(c, "alias target", target);
  if (found != nullptr && !charge_value(c.options, *found)) {
    c.store(limit_error());
    return;
  }
  c.store(found ? *found : Value(nullptr));
}

void step_secret(const MarkerCall& c) {
  Value* cur = c.current();
  // An already secret value is left alone, so the marker never wraps it twice; anything else
  // becomes a secret of its string form.
  if (cur == nullptr || cur->is_secret()) return;
  *cur = Value::secret(value_to_string(*cur));
}

bool step_calc(const MarkerCall& c) {
  std::vector<std::string> unknown;
  // Unknown names are gathered only when findings are collected, and each one becomes a
  // "missing-ref" warning.
  std::optional<CalcStep> step = apply_calc(c.object, c.key, c.root, c.scope.root_names, c.scope.object_names,
                                            c.options.findings != nullptr ? &unknown : nullptr);
  // When apply_calc yields nothing, the key keeps its value.
  if (!step) return false;
  for (const std::string& name : unknown) {
    add_finding(*c.options.findings, Severity::Warning, "missing-ref",
                "name " + in_quotes(name) + " in the calculation is no key of the document", c.full_name(),
                LinePart::Value);
  }
  c.store(std::move(step->value));
  return step->ends_processing;
}

}  // namespace kivo::engine
