/*
 * Strict entry points that return a failure instead of a value whenever a document has errors.
 * Each one first checks the input limits. It then parses with a report, and syntax_check turns the
 * report's first error into a SyntaxFailure. Resolution runs only on text that passes, and any of
 * its error findings become a ResolveFailure. The describe overloads render either failure as one
 * line of text.
 */
#include "kivo/api/strict.hpp"

#include <algorithm>
#include <utility>

#include "findings_placement.hpp"
#include "kivo/api/files.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/model/resolve_error.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/tool.hpp"

namespace kivo {

namespace {

// A SyntaxFailure when one of the parse's findings (in line order, as the
// parser reports them) is an error.
std::expected<void, StrictFailure> syntax_check(std::string_view text, ParseReport& report) {
  const Finding* first = first_error(report.findings);
  if (first == nullptr) return {};
  // The failure takes the report's whole findings list, with non-errors included, beside the first
  // error and the text of its line.
  SyntaxFailure failure{*first, std::string(api::line_text(text, first->line)), std::move(report.findings)};
  return std::unexpected(StrictFailure(std::move(failure)));
}

}  // namespace

std::string describe(const SyntaxFailure& failure) {
  return failure.first.message + ": line " + std::to_string(failure.first.line) + " column " +
         std::to_string(failure.first.column);
}

std::string describe(const ResolveFailure& failure) {
  const std::size_t n = failure.errors.size();
  // An unknown marker or a missing include is an error of the resolution but
  // no error value; the count names what the list holds.
  const bool only_values = std::ranges::all_of(
      failure.errors, [](const Finding& f) { return error_kind_of(f.message).has_value(); });
  // Two findings that are both error values give "2 error values: ", and a single finding of
  // another kind gives "1 error: ".
  std::string out = std::to_string(n) + (only_values ? " error value" : " error") + (n == 1 ? ": " : "s: ");
  bool first = true;
  for (const Finding& f : failure.errors) {
    if (!first) out += "; ";
    first = false;
    out += f.path.empty() ? std::string("(document)") : f.path;
    if (f.line != 0) out += " (line " + std::to_string(f.line) + ")";
    out += ": ";
    out += f.message;
  }
  return out;
}

std::expected<void, StrictFailure> parse_root_into_strict(std::string_view text, TreeSink& sink) {
  if (auto fits = check_input_limits(text); !fits) {
    return std::unexpected(StrictFailure(std::move(fits.error())));
  }
  ParseReport report;
  ParseSettings settings;
  settings.report = &report;
  // The sink is fed before the syntax check, so it has already received the parsed tree even when
  // a failure is returned.
  parse_into(text, settings, sink);
  return syntax_check(text, report);
}

std::expected<Value, StrictFailure> resolve_text_strict(std::string_view text, const Options& options,
                                                        ResultShape shape) {
  if (auto fits = check_input_limits(text); !fits) {
    return std::unexpected(StrictFailure(std::move(fits.error())));
  }
  ParseReport report;
  ParseSettings settings;
  settings.report = &report;
  ParseResult doc = parse_with(text, settings);
  // A syntax error ends the call before resolution, so broken text is never resolved.
  if (auto clean = syntax_check(text, report); !clean) return std::unexpected(std::move(clean.error()));
  // Only active documents are resolved; any other mode returns the parsed root as it stands.
  if (doc.mode == Mode::Active) {
    Findings found = api::resolve_with_findings(doc, options, report, text);
    // Findings that are not errors are dropped and do not cause a failure.
    std::erase_if(found, [](const Finding& f) { return f.severity != Severity::Error; });
    if (!found.empty()) {
      sort_by_position(found);
      return std::unexpected(StrictFailure(ResolveFailure{std::move(found)}));
    }
  }
  // The Tool shape rebuilds the output from the root and the document's schema.
  if (shape == ResultShape::Tool) return reshape_tool_output(doc.root, doc.schema);
  return std::move(doc.root);
}

std::expected<std::string, StrictFailure> resolve_text_to_json_strict(std::string_view text,
                                                                      const Options& options,
                                                                      ResultShape shape) {
  auto value = resolve_text_strict(text, options, shape);
  if (!value) return std::unexpected(std::move(value.error()));
  return to_canonical_json(*value);
}

// Options is taken by value, so the default base path can be filled in without touching the
// caller's copy.
std::expected<Value, StrictFailure> resolve_file_strict(std::string_view path, Options options) {
  auto text = read_document_file(path);
  if (!text) return std::unexpected(StrictFailure(std::move(text.error())));
  // Without a base path, includes resolve relative to a base derived from the file's own path.
  if (!options.base_path) options.base_path = default_base_path(path);
  return resolve_text_strict(*text, options, ResultShape::Root);
}

}  // namespace kivo
