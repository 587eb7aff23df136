// Canonical JSON of a document value: compact, keys in byte order, floats
// in one fixed layout, so equal values always give byte-identical text.
#pragma once

#include <string>

#include "kivo/model/value.hpp"
#include "kivo/support/text_out.hpp"

namespace kivo {

// Compact JSON with byte-wise sorted keys; values deeper than 128 become null.
void write_json_depth(std::string& out, const Value& v, int depth);

// Convenience: canonical JSON of a whole value.
std::string to_canonical_json(const Value& v);

}  // namespace kivo
