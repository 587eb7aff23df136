// The resolution driver: packages, includes, inheritance, secret masking,
// the bottom-up marker walk, placeholders and the final validation of an
// active document. It never fails; problems end as error values in keys.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "engine_impl.hpp"
#include "findings.hpp"
#include "marker_table.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/support/interrupt.hpp"
#include "kivo/model/validate.hpp"
#include "packages.hpp"

namespace kivo {
namespace engine {
namespace {

constexpr std::size_t MAX_OBJECT_DEPTH = 512;  // depths 0 to 511 are resolved
constexpr std::size_t MAX_INTERPOLATED_BYTES = 4194304;
constexpr std::string_view TOO_DEEP = "maximum object nesting depth exceeded";

using IncludeMap = std::unordered_map<std::string, Value>;

// Everything one walk over the document shares.
struct Walk {
  const Value& root;  // the tree being rewritten, read through the same nodes
  const Options& options;
  const MetaMap& metadata;
  const IncludeMap& includes;
  PatternCache& patterns;
  const CalcNames& root_names;
  const PreloadMap& preloaded;
  // Where placeholders left unfilled are reported; null when nobody asked.
  Findings* findings;
  // The top-level keys that hold a package's document: their placeholders
  // are the package's own, which reports nothing.
  const std::unordered_set<std::string>& package_keys;
  // Paths serve to find metadata and to name keys in findings: without
  // either, none is built.
  bool paths;
  // Inside the texts of an "i18n" key, whose "{count}" the marker fills
  // after the walk has passed.
  bool plural_texts = false;
};

bool has_marker(const Meta& meta, std::string_view name) {
  return std::find(meta.markers.begin(), meta.markers.end(), name) != meta.markers.end();
}

// Whether `key` of an object whose metadata is `level` (null: none) has the
// marker `name`.
bool declares_marker(const std::unordered_map<std::string, Meta>* level, const std::string& key,
                     std::string_view name) {
  if (level == nullptr) return false;
  auto m = level->find(key);
  return m != level->end() && has_marker(m->second, name);
}

// Whether the value of `key` was made by its markers from a text written
// elsewhere (a reference, a variable, plural forms), whose placeholders are
// reported where that text is. A marker no built-in knows may be a module's,
// which makes its value too.
bool made_by_markers(const std::unordered_map<std::string, Meta>* level, const std::string& key) {
  if (level == nullptr) return false;
  auto m = level->find(key);
  if (m == level->end()) return false;
  return std::any_of(m->second.markers.begin(), m->second.markers.end(), [](const std::string& name) {
    const BuiltinMarker* builtin = find_builtin_marker(name);
    return builtin == nullptr ? !name.empty() : builtin->produces;
  });
}

// ------------------------------------------------------------ placeholders

// Decodes the code point at s[i] (advancing i); invalid bytes decode as
// U+FFFD, which is not a name character.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool valid_reference(std::string_view ref) {
  for (std::size_t i = 0; i < ref.size();) {
    char c = ref[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_') {
      ++i;
      continue;
    }
    if (!is_unicode_alnum(next_code_point(ref, i))) return false;
  }
  return true;
}

// Appends text without letting `out` pass `limit` bytes, cutting at a
// character boundary.
void append_capped(std::string& out, std::string_view text, std::size_t limit) {
  if (out.size() >= limit) return;
  std::size_t room = limit - out.size();
  if (text.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  out.append(text);
}

const Value* lookup_placeholder(const Walk& w, const Object& current, std::string_view reference,
                                std::optional<std::string_view> alias) {
  if (alias) {
    const Value* source = nullptr;
    if (*alias == "include") {
      if (w.includes.size() == 1) source = &w.includes.begin()->second;
    } else {
      auto it = w.includes.find(std::string(*alias));
      if (it != w.includes.end()) source = &it->second;
    }
    return source ? deep_find(*source, reference) : nullptr;
  }
  if (const Value* v = deep_find(w.root, reference)) return v;
  return current.find(reference);
}

// An "unresolved-placeholder" warning for `inner` (the text between the
// braces) in the value of the key at `path`.
void report_placeholder(const Walk& w, Findings& findings, std::string_view inner, std::string_view reference,
                        std::optional<std::string_view> alias, std::string path) {
  std::string message = "placeholder '{";
  message.append(inner);
  message += "}' is left as written: ";
  if (!alias) {
    message += "no key " + in_quotes(reference);
  } else if (*alias == "include" && w.includes.size() != 1) {
    message += "the alias 'include' names the one included file, and there are ";
    message += std::to_string(w.includes.size());
  } else if (*alias != "include" && !w.includes.contains(std::string(*alias))) {
    message += "no included file is called " + in_quotes(*alias);
  } else {
    message += "the file included as " + in_quotes(*alias) + " has no key " + in_quotes(reference);
  }
  add_finding(findings, Severity::Warning, "unresolved-placeholder", std::move(message), std::move(path),
              LinePart::Value);
}

// The string with its {name} and {name:alias} placeholders filled in. With
// `report`, each placeholder left unfilled is reported once, under `path`.
std::string interpolate(const Walk& w, const Object& current, std::string_view s, Findings* report,
                        std::string_view path) {
  std::unordered_set<std::string_view> reported;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (out.size() >= MAX_INTERPOLATED_BYTES) break;  // the rest is dropped
    std::size_t open = s.find('{', i);
    if (open == std::string_view::npos) {
      append_capped(out, s.substr(i), MAX_INTERPOLATED_BYTES);
      break;
    }
    append_capped(out, s.substr(i, open - i), MAX_INTERPOLATED_BYTES);
    if (out.size() >= MAX_INTERPOLATED_BYTES) break;
    std::size_t close = s.find('}', open + 1);
    if (close == std::string_view::npos) {
      append_capped(out, s.substr(open), MAX_INTERPOLATED_BYTES);
      break;
    }
    std::string_view inner = s.substr(open + 1, close - open - 1);
    std::string_view reference = inner;
    std::optional<std::string_view> alias;
    if (std::size_t colon = inner.find(':'); colon != std::string_view::npos) {
      reference = inner.substr(0, colon);
      alias = inner.substr(colon + 1);
    }
    if (!valid_reference(reference)) {
      out.push_back('{');
      i = open + 1;
      continue;
    }
    if (const Value* v = lookup_placeholder(w, current, reference, alias)) {
      append_capped(out, value_to_string(*v), MAX_INTERPOLATED_BYTES);
    } else {
      // "{}" names nothing: it is text that happens to hold braces.
      const bool count_slot = w.plural_texts && !alias && reference == "count";
      if (report != nullptr && !reference.empty() && !count_slot && reported.insert(inner).second) {
        report_placeholder(w, *report, inner, reference, alias, std::string(path));
      }
      if (out.size() + 2 <= MAX_INTERPOLATED_BYTES) {
        out.push_back('{');
        append_capped(out, inner, MAX_INTERPOLATED_BYTES - 1);
        out.push_back('}');
      }
    }
    i = close + 1;
  }
  return out;
}

// ------------------------------------------------------------ the walk

void resolve_value(Value& value, const Walk& w, const std::string& path, std::size_t depth) {
  Object* obj = value.if_object();
  if (depth >= MAX_OBJECT_DEPTH) {
    if (obj != nullptr) {
      const std::string error = render_error(ErrorKind::Nesting, TOO_DEEP);
      for (auto& [k, v] : *obj) v = Value(error);
    }
    return;
  }
  if (obj == nullptr) return;
  const std::unordered_map<std::string, Meta>* level = nullptr;
  if (!w.metadata.empty()) {
    auto it = w.metadata.find(path);
    if (it != w.metadata.end()) level = &it->second;
  }

  // Children first. Markers write only their own key, so the object keeps
  // its shape while its children resolve.
  const bool paths = w.paths;
  const std::size_t count = obj->size();
  for (std::size_t i = 0; i < count; ++i) {
    auto& [key, child] = *(obj->begin() + static_cast<std::ptrdiff_t>(i));
    if (!child.is_object() && !child.is_array()) continue;
    // A package's values report nothing, and inside an "i18n" key's texts
    // "{count}" is the marker's own.
    std::optional<Walk> other;
    if (w.findings != nullptr) {
      if (depth == 0 && w.package_keys.contains(key)) {
        other.emplace(Walk{w.root, w.options, w.metadata, w.includes, w.patterns, w.root_names, w.preloaded,
                           nullptr, w.package_keys, w.paths});
      } else if (!w.plural_texts && declares_marker(level, key, "i18n")) {
        other.emplace(Walk{w.root, w.options, w.metadata, w.includes, w.patterns, w.root_names, w.preloaded,
                           w.findings, w.package_keys, w.paths, true});
      }
    }
    const Walk& walk = other ? *other : w;
    if (child.is_object()) {
      resolve_value(child, walk, paths ? key_path(path, key) : std::string(), depth + 1);
    } else {
      std::string sub;
      for (Value& item : child.as_array()) {
        if (!item.is_object()) continue;
        if (paths && sub.empty()) sub = key_path(path, key);
        resolve_value(item, walk, sub, depth + 1);
      }
    }
  }

  if (level != nullptr) {
    // Keys stay fixed while the markers of this object run, so the names
    // calc must search for are listed once per object.
    std::optional<CalcNames> names;
    if (depth > 0) {
      for (const auto& [k, meta] : *level) {
        if (has_marker(meta, "calc")) {
          names.emplace(*obj);
          break;
        }
      }
    }
    const MarkerScope scope{w.patterns, &w.root_names,
                            depth == 0 ? &w.root_names
                            : names    ? &*names
                                       : nullptr,
                            depth == 0 ? &w.preloaded : nullptr};
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& key = (obj->begin() + static_cast<std::ptrdiff_t>(i))->first;
      auto m = level->find(key);
      if (m == level->end()) continue;
      // A key's markers are the unit of work between two polls: each is
      // bounded by the budget, and the rest of the walk is linear.
      if (interrupted()) return;
      // Markers may insert nothing but their own key, which exists here.
      apply_markers(*obj, key, m->second, w.root, w.options, path, w.metadata, scope);
    }
  }

  for (auto& [key, v] : *obj) {
    if (!v.is_string()) continue;
    const std::string& s = v.as_string();
    if (s.find('{') == std::string::npos) continue;
    // An error text is the resolution's own message, and a package's values
    // are the package's: neither is a placeholder written here.
    Findings* report = w.findings != nullptr && !error_kind_of(s) &&
                               !(depth == 0 && w.package_keys.contains(key)) && !made_by_markers(level, key)
                           ? w.findings
                           : nullptr;
    std::string filled = interpolate(w, *obj, s, report, report ? key_path(path, key) : std::string());
    if (filled == s) continue;
    if (filled.size() > s.size() && !charge_bytes(w.options, filled.size() - s.size())) {
      v = limit_error();
    } else {
      v = Value(std::move(filled));
    }
  }
}

// ------------------------------------------------------------ before the walk

void mask_secret_literals(Value& value, const MetaMap& metadata, const std::string& path, std::size_t depth) {
  Object* obj = value.if_object();
  if (obj == nullptr || depth >= MAX_OBJECT_DEPTH) return;
  auto level = metadata.find(path);
  if (level != metadata.end()) {
    for (const auto& [key, meta] : level->second) {
      if (!has_marker(meta, "secret")) continue;
      const bool produced = std::any_of(meta.markers.begin(), meta.markers.end(), [](const std::string& m) {
        const BuiltinMarker* builtin = find_builtin_marker(m);
        return builtin != nullptr && builtin->produces;
      });
      if (produced) continue;
      Value* v = obj->find(key);
      if (v == nullptr) continue;
      switch (v->tag()) {
        case Tag::String:
        case Tag::Int:
        case Tag::Float:
        case Tag::Bool:
        case Tag::Null:
          *v = Value::secret(value_to_string(*v));
          break;
        default:
          break;
      }
    }
  }
  for (auto& [key, child] : *obj) {
    if (child.is_object()) {
      mask_secret_literals(child, metadata, key_path(path, key), depth + 1);
    } else if (Array* items = child.if_array()) {
      std::string sub;
      for (Value& item : *items) {
        if (!item.is_object()) continue;
        if (sub.empty()) sub = key_path(path, key);
        mask_secret_literals(item, metadata, sub, depth + 1);
      }
    }
  }
}

void inherit(Object& root, const MetaMap& metadata, const Options& options) {
  auto top = metadata.find("");
  if (top == metadata.end()) return;
  // Heirs are taken in document order, so a key that inherits from another
  // heir sees that heir's merged value whatever the metadata's hash order.
  std::vector<std::pair<std::string, std::vector<std::string>>> heirs;
  for (const auto& [key, value] : root) {
    auto found = top->second.find(key);
    if (found == top->second.end()) continue;
    const Meta& meta = found->second;
    auto at = std::find(meta.markers.begin(), meta.markers.end(), "inherit");
    if (at == meta.markers.end()) continue;
    std::vector<std::string> parents(at + 1, meta.markers.end());
    if (parents.empty()) parents = meta.args;
    if (parents.empty()) continue;
    heirs.emplace_back(key, std::move(parents));
  }
  for (auto& [key, parents] : heirs) {
    Object merged;
    bool affordable = true;
    for (const std::string& parent : parents) {
      const Value* p = root.find(parent);
      if (p == nullptr || !p->is_object()) continue;
      // Heirs of heirs copy copies: each one is paid for.
      if (!(affordable = charge_value(options, *p))) break;
      for (const auto& [k, v] : p->as_object()) merged.insert(k, v);
    }
    if (!affordable) {
      root.insert(key, limit_error());
      continue;
    }
    if (const Value* own = root.find(key); own != nullptr && own->is_object()) {
      for (const auto& [k, v] : own->as_object()) merged.insert(k, v);
    }
    root.insert(key, Value(std::move(merged)));
  }
}

void merge_constraints(Constraints& into, const Constraints& c) {
  into.required = into.required || c.required;
  into.readonly = into.readonly || c.readonly;
  // The tighter bound wins; a NaN comparison takes the other operand.
  if (c.min) {
    if (!into.min || std::isnan(*into.min) || *c.min > *into.min) into.min = c.min;
  }
  if (c.max) {
    if (!into.max || std::isnan(*into.max) || *c.max < *into.max) into.max = c.max;
  }
  if (!into.type_name) into.type_name = c.type_name;
  if (!into.pattern) into.pattern = c.pattern;
  if (!into.enum_values) into.enum_values = c.enum_values;
}

// The root of an include directive's file, or nothing when it is refused,
// missing, unreadable or not UTF-8: the document reads on without it.
std::optional<Value> load_silently(const Options& options, std::string_view path) {
  auto loaded = load_kivo_file(options, path);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

void report_include(Findings& findings, std::size_t index, std::string_view path, std::string_view reason) {
  std::string message = "included file " + in_quotes(path) + " cannot be loaded: ";
  message += reason;
  add_finding(findings, Severity::Error, "include-not-found", std::move(message), std::string(),
              LinePart::Include, static_cast<std::uint32_t>(index));
}

// The files a document includes before its walk: every include directive's
// file under its alias, and the file of every top-level key marked "import"
// or "include" under the key, which placeholders can then name.
struct IncludedFiles {
  IncludeMap values;
  // The include step of those keys takes the loaded value instead of loading
  // the file again: loading twice per level doubled the work at every level
  // of nested includes.
  PreloadMap preloaded;
};

IncludedFiles load_included_files(const std::vector<IncludeDirective>& directives, const Object& root,
                                  const MetaMap& metadata, const Options& options) {
  IncludedFiles out;
  if (!below_include_limit(options)) {
    if (options.findings != nullptr) {
      const std::string reason =
          "max include depth (" + std::to_string(include_limit(options)) + ") exceeded";
      for (std::size_t i = 0; i < directives.size(); ++i) {
        report_include(*options.findings, i, directives[i].path, reason);
      }
    }
    return out;
  }
  std::unordered_map<std::string, std::string> preloaded_paths;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    const IncludeDirective& d = directives[i];
    if (interrupted()) break;
    if (options.findings == nullptr) {
      if (auto v = load_silently(options, d.path)) out.values.insert_or_assign(d.alias, std::move(*v));
      continue;
    }
    auto loaded = load_kivo_file(options, d.path);
    if (loaded) {
      out.values.insert_or_assign(d.alias, std::move(*loaded));
    } else {
      report_include(*options.findings, i, d.path, loaded.error().message);
    }
  }
  auto top = metadata.find("");
  if (!root.empty() && top != metadata.end()) {
    for (const auto& [key, value] : root) {
      auto m = top->second.find(key);
      if (m == top->second.end() || !value.is_string()) continue;
      const auto& markers = m->second.markers;
      bool imports = std::any_of(markers.begin(), markers.end(),
                                 [](const std::string& s) { return s == "import" || s == "include"; });
      if (!imports) continue;
      if (interrupted()) break;
      if (auto v = load_silently(options, value.as_string())) {
        out.values.insert_or_assign(key, std::move(*v));
        preloaded_paths.insert_or_assign(key, value.as_string());
      }
    }
  }
  // Pointers into `values` stay valid: the map is complete and is moved, not
  // rehashed, from here on.
  for (auto& [key, path] : preloaded_paths) {
    out.preloaded.emplace(key, PreloadedFile{std::move(path), &out.values.at(key)});
  }
  return out;
}

// Private keys go in one pass: erasing them one by one would shift the rest
// of the root once per key.
void drop_private_keys(Object& root) {
  const auto is_private = [](const Object::Entry& e) { return !e.first.empty() && e.first[0] == '_'; };
  if (std::none_of(root.begin(), root.end(), is_private)) return;
  Object kept;
  kept.reserve(root.size());
  for (auto& entry : root) {
    if (!is_private(entry)) kept.insert(std::move(entry.first), std::move(entry.second));
  }
  root = std::move(kept);
}

// The type hints and constraints declared anywhere in the document, by key
// name; constraints declared on one name several times are merged.
struct Declarations {
  TypeHintMap type_hints;
  ConstraintMap constraints;
};

Declarations collect_declarations(const MetaMap& metadata) {
  Declarations out;
  for (const auto& [path, level] : metadata) {
    for (const auto& [key, meta] : level) {
      if (meta.type_hint) out.type_hints.insert_or_assign(key, *meta.type_hint);
      if (meta.constraints) {
        auto [it, fresh] = out.constraints.try_emplace(key, *meta.constraints);
        if (!fresh) merge_constraints(it->second, *meta.constraints);
      }
    }
  }
  return out;
}

// What the parser recorded besides the tree, taken out of the result for the
// resolution and handed back at its end.
struct Directives {
  MetaMap metadata;
  std::vector<IncludeDirective> includes;
  std::vector<UseDirective> uses;
};

Directives take_directives(ParseResult& result) {
  Directives out{std::move(result.metadata), std::move(result.includes), std::move(result.uses)};
  result.metadata.clear();
  result.includes.clear();
  result.uses.clear();
  return out;
}

// The end of a top-level resolution: the lock files of "once" are written
// and the patterns that were not applied are reported.
void close_resolution(ResolutionState& state, ParseResult& result) {
  // An interrupted resolution is thrown away by its caller: the values it
  // made for "once" were never handed out, so none is written.
  const Interrupt* stop = current_interrupt();
  if (stop == nullptr || !stop->stopped()) state.locks().flush();
  result.skipped_patterns = state.patterns.take_skipped();
}

}  // namespace

void resolve_document(ParseResult& result, const Options& given_options) {
  if (result.mode == Mode::Static) return;
  // A top-level call opens the state that every document it includes shares,
  // and closes it at its end.
  Options opened;
  if (!given_options.resolution) {
    opened = given_options;
    opened.resolution = std::make_shared<ResolutionState>();
  }
  const Options& caller_options = given_options.resolution ? given_options : opened;
  // The base the caller named is where every file of this resolution and of
  // the documents it includes is opened beneath.
  if (caller_options.include_depth == 0) {
    caller_options.resolution->files().add_root(std::string(base_dir(caller_options)));
  }
  Directives directives = take_directives(result);
  const MetaMap& metadata = directives.metadata;

  PackageLoad packages = load_packages(directives.uses, caller_options);
  const Options& options = packages.options ? *packages.options : caller_options;
  Findings* const findings = options.findings;
  if (findings != nullptr) report_unknown_markers(metadata, options.wasm_runtime.get(), *findings);

  if (!result.root.is_object()) result.root = Value::empty_object();
  Object& root = result.root.as_object();
  const IncludedFiles included = load_included_files(directives.includes, root, metadata, options);
  std::unordered_set<std::string> package_keys;
  for (auto& [alias, value] : packages.values) {
    if (root.contains(alias)) continue;
    if (findings != nullptr) package_keys.insert(alias);
    root.insert(alias, std::move(value));
  }

  // Secret literals are masked before inheritance copies them into heirs.
  if (!metadata.empty()) mask_secret_literals(result.root, metadata, std::string(), 0);
  inherit(root, metadata, options);
  drop_private_keys(root);

  const Declarations declared = collect_declarations(metadata);
  PatternCache& patterns = options.resolution->patterns;
  const CalcNames root_names(root);
  const bool paths = !metadata.empty() || findings != nullptr;
  const Walk walk{result.root,  options,    metadata,           included.values,
                  patterns,     root_names, included.preloaded, findings,
                  package_keys, paths};
  resolve_value(result.root, walk, std::string(), 0);
  validate_field_constraints(result.root, declared.constraints, patterns);
  validate_field_types(result.root, declared.type_hints);
  if (findings != nullptr) report_shared_declarations(metadata, result.root, *findings);

  result.metadata = std::move(directives.metadata);
  result.includes = std::move(directives.includes);
  if (opened.resolution) close_resolution(*opened.resolution, result);
}

}  // namespace engine

void resolve(ParseResult& result, const Options& options) { engine::resolve_document(result, options); }

}  // namespace kivo
