// Loading of the packages an active document names with `!use` lines.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo/engine/engine.hpp"
#include "kivo/model/document.hpp"
#include "kivo/model/value.hpp"

namespace kivo::engine {

struct PackageLoad {
  // Alias -> root of the package's main document (or a module's refusal
  // text), in the order the aliases first appeared.
  std::vector<std::pair<std::string, Value>> values;
  // Set when marker packages registered markers: the caller's options with a
  // handle to the runtime that holds them, for the rest of the resolution.
  std::optional<Options> options;
};

// Never fails: a package that cannot be loaded contributes nothing.
PackageLoad load_packages(const std::vector<UseDirective>& uses, const Options& options);

}  // namespace kivo::engine
