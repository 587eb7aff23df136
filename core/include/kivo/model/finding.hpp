// A finding about a document (the bindings show it as a diagnostic): where
// it is (line and columns), how serious,
// a stable code that tools can match on, a message for people, and the
// dotted path of the key it concerns.
//
// The parser places its findings as it reads. The resolution knows keys,
// not lines: its findings carry the key's path and the part of the key line
// they point at, and the caller that asked for them places them with the
// parse's table of key lines (kivo/text/parser.hpp, ParseReport).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

enum class Severity : std::uint8_t { Error, Warning };

// "error" or "warning".
std::string_view severity_name(Severity severity) noexcept;

// The part of a key line a finding of the resolution points at.
enum class LinePart : std::uint8_t {
  Line,         // the whole line
  Key,          // the key
  TypeHint,     // the text between the parentheses
  Constraints,  // the text between the brackets
  Marker,       // one marker: `part_index` is its place in the key's marker list
  Value,        // the value text
  Include,      // an include directive: `part_index` is its place in the document's includes
};

struct Finding {
  // 1-based. 0 while a finding of the resolution is not placed yet, and for
  // findings that concern no line of the text.
  std::uint32_t line = 0;
  // 1-based, counted in characters (code points) of the line.
  std::uint32_t column = 0;
  // The column just after the last character the finding points at, so
  // end_column - column characters are meant; equal to column for a point.
  std::uint32_t end_column = 0;
  Severity severity = Severity::Error;
  // Short, stable, kebab-case: "skipped-line", "unknown-marker", ...
  std::string code;
  std::string message;
  // The dotted key path; empty when the finding concerns no key.
  std::string path;
  LinePart part = LinePart::Line;
  std::uint32_t part_index = 0;

  friend bool operator==(const Finding&, const Finding&) = default;
};

using Findings = std::vector<Finding>;

// Sorts by line, then column, keeping the order of findings at the same
// place: the order findings are reported in.
void sort_by_position(Findings& findings);

// The first finding of error severity, or null.
const Finding* first_error(const Findings& findings) noexcept;

// The candidate a misspelt `word` most likely meant: the one at the smallest
// edit distance, if that distance is at most 2 and below half the word's
// length (so "evn" finds "env", and "x" finds nothing). Ties go to the
// earlier candidate.
std::optional<std::string_view> closest_spelling(std::string_view word,
                                                 std::span<const std::string_view> candidates);

}  // namespace kivo
