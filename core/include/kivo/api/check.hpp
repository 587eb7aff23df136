// Checking a document: every finding of the parser and, for an active
// document, of its resolution, placed at its line and columns.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "kivo/api/documents.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/model/finding.hpp"

namespace kivo {

struct CheckSettings {
  // Nothing: resolve when the document is active. true: resolve it as if it
  // began with "!active". false: parse only.
  std::optional<bool> active;
  // The settings of the resolution (env, base_path, ...).
  Options options;
};

// The findings about `text`, in line order.
Findings check_text(std::string_view text, const CheckSettings& settings);

}  // namespace kivo
