// Reshaping of tool documents.
#pragma once

#include "kivo/model/value.hpp"

namespace kivo {

// Turns the root of a tool document into the call or schema shape.
Value reshape_tool_output(const Value& root, bool schema);

}  // namespace kivo
