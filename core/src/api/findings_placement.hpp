// What check_text and the strict reads share: the error values of a resolved
// document as findings, the placing of the resolution's findings on the
// lines of the text with the parse's key table, and the order findings are
// reported in.
#pragma once

#include <cstdint>
#include <string_view>

#include "kivo/engine/engine.hpp"
#include "kivo/model/finding.hpp"
#include "kivo/model/value.hpp"
#include "kivo/text/parser.hpp"

namespace kivo::api {

// Appends one finding for each error value in `root` (a String whose text
// error_kind_of recognises): the kind's code, error severity, the text as
// the message and the dotted path of its key, unplaced. Items of a list add
// nothing to the path, as in the key table, so an error inside a list item
// names the list's key. Walks at most as deep as values nest, which the
// parser and the resolution bound.
void collect_error_values(const Value& root, Findings& out);

// Gives every finding still at line 0 its line and columns: the line of its
// path in `report.keys` and the span of its part (a marker by its place in
// the key's marker list, an include by its place in report.include_lines;
// the whole line for LinePart::Line). A finding whose path is not in the
// table stays at line 0, and its message gains " (key 'the.path')" when it
// does not name the path in quotes yet. `text` is the text that was parsed.
void place_findings(Findings& findings, const ParseReport& report, std::string_view text);

// Resolves the active document `doc`, parsed from `text` with `report`,
// with the resolution's findings on; returns them together with the error
// values of the resolved tree, placed, in no particular order.
Findings resolve_with_findings(ParseResult& doc, const Options& options, const ParseReport& report,
                               std::string_view text);

// Line `line` (1-based) of `text` after its byte order mark, without the
// line ending ("\n" or "\r\n"); empty when the text has no such line.
std::string_view line_text(std::string_view text, std::uint32_t line);

}  // namespace kivo::api
