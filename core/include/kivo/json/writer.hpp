// Canonical JSON of a document value: compact, keys in byte order, floats
// in one fixed layout, so equal values always give byte-identical text. And
// module JSON, the text marker modules receive.
#pragma once

#include <string>
#include <string_view>

#include "kivo/model/value.hpp"
#include "kivo/support/text_out.hpp"

namespace kivo {

// Compact JSON with byte-wise sorted keys; values deeper than 128 become null.
void write_json_depth(std::string& out, const Value& v, int depth);

// Convenience: canonical JSON of a whole value.
std::string to_canonical_json(const Value& v);

// Module JSON: compact, object members in the object's own order, floats and
// secrets as in canonical JSON, strings with the short escapes \b \f \n \r \t
// and \u00XX for the other controls. Values nested deeper than
// MAX_WRITE_DEPTH (128) levels are written as null. Marker modules were
// written against this text, so its bytes never change.
void append_module_json(std::string& out, const Value& v);
std::string module_json(const Value& v);
// A string as a module JSON string literal.
void append_module_json_string(std::string& out, std::string_view s);

}  // namespace kivo
