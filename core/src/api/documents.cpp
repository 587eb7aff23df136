#include "kivo/api/documents.hpp"

#include <utility>

#include "kivo/engine/engine.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/text/parser.hpp"

namespace kivo {

Object parse_root(std::string_view text) {
  ParseResult result = parse_with(text, true, true);
  if (Object* root = result.root.if_object()) return std::move(*root);
  return Object{};
}

std::string compile(std::string_view text, bool resolved) {
  // Only an active document is resolved, and only a line "!active" or a
  // "#!mode:" line can make one: without either the document is static
  // whatever `resolved` says, and the writer's own tree saves building and
  // freeing the Value tree.
  const bool may_be_active =
      text.find("!active") != std::string_view::npos || text.find("#!mode:") != std::string_view::npos;
  if (!resolved || !may_be_active) return compile_unresolved_text(text, resolved);
  ParseResult doc = parse_with(text, /*directives=*/true, /*random_hints=*/true);
  if (doc.mode == Mode::Active) resolve(doc, Options{});
  return compile(doc, resolved);
}

}  // namespace kivo
