// The findings of a resolution (Options::findings): the one way a step adds
// one, and the checks that look at the whole document rather than at one key
// while it resolves: marker names, and declarations that apply by name.
// Every finding is unplaced (line 0) and carries the key's dotted path and
// the part of its key line; the caller places it with the parse's key table.
// Nothing here runs when no findings are asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kivo/model/document.hpp"
#include "kivo/model/finding.hpp"
#include "kivo/model/value.hpp"

namespace kivo {
class WasmMarkerRuntime;
}

namespace kivo::engine {

void add_finding(Findings& findings, Severity severity, std::string_view code, std::string message,
                 std::string path, LinePart part, std::uint32_t part_index = 0);

// `text` between single quotes, as messages name things.
std::string in_quotes(std::string_view text);

// The dotted path of `key` in the object at `parent_path`.
std::string key_path(std::string_view parent_path, std::string_view key);

// An "unknown-marker" error for every piece of a marker list in `metadata`
// that is a marker name (not empty, not an argument of the marker before it,
// marker_table.hpp) but neither built in nor provided by `runtime` (null
// when no module is loaded), with the closest of those names as a
// suggestion. The pieces after a marker a module provides are its arguments.
void report_unknown_markers(const MetaMap& metadata, const WasmMarkerRuntime* runtime, Findings& out);

// A "shared-constraint" warning for every type hint and every set of
// constraints in `metadata` whose key name also occurs at other paths of the
// resolved tree `root`, where the declaration applies too. It names up to
// five of those paths.
void report_shared_declarations(const MetaMap& metadata, const Value& root, Findings& out);

}  // namespace kivo::engine
