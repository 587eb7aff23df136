#include "kivo/api/documents.hpp"

#include <utility>

#include "kivo/engine/engine.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/tool.hpp"

namespace kivo {

namespace {

// Every entry point reads a document with its directives and random hints.
ParseResult parse_document(std::string_view text) {
  return parse_with(text, /*directives=*/true, /*random_hints=*/true);
}

}  // namespace

Object parse_root(std::string_view text) {
  ParseResult result = parse_document(text);
  if (Object* root = result.root.if_object()) return std::move(*root);
  return Object{};
}

void parse_root_into(std::string_view text, TreeSink& sink) {
  ParseSettings settings;        // directives and random hints on, as everywhere
  settings.record_meta = false;  // the caller keeps the tree only
  parse_into(text, settings, sink);
}

std::string parse_root_to_json(std::string_view text) {
  return parse_to_canonical_json(text, /*random_hints=*/true);
}

std::string compile(std::string_view text, bool resolved) {
  // Only an active document is resolved, and only a line "!active" or a
  // "#!mode:" line can make one: without either the document is static
  // whatever `resolved` says, and the writer's own tree saves building and
  // freeing the Value tree.
  if (!resolved || !may_be_active(text)) return compile_unresolved_text(text, resolved);
  ParseResult doc = parse_document(text);
  if (doc.mode == Mode::Active) resolve(doc, Options{});
  return compile(doc, resolved);
}

Value resolve_text(std::string_view text, const Options& options, ResultShape shape) {
  ParseResult doc = parse_document(text);
  if (doc.mode == Mode::Active) resolve(doc, options);
  if (shape == ResultShape::Tool) return reshape_tool_output(doc.root, doc.schema);
  return std::move(doc.root);
}

std::string resolve_text_to_json(std::string_view text, const Options& options, ResultShape shape) {
  return to_canonical_json(resolve_text(text, options, shape));
}

std::string error_message(const JsonToKivoError& error) {
  if (const auto* json = std::get_if<JsonError>(&error)) return json->message();
  return std::get<WriteError>(error).message;
}

std::expected<std::string, JsonToKivoError> kivo_text_from_json(std::string_view json) {
  auto value = read_json(json);
  if (!value) return std::unexpected(JsonToKivoError(std::move(value.error())));
  auto text = serialize(*value, 0);
  if (!text) return std::unexpected(JsonToKivoError(std::move(text.error())));
  return std::move(*text);
}

}  // namespace kivo
