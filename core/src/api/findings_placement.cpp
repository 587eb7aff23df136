#include "findings_placement.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kivo/model/resolve_error.hpp"

namespace kivo::api {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void collect_at(const Value& v, const std::string& path, Findings& out) {
  if (const Object* obj = v.if_object()) {
    for (const auto& [key, member] : *obj) {
      collect_at(member, path.empty() ? key : path + "." + key, out);
    }
  } else if (const Array* items = v.if_array()) {
    for (const Value& item : *items) collect_at(item, path, out);
  } else if (v.is_string()) {
    if (auto kind = error_kind_of(v.as_string())) {
      Finding f;
      f.severity = Severity::Error;
      f.code = std::string(error_code(*kind));
      f.message = v.as_string();
      f.path = path;
      f.part = LinePart::Value;
      out.push_back(std::move(f));
    }
  }
}

// Characters (code points) of a UTF-8 text: the bytes that do not continue
// a character.
std::uint32_t char_count(std::string_view s) {
  std::uint32_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The columns of a whole line: from its first to just past its last
// character that is not a space or tab.
Span line_span(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return Span{1, 1};
  const std::size_t last = line.find_last_not_of(" \t");
  const std::uint32_t column = char_count(line.substr(0, first)) + 1;
  return Span{column, column + char_count(line.substr(first, last + 1 - first))};
}

// The span of a key line a finding points at; the key when that part is
// missing from the line (a marker past the recorded ones, a key without
// hint), so a finding is never placed at column 0 of a line it has.
Span part_span(const KeyLineSpans& spans, const Finding& f) {
  Span s;
  switch (f.part) {
    case LinePart::Key:
      s = spans.key;
      break;
    case LinePart::TypeHint:
      s = spans.type_hint;
      break;
    case LinePart::Constraints:
      s = spans.constraints;
      break;
    case LinePart::Marker:
      if (f.part_index < spans.markers.size()) s = spans.markers[f.part_index];
      break;
    case LinePart::Value:
      s = spans.value;
      break;
    case LinePart::Line:
    case LinePart::Include:
      s = Span{spans.key.column, std::max({spans.key.end_column, spans.type_hint.end_column,
                                           spans.constraints.end_column, spans.value.end_column,
                                           spans.markers.empty() ? 0u : spans.markers.back().end_column})};
      break;
  }
  if (s.column == 0) s = spans.key;
  return s;
}

// Starts of the lines of a text, made on the first request only: most checks
// place nothing by whole lines.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}

  std::string_view line(std::uint32_t number) {
    if (starts_.empty()) index();
    if (number == 0 || number > starts_.size()) return {};
    const std::size_t begin = starts_[number - 1];
    const std::size_t end = number < starts_.size() ? starts_[number] - 1 : text_.size();
    std::string_view l = text_.substr(begin, end - begin);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

 private:
  void index() {
    if (text_.starts_with(kByteOrderMark)) text_.remove_prefix(kByteOrderMark.size());
    starts_.push_back(0);
    for (std::size_t i = text_.find('\n'); i != std::string_view::npos; i = text_.find('\n', i + 1)) {
      starts_.push_back(i + 1);
    }
  }

  std::string_view text_;
  std::vector<std::size_t> starts_;
};

}  // namespace

void collect_error_values(const Value& root, Findings& out) { collect_at(root, std::string(), out); }

void place_findings(Findings& findings, const ParseReport& report, std::string_view text) {
  LineIndex lines(text);
  for (Finding& f : findings) {
    if (f.line != 0) continue;
    if (f.part == LinePart::Include) {
      if (f.part_index < report.include_lines.size()) {
        f.line = report.include_lines[f.part_index];
        const Span s = line_span(lines.line(f.line));
        f.column = s.column;
        f.end_column = s.end_column;
      }
      continue;
    }
    if (f.path.empty()) continue;
    const auto found = report.keys.find(f.path);
    if (found == report.keys.end()) {
      const std::string quoted = "'" + f.path + "'";
      if (f.message.find(quoted) == std::string::npos) f.message += " (key " + quoted + ")";
      continue;
    }
    const KeyLineSpans& spans = found->second;
    f.line = spans.line;
    Span s = f.part == LinePart::Line ? line_span(lines.line(spans.line)) : part_span(spans, f);
    if (s.column == 0) s = line_span(lines.line(spans.line));
    f.column = s.column;
    f.end_column = s.end_column;
  }
}

Findings resolve_with_findings(ParseResult& doc, const Options& options, const ParseReport& report,
                               std::string_view text) {
  Findings found;
  Options resolving = options;
  resolving.findings = &found;
  resolve(doc, resolving);
  collect_error_values(doc.root, found);
  place_findings(found, report, text);
  return found;
}

std::string_view line_text(std::string_view text, std::uint32_t line) { return LineIndex(text).line(line); }

}  // namespace kivo::api
