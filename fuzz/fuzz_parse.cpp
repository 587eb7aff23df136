// Parser, writers and formatter on arbitrary bytes. Checks, beyond "no crash":
//  - the direct text-to-JSON path writes the same bytes as the Value tree
//    writer;
//  - formatting never changes what the document means: the tree (tags and
//    exact float bits, not just its JSON), the flags, mode, directives and
//    per-key metadata all read back the same;
//  - formatting is stable: formatting the output again changes nothing;
//  - the structural diff of a tree against its reformatted reading has no
//    added or removed keys.
//  - the serialiser's text of a tree reads back as that tree, or the
//    serialiser refuses it with a message.
// The tool reshaping runs on every tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "kivo/diff/diff.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/cast.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"
#include "kivo/text/tool.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Random hints off: they draw fresh numbers on every parse.
  const kivo::ParseResult first = kivo::parse_with(text, true, false);
  check(kivo::parse_to_canonical_json(text, false) == kivo::to_canonical_json(first.root));

  // Writers on the tree.
  (void)fuzz::check_text_round_trip(first.root);
  for (const bool schema : {false, true}) {
    const kivo::Value tool = kivo::reshape_tool_output(first.root, schema);
    (void)kivo::to_canonical_json(tool);
  }
  if (const kivo::Object* root = first.root.if_object()) {
    for (const auto& [key, value] : *root) {
      (void)kivo::format_primitive(value);
      (void)kivo::value_to_string(value);
    }
  }

  // The formatter keeps the meaning and is idempotent.
  const std::string formatted = kivo::format_document(text);
  const kivo::ParseResult again = kivo::parse_with(formatted, true, false);
  if (!first.truncated) check(fuzz::dump(first) == fuzz::dump(again));
  check(kivo::format_document(formatted) == formatted);

  if (!first.truncated && first.root.is_object() && again.root.is_object()) {
    const kivo::DiffResult d = kivo::diff(first.root.as_object(), again.root.as_object());
    check(d.added.empty() && d.removed.empty());
    check(d.changed.size() + d.unchanged.size() == first.root.as_object().size());
  }
  return 0;
}
