/*
 * Checks a document's text and returns its findings sorted by position. Text past the input limits
 * gives one "input-too-large" finding and is not parsed. Otherwise the parse reports its own
 * findings, and an active document is then resolved, its findings placed on the text's lines and
 * added. check_file reads the file and fills a missing base path before delegating.
 */
#include "kivo/api/check.hpp"

#include <utility>

#include "findings_placement.hpp"
#include "kivo/api/files.hpp"
#include "kivo/api/input_limits.hpp"
#include "kivo/text/parser.hpp"

namespace kivo {

Findings check_text(std::string_view text, const CheckSettings& settings) {
  if (auto fits = check_input_limits(text); !fits) {
    Finding f;
    f.code = "input-too-large";
    f.message = std::move(fits.error().message);
    return Findings{std::move(f)};
  }
  // An unset `active` means guess: resolution runs only when may_be_active sees a possible
  // activating line. False never resolves, and true parses the text as active and always resolves.
  const bool assume_active = settings.active.value_or(false);
  const bool may_resolve = settings.active.value_or(true) && (assume_active || may_be_active(text));
  ParseReport report;
  // The key table is recorded only when resolution may follow, since only resolution's findings
  // are placed with it.
  report.record_keys = may_resolve;
  ParseSettings parse_settings;
  parse_settings.assume_active = assume_active;
  parse_settings.report = &report;
  ParseResult doc = parse_with(text, parse_settings);
  Findings findings = std::move(report.findings);
  if (may_resolve && doc.mode == Mode::Active) {
    Findings resolution = api::resolve_with_findings(doc, settings.options, report, text);
    findings.insert(findings.end(), std::make_move_iterator(resolution.begin()),
                    std::make_move_iterator(resolution.end()));
  }
  sort_by_position(findings);
  return findings;
}

std::expected<Findings, FileError> check_file(std::string_view path, CheckSettings settings) {
  auto text = read_document_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!settings.options.base_path) settings.options.base_path = default_base_path(path);
  return check_text(*text, settings);
}

}  // namespace kivo
