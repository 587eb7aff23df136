// The findings of a resolution that look at the whole document: marker
// names that nothing provides, and declarations that apply by name to keys
// at other paths.
#include "findings.hpp"

#include <algorithm>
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

std::string list_paths(const std::vector<std::string_view>& paths) {
  std::string out;
  const std::size_t named = std::min(paths.size(), NAMED_PATHS);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += i + 1 == named && paths.size() == named ? " and " : ", ";
    out += in_quotes(paths[i]);
  }
  if (paths.size() > named) {
    out += " and ";
    out += std::to_string(paths.size() - named);
    out += " more";
  }
  return out;
}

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
  // Declared names, each with nothing found yet.
  Occurrences names;
  for (const auto& [path, level] : metadata) {
    for (const auto& [key, meta] : level) {
      if (meta.type_hint || meta.constraints) names.try_emplace(key);
    }
  }
  if (names.empty()) return;
  const Occurrences found = find_occurrences(root, names);
  const std::size_t first = out.size();
  for (const auto& [path, level] : metadata) {
    for (const auto& [key, meta] : level) {
      if (!meta.type_hint && !meta.constraints) continue;
      auto at = found.find(key);
      if (at == found.end()) continue;
      std::string own = key_path(path, key);
      std::vector<std::string_view> others;
      for (const std::string& p : at->second) {
        if (p != own) others.push_back(p);
      }
      if (others.empty()) continue;
      const std::string where = list_paths(others);
      constexpr std::string_view why = " (declarations apply to every key of that name)";
      if (meta.type_hint) {
        std::string message =
            "type hint " + in_quotes(*meta.type_hint) + " on " + in_quotes(own) + " also applies to ";
        message += where;
        message += why;
        add_finding(out, Severity::Warning, "shared-constraint", std::move(message), own, LinePart::TypeHint);
      }
      if (meta.constraints) {
        std::string message = "constraints on " + in_quotes(own) + " also apply to " + where;
        message += why;
        add_finding(out, Severity::Warning, "shared-constraint", std::move(message), own,
                    LinePart::Constraints);
      }
    }
  }
  sort_from(out, first);
}

}  // namespace kivo::engine
