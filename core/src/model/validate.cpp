// Constraint and type-hint checks. Each check works on one object entry and
// writes at most that entry, so the tree walks can visit objects in any order;
// they use an explicit stack because a resolved tree (with included files) can
// be deeper than any recursion should go.
#include "kivo/model/validate.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "kivo/model/resolve_error.hpp"
#include "kivo/support/number_text.hpp"

namespace kivo {

namespace {

// Name of a value's type in messages: "string", "int", ..., "secret".
std::string_view value_type_name(const Value& v) noexcept {
  switch (v.tag()) {
    case Tag::String:
      return "string";
    case Tag::Int:
      return "int";
    case Tag::Float:
      return "float";
    case Tag::Bool:
      return "bool";
    case Tag::Null:
      return "null";
    case Tag::Array:
      return "array";
    case Tag::Object:
      return "object";
    case Tag::Secret:
      return "secret";
  }
  return "null";
}

bool type_constraint_holds(std::string_view type_name, const Value& v) noexcept {
  if (type_name == "int") return v.is_int();
  if (type_name == "float") return v.is_int() || v.is_float();
  if (type_name == "bool") return v.is_bool();
  if (type_name == "string") return v.is_string();
  return true;  // other type names are not checked
}

// The text an enumeration compares: floats in their shortest round-trip
// form, so 2.0 matches "2".
std::string enum_text(const Value& v) {
  switch (v.tag()) {
    case Tag::String:
      return v.as_string();
    case Tag::Int: {
      std::string s;
      append_int(s, v.as_int());
      return s;
    }
    case Tag::Float:
      return float_to_positional(v.as_float());
    case Tag::Bool:
      return v.as_bool() ? "true" : "false";
    default:
      return {};
  }
}

void append_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  out.append(text);
  out.push_back(quote);
}

std::string constraint_error(const Value& v, std::string_view key, const Constraints& c,
                             PatternCache& patterns, std::string_view path) {
  std::optional<ConstraintViolation> broken = check_constraints(v, c, patterns, path);
  return broken ? render_error(ErrorKind::Constraint, violation_text(*broken, c, key, '\'')) : std::string();
}

bool holds_error(const Value& v) noexcept {
  if (!v.is_string()) return false;
  std::string_view s = v.as_string();
  return is_error_text(s, ErrorKind::Constraint) || is_error_text(s, ErrorKind::Type);
}

}  // namespace

std::optional<ConstraintViolation> check_constraints(const Value& v, const Constraints& c,
                                                     PatternCache& patterns, std::string_view key,
                                                     std::size_t line) {
  if (c.required && (v.is_null() || (v.is_string() && v.as_string().empty()))) {
    return ConstraintViolation{ConstraintRule::Required};
  }
  if (c.type_name && !type_constraint_holds(*c.type_name, v)) {
    return ConstraintViolation{ConstraintRule::Type};
  }
  if (c.enum_values) {
    const std::string text = enum_text(v);
    if (std::find(c.enum_values->begin(), c.enum_values->end(), text) == c.enum_values->end()) {
      return ConstraintViolation{ConstraintRule::Enum};
    }
  }
  if (c.min || c.max) {
    std::optional<double> measure;
    if (v.is_int()) {
      measure = static_cast<double>(v.as_int());
    } else if (v.is_float()) {
      measure = v.as_float();
    } else if (v.is_string()) {
      measure = static_cast<double>(v.as_string().size());  // bytes, not characters
    }
    if (measure) {
      // NaN on either side compares false and so never fails.
      if (c.min && *measure < *c.min) return ConstraintViolation{ConstraintRule::Min, *measure};
      if (c.max && *measure > *c.max) return ConstraintViolation{ConstraintRule::Max, *measure};
    }
  }
  if (c.pattern && v.is_string()) {
    std::optional<bool> hit = patterns.search(*c.pattern, v.as_string(), key, line);
    if (hit && !*hit) return ConstraintViolation{ConstraintRule::Pattern};
  }
  return std::nullopt;
}

std::string violation_text(const ConstraintViolation& violation, const Constraints& c, std::string_view name,
                           char quote) {
  std::string out;
  out.reserve(name.size() + 48);
  append_quoted(out, name, quote);
  switch (violation.rule) {
    case ConstraintRule::Required:
      out += " is required";
      break;
    case ConstraintRule::Type:
      out += " expected type ";
      append_quoted(out, c.type_name.value_or(std::string()), quote);
      break;
    case ConstraintRule::Enum:
      out += " must be one of [";
      if (c.enum_values) {
        for (std::size_t i = 0; i < c.enum_values->size(); ++i) {
          if (i > 0) out.push_back('|');
          out += (*c.enum_values)[i];
        }
      }
      out.push_back(']');
      break;
    case ConstraintRule::Min:
      out += " value ";
      out += float_to_positional(violation.measured);
      out += " is below min ";
      out += float_to_positional(c.min.value_or(0.0));
      break;
    case ConstraintRule::Max:
      out += " value ";
      out += float_to_positional(violation.measured);
      out += " exceeds max ";
      out += float_to_positional(c.max.value_or(0.0));
      break;
    case ConstraintRule::Pattern:
      out += " does not match pattern /";
      out += c.pattern.value_or(std::string());
      out.push_back('/');
      break;
  }
  return out;
}

namespace {

bool type_hint_holds(std::string_view hint, const Value& v, bool& checked) noexcept {
  checked = true;
  if (hint == "int") return v.is_int();
  if (hint == "float") return v.is_int() || v.is_float();
  if (hint == "bool") return v.is_bool();
  if (hint == "string") return v.is_string() || v.is_secret();
  if (hint == "array") return v.is_array();
  if (hint == "object") return v.is_object();
  checked = false;
  return true;
}

// Pushes the objects directly below `v` (itself, or the object elements of
// an array) for a later visit.
void push_children(Value& v, std::vector<Object*>& stack) {
  if (Object* o = v.if_object()) {
    stack.push_back(o);
  } else if (Array* a = v.if_array()) {
    for (Value& e : *a) {
      if (Object* o = e.if_object()) stack.push_back(o);
    }
  }
}

// Visits every object of the tree once; `visit_entry` sees each entry before
// its value is descended into, so a replaced value is what gets descended.
template <class F>
void walk_objects(Value& root, F&& visit_entry) {
  Object* top = root.if_object();
  if (top == nullptr) return;
  // Objects are heap nodes owned by their values; replacing an entry's value
  // in one object never moves another object, so pointers stay valid.
  std::vector<Object*> stack{top};
  while (!stack.empty()) {
    Object* obj = stack.back();
    stack.pop_back();
    for (auto& entry : *obj) {
      visit_entry(entry);
      push_children(entry.second, stack);
    }
  }
}

}  // namespace

void validate_constraints(Object& object, std::string_view key, const Constraints& constraints,
                          PatternCache& patterns, std::string_view path) {
  Value* v = object.find(key);
  if (v == nullptr) {
    if (constraints.required) {
      const ConstraintViolation missing{ConstraintRule::Required};
      const std::string text = violation_text(missing, constraints, key, '\'');
      object.insert(key, Value(render_error(ErrorKind::Constraint, text)));
    }
    return;
  }
  std::string error = constraint_error(*v, key, constraints, patterns, path.empty() ? key : path);
  if (!error.empty()) *v = Value(std::move(error));
}

void validate_field_constraints(Value& root, const ConstraintMap& constraint_map, PatternCache& patterns) {
  if (constraint_map.empty()) return;
  walk_objects(root, [&](Object::Entry& entry) {
    auto it = constraint_map.find(entry.first);
    if (it == constraint_map.end() || holds_error(entry.second)) return;
    std::string error = constraint_error(entry.second, entry.first, it->second, patterns, entry.first);
    if (!error.empty()) entry.second = Value(std::move(error));
  });
}

void validate_field_types(Value& root, const TypeHintMap& type_hints) {
  if (type_hints.empty()) return;
  walk_objects(root, [&](Object::Entry& entry) {
    auto it = type_hints.find(entry.first);
    if (it == type_hints.end()) return;
    bool checked = false;
    if (type_hint_holds(it->second, entry.second, checked) || !checked) return;
    std::string out = "'";
    out += entry.first;
    out += "' expected ";
    out += it->second;
    out += " but got ";
    out += value_type_name(entry.second);
    entry.second = Value(render_error(ErrorKind::Type, out));
  });
}

}  // namespace kivo
