// Constraint and type-hint checks. Each check works on one object entry and
// writes at most that entry, so the tree walks can visit objects in any order;
// they use an explicit stack because a resolved tree (with included files) can
// be deeper than any recursion should go.
#include "kivo/model/validate.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "kivo/support/number_text.hpp"

namespace kivo {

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

namespace {

std::string key_error(std::string_view prefix, std::string_view key) {
  std::string out;
  out.reserve(prefix.size() + key.size() + 48);
  out.append(prefix);
  out.append(key);
  out.push_back('\'');
  return out;
}

std::string required_error(std::string_view key) {
  std::string out = key_error("CONSTRAINT_ERR: '", key);
  out += " is required";
  return out;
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

// The error for `v` under `key`, or nullopt when every check passes.
// A pattern that is not applied is recorded under `path`.
std::optional<std::string> check_value(const Value& v, std::string_view key, const Constraints& c,
                                       PatternCache& patterns, std::string_view path) {
  if (c.required && (v.is_null() || (v.is_string() && v.as_string().empty()))) {
    return required_error(key);
  }
  if (c.type_name && !type_constraint_holds(*c.type_name, v)) {
    std::string out = key_error("CONSTRAINT_ERR: '", key);
    out += " expected type '";
    out += *c.type_name;
    out.push_back('\'');
    return out;
  }
  if (c.enum_values) {
    const std::string text = enum_text(v);
    bool found = false;
    for (const std::string& e : *c.enum_values) {
      if (e == text) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string out = key_error("CONSTRAINT_ERR: '", key);
      out += " must be one of [";
      for (std::size_t i = 0; i < c.enum_values->size(); ++i) {
        if (i > 0) out.push_back('|');
        out += (*c.enum_values)[i];
      }
      out.push_back(']');
      return out;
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
      if (c.min && *measure < *c.min) {
        std::string out = key_error("CONSTRAINT_ERR: '", key);
        out += " value ";
        out += float_to_positional(*measure);
        out += " is below min ";
        out += float_to_positional(*c.min);
        return out;
      }
      if (c.max && *measure > *c.max) {
        std::string out = key_error("CONSTRAINT_ERR: '", key);
        out += " value ";
        out += float_to_positional(*measure);
        out += " exceeds max ";
        out += float_to_positional(*c.max);
        return out;
      }
    }
  }
  if (c.pattern && v.is_string()) {
    std::optional<bool> hit = patterns.search(*c.pattern, v.as_string(), path);
    if (hit && !*hit) {
      std::string out = key_error("CONSTRAINT_ERR: '", key);
      out += " does not match pattern /";
      out += *c.pattern;
      out.push_back('/');
      return out;
    }
  }
  return std::nullopt;
}

bool holds_error(const Value& v) noexcept {
  if (!v.is_string()) return false;
  std::string_view s = v.as_string();
  return s.starts_with("CONSTRAINT_ERR:") || s.starts_with("TYPE_ERR:");
}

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
    if (constraints.required) object.insert(key, Value(required_error(key)));
    return;
  }
  if (auto err = check_value(*v, key, constraints, patterns, path.empty() ? key : path)) *v = Value(std::move(*err));
}

void validate_field_constraints(Value& root, const ConstraintMap& constraint_map,
                                PatternCache& patterns) {
  if (constraint_map.empty()) return;
  walk_objects(root, [&](Object::Entry& entry) {
    auto it = constraint_map.find(entry.first);
    if (it == constraint_map.end() || holds_error(entry.second)) return;
    if (auto err = check_value(entry.second, entry.first, it->second, patterns, entry.first)) {
      entry.second = Value(std::move(*err));
    }
  });
}

void validate_field_types(Value& root, const TypeHintMap& type_hints) {
  if (type_hints.empty()) return;
  walk_objects(root, [&](Object::Entry& entry) {
    auto it = type_hints.find(entry.first);
    if (it == type_hints.end()) return;
    bool checked = false;
    if (type_hint_holds(it->second, entry.second, checked) || !checked) return;
    std::string out = key_error("TYPE_ERR: '", entry.first);
    out += " expected ";
    out += it->second;
    out += " but got ";
    out += value_type_name(entry.second);
    entry.second = Value(std::move(out));
  });
}

}  // namespace kivo
