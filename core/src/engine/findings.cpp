// The findings of a resolution that look at the whole document: marker
// names that nothing provides, and declarations that apply by name to keys
// at other paths.
#include "findings.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <tuple>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kivo/engine/wasm_marker.hpp"
#include "marker_table.hpp"

namespace kivo::engine {
namespace {

// Findings added since `first`, in the order of their paths and parts: the
// metadata they come from is hashed, and the order of findings should not
// depend on it.
void sort_from(Findings& out, std::size_t first) {
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const Finding& a, const Finding& b) {
              if (a.path != b.path) return a.path < b.path;
              if (a.part != b.part) return a.part < b.part;
              return a.part_index < b.part_index;
            });
}

// The names a misspelt marker is compared with: the built-in ones and those
// of the loaded modules.
std::vector<std::string_view> marker_names(const WasmMarkerRuntime* runtime) {
  std::vector<std::string_view> names;
  for (const BuiltinMarker& m : BUILTIN_MARKERS) names.push_back(m.name);
  if (runtime != nullptr) {
    for (const auto& entry : runtime->modules()) {
      for (const std::string& name : entry.module.markers()) names.push_back(name);
    }
  }
  return names;
}

// How many other paths a message names before it says how many more.
constexpr std::size_t NAMED_PATHS = 5;

// A key of the resolved tree with a declared name, at every path it occurs,
// each path once, shallow paths first.
using Occurrences = std::unordered_map<std::string_view, std::vector<std::string>>;

Occurrences find_occurrences(const Value& root, const Occurrences& names) {
  Occurrences found;
  std::unordered_map<std::string_view, std::unordered_set<std::string>> seen;
  struct Pending {
    const Object* object;
    std::string path;
  };
  std::vector<Pending> queue;
  if (const Object* top = root.if_object()) queue.push_back({top, std::string()});
  for (std::size_t next = 0; next < queue.size(); ++next) {
    // The entry is copied out: pushing to the queue may move it.
    const Object* object = queue[next].object;
    const std::string path = std::move(queue[next].path);
    for (const auto& [key, value] : *object) {
      const bool declared = names.contains(key);
      const Array* items = value.if_array();
      if (!declared && !value.is_object() && items == nullptr) continue;
      std::string at = key_path(path, key);
      if (declared && seen[key].insert(at).second) found[key].push_back(at);
      if (const Object* inner = value.if_object()) {
        queue.push_back({inner, std::move(at)});
      } else if (items != nullptr) {
        // Items add nothing to the path.
        for (const Value& item : *items) {
          if (const Object* o = item.if_object()) queue.push_back({o, at});
        }
      }
    }
  }
  return found;
}

// What a key declares of one kind (its type hint, or its constraints) as a
// text that is equal for equal declarations; empty for none.
std::string hint_class(const Meta* meta) { return meta && meta->type_hint ? "h" + *meta->type_hint : ""; }

std::string constraints_class(const Meta* meta) {
  if (meta == nullptr || !meta->constraints) return {};
  const Constraints& c = *meta->constraints;
  std::string out = "c";
  const auto add_number = [&out](const std::optional<double>& n) {
    out += n ? std::to_string(std::bit_cast<std::uint64_t>(*n)) : "-";
    out.push_back('\x1f');
  };
  const auto add_text = [&out](const std::optional<std::string>& t) {
    out += t ? "=" + *t : "-";
    out.push_back('\x1f');
  };
  add_number(c.min);
  add_number(c.max);
  add_text(c.type_name);
  add_text(c.pattern);
  out.push_back(c.required ? 'r' : '-');
  out.push_back(c.readonly ? 'o' : '-');
  if (c.enum_values) {
    for (const std::string& v : *c.enum_values) {
      out.push_back('\x1f');
      out += v;
    }
  }
  return out;
}

// The keys of one name, grouped by what they declare of one kind. A
// declaration is shared with the keys that do not declare the same: with
// none, or with another one, each of which the merge by name overrides or
// tightens. Keys that declare the same have nothing to learn from it.
class SharedKeys {
 public:
  template <class ClassOf>
  SharedKeys(const std::vector<std::string>& paths, ClassOf class_of) : paths_(paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::string cls = class_of(paths[i]);
      const std::size_t n = ++count_[cls];
      // The first NAMED_PATHS keys that are not of a class are among the
      // first NAMED_PATHS of the first NAMED_PATHS + 1 classes to appear.
      if (n == 1 && heads_.size() <= NAMED_PATHS) heads_.push_back({cls, {}});
      for (Head& h : heads_) {
        if (h.cls == cls && h.first.size() < NAMED_PATHS) h.first.push_back(i);
      }
    }
  }

  // The keys that do not declare `cls`: how many, and the first few paths.
  std::size_t others(const std::string& cls) const {
    auto it = count_.find(cls);
    return paths_.size() - (it == count_.end() ? 0 : it->second);
  }
  std::vector<std::string_view> first_others(const std::string& cls) const {
    std::vector<std::size_t> picks;
    for (const Head& h : heads_) {
      if (h.cls != cls) picks.insert(picks.end(), h.first.begin(), h.first.end());
    }
    std::sort(picks.begin(), picks.end());
    if (picks.size() > NAMED_PATHS) picks.resize(NAMED_PATHS);
    std::vector<std::string_view> out;
    for (std::size_t i : picks) out.push_back(paths_[i]);
    return out;
  }

 private:
  struct Head {
    std::string cls;
    std::vector<std::size_t> first;
  };
  const std::vector<std::string>& paths_;
  std::unordered_map<std::string, std::size_t> count_;
  std::vector<Head> heads_;
};

// The top-level keys that inherit, with their parents, as the resolution
// takes them.
using Heirs = std::unordered_map<std::string_view, std::vector<std::string_view>>;

Heirs find_heirs(const MetaMap& metadata) {
  Heirs heirs;
  auto top = metadata.find("");
  if (top == metadata.end()) return heirs;
  for (const auto& [key, meta] : top->second) {
    auto at = std::find(meta.markers.begin(), meta.markers.end(), "inherit");
    if (at == meta.markers.end()) continue;
    std::vector<std::string_view> parents(at + 1, meta.markers.end());
    if (parents.empty()) parents.assign(meta.args.begin(), meta.args.end());
    if (!parents.empty()) heirs.emplace(key, std::move(parents));
  }
  return heirs;
}

// Heirs of heirs are followed this far.
constexpr int MAX_INHERITANCE = 8;

// The declaration of the key at `path`: its own, or for a key an heir copied
// from a parent, the parent's, which the copy carries.
const Meta* declaration_at(const std::unordered_map<std::string, const Meta*>& declared_at,
                           const Heirs& heirs, const std::string& path, int depth) {
  if (auto it = declared_at.find(path); it != declared_at.end()) return it->second;
  const std::size_t dot = path.find('.');
  if (dot == std::string::npos || depth >= MAX_INHERITANCE) return nullptr;
  auto heir = heirs.find(std::string_view(path).substr(0, dot));
  if (heir == heirs.end()) return nullptr;
  for (std::string_view parent : heir->second) {
    std::string in_parent(parent);
    in_parent.append(path, dot);
    if (const Meta* m = declaration_at(declared_at, heirs, in_parent, depth + 1)) return m;
  }
  return nullptr;
}

std::string list_paths(const std::vector<std::string_view>& named, std::size_t total) {
  std::string out;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) out += i + 1 == named.size() && total == named.size() ? " and " : ", ";
    out += in_quotes(named[i]);
  }
  if (total > named.size()) {
    out += " and ";
    out += std::to_string(total - named.size());
    out += " more";
  }
  return out;
}

}  // namespace

void add_finding(Findings& findings, Severity severity, std::string_view code, std::string message,
                 std::string path, LinePart part, std::uint32_t part_index) {
  Finding f;
  f.severity = severity;
  f.code = std::string(code);
  f.message = std::move(message);
  f.path = std::move(path);
  f.part = part;
  f.part_index = part_index;
  findings.push_back(std::move(f));
}

std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

std::string key_path(std::string_view parent_path, std::string_view key) {
  std::string out;
  out.reserve(parent_path.size() + 1 + key.size());
  if (!parent_path.empty()) out.append(parent_path).push_back('.');
  out.append(key);
  return out;
}

void report_unknown_markers(const MetaMap& metadata, const WasmMarkerRuntime* runtime, Findings& out) {
  const std::size_t first = out.size();
  std::vector<std::string_view> known;  // listed at the first unknown name
  for (const auto& [path, level] : metadata) {
    for (const auto& [key, meta] : level) {
      const std::vector<std::string>& markers = meta.markers;
      // Pieces before this index are arguments of a marker before them.
      std::size_t arguments_end = 0;
      for (std::size_t i = 0; i < markers.size(); ++i) {
        const std::string& name = markers[i];
        if (const BuiltinMarker* builtin = find_builtin_marker(name)) {
          const std::size_t reach =
              builtin->arguments == ALL_FOLLOWING ? markers.size() : i + 1 + builtin->arguments;
          arguments_end = std::max(arguments_end, reach);
          continue;
        }
        if (runtime != nullptr && runtime->provides(name)) {
          // A module receives every piece after its marker.
          arguments_end = markers.size();
          continue;
        }
        if (i < arguments_end || name.empty()) continue;
        if (known.empty()) known = marker_names(runtime);
        std::string message = "unknown marker " + in_quotes(name);
        if (auto close = closest_spelling(name, known))
          message += " (did you mean " + in_quotes(*close) + "?)";
        add_finding(out, Severity::Error, "unknown-marker", std::move(message), key_path(path, key),
                    LinePart::Marker, static_cast<std::uint32_t>(i));
      }
    }
  }
  sort_from(out, first);
}

void report_shared_declarations(const MetaMap& metadata, const Value& root, Findings& out) {
  // The declarations by the path of their key, and their names, each with
  // nothing found yet.
  std::unordered_map<std::string, const Meta*> declared_at;
  Occurrences names;
  for (const auto& [path, level] : metadata) {
    for (const auto& [key, meta] : level) {
      if (!meta.type_hint && !meta.constraints) continue;
      declared_at.emplace(key_path(path, key), &meta);
      names.try_emplace(key);
    }
  }
  if (names.empty()) return;
  const Occurrences found = find_occurrences(root, names);
  const Heirs heirs = find_heirs(metadata);
  const auto meta_at = [&declared_at, &heirs](const std::string& path) {
    return declaration_at(declared_at, heirs, path, 0);
  };
  struct Shared {
    SharedKeys hints;
    SharedKeys constraints;
  };
  std::unordered_map<std::string_view, Shared> by_name;
  for (const auto& [name, paths] : found) {
    by_name.emplace(
        std::piecewise_construct, std::forward_as_tuple(name),
        std::forward_as_tuple(
            SharedKeys(paths, [&](const std::string& p) { return hint_class(meta_at(p)); }),
            SharedKeys(paths, [&](const std::string& p) { return constraints_class(meta_at(p)); })));
  }
  constexpr std::string_view why = " (declarations apply to every key of that name)";
  const std::size_t first = out.size();
  for (const auto& [path, level] : metadata) {
    for (const auto& [key, meta] : level) {
      if (!meta.type_hint && !meta.constraints) continue;
      auto at = by_name.find(key);
      if (at == by_name.end()) continue;
      const std::string own = key_path(path, key);
      if (meta.type_hint) {
        const std::string cls = hint_class(&meta);
        if (const std::size_t n = at->second.hints.others(cls); n > 0) {
          std::string message = "type hint " + in_quotes(*meta.type_hint) + " on " + in_quotes(own);
          message += " also applies to " + list_paths(at->second.hints.first_others(cls), n);
          message += why;
          add_finding(out, Severity::Warning, "shared-constraint", std::move(message), own,
                      LinePart::TypeHint);
        }
      }
      if (meta.constraints) {
        const std::string cls = constraints_class(&meta);
        if (const std::size_t n = at->second.constraints.others(cls); n > 0) {
          std::string message = "constraints on " + in_quotes(own) + " also apply to ";
          message += list_paths(at->second.constraints.first_others(cls), n);
          message += why;
          add_finding(out, Severity::Warning, "shared-constraint", std::move(message), own,
                      LinePart::Constraints);
        }
      }
    }
  }
  sort_from(out, first);
}

}  // namespace kivo::engine
