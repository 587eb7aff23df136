// The document-level entry points the language bindings call: each takes a
// text or a value with its settings and returns the finished result, so a
// binding converts arguments, makes one of these calls and converts back.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kivo/engine/engine.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/model/document.hpp"
#include "kivo/model/value.hpp"
#include "kivo/text/serialize.hpp"
#include "kivo/text/tree_sink.hpp"

namespace kivo {

// Every entry point here parses with directive lines recognised and random
// type hints on.

// The root mapping of `text`, without resolution (an active document's
// markers stay unresolved).
Object parse_root(std::string_view text);

// The same parse, building the root through `sink` (a binding's own objects)
// instead of a Value tree.
void parse_root_into(std::string_view text, TreeSink& sink);

// The canonical JSON of parse_root's mapping, made without the Value tree.
std::string parse_root_to_json(std::string_view text);

// The image of `text`. With `resolved`, an active document is resolved with
// default settings first and the image carries no metadata.
std::string compile(std::string_view text, bool resolved);

// What a resolving call returns of the document: its root, or the call or
// schema shape of a tool document.
enum class ResultShape { Root, Tool };

// `text` parsed and, when it is active, resolved with `options`, in the
// shape asked for. Never fails: problems end as error strings in the keys
// concerned. An installed Interrupt may stop the resolution, leaving a
// partial value for the caller to discard.
Value resolve_text(std::string_view text, const Options& options, ResultShape shape);

// The canonical JSON of resolve_text's value.
std::string resolve_text_to_json(std::string_view text, const Options& options, ResultShape shape);

// Why a JSON text has no KIVO text: it is no JSON, or its value cannot be
// written (see serialize).
using JsonToKivoError = std::variant<JsonError, WriteError>;

// The message of either error, as the bindings show it.
std::string error_message(const JsonToKivoError& error);

// The KIVO text of the value a JSON text holds.
std::expected<std::string, JsonToKivoError> kivo_text_from_json(std::string_view json);

}  // namespace kivo
