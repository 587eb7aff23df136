// Reshaping of tool documents: a parsed "!tool" document becomes one call,
// {"tool": name, "params": {...}}, or with "!schema" a set of tool schemas,
// {"tools": [{"name", "params"}, ...]}.
#pragma once

#include "kivo/model/value.hpp"

namespace kivo {

// Turns the root of a tool document into the call or schema shape; a root
// that is not an object comes back as it is. A call is the key first in
// byte order with its value as the params (an empty object unless that
// value is one); an empty root gives a null tool. Schemas list every key in
// byte order. Only `schema` picks the shape.
Value reshape_tool_output(const Value& root, bool schema);

}  // namespace kivo
