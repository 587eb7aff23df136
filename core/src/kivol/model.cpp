// KIVOL data model helpers: names of kinds, error display, elision and the
// strict typed cast of inline values.
#include <charconv>
#include <cmath>

#include "internal.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivo {

using namespace kivol;

// On glibc, freeing a document of at least KIVOL_TRIM_RECORDS records also calls malloc_trim(0),
// so that the many small blocks just freed can go back to the system. A null pointer is ignored.
void delete_kivol_document(KivolDocument* doc) noexcept {
  if (doc == nullptr) return;
  // The record count has to be read here, because `doc` cannot be touched after the delete.
  const bool large = doc->records.size() >= KIVOL_TRIM_RECORDS;
  delete doc;
#if defined(__GLIBC__)
  if (large) malloc_trim(0);
#endif
}

std::string_view diagnostic_kind_name(DiagnosticKind kind) noexcept {
  switch (kind) {
    case DiagnosticKind::MissingFields:
      return "MissingFields";
    case DiagnosticKind::ExtraFields:
      return "ExtraFields";
    case DiagnosticKind::CastFailed:
      return "CastFailed";
    case DiagnosticKind::UnknownBlockKey:
      return "UnknownBlockKey";
    case DiagnosticKind::BlockFieldNotDeclared:
      return "BlockFieldNotDeclared";
    case DiagnosticKind::OrphanBlockLine:
      return "OrphanBlockLine";
    case DiagnosticKind::ConstraintViolation:
      return "ConstraintViolation";
    case DiagnosticKind::RecordTruncated:
      return "RecordTruncated";
    case DiagnosticKind::UnknownFieldType:
      return "UnknownFieldType";
  }
  // Reached only for a value that matches no enumerator, such as one cast from an integer.
  return "Unknown";
}

std::string_view kivol_error_kind_name(KivolErrorKind kind) noexcept {
  switch (kind) {
    case KivolErrorKind::MissingPrologue:
      return "MissingPrologue";
    case KivolErrorKind::UnsupportedVersion:
      return "UnsupportedVersion";
    case KivolErrorKind::UnknownDirective:
      return "UnknownDirective";
    case KivolErrorKind::NoFieldList:
      return "NoFieldList";
    case KivolErrorKind::MalformedFieldList:
      return "MalformedFieldList";
    case KivolErrorKind::DuplicateField:
      return "DuplicateField";
    case KivolErrorKind::MarkerChain:
      return "MarkerChain";
    case KivolErrorKind::NonDeterministicHint:
      return "NonDeterministicHint";
    case KivolErrorKind::BlockWithType:
      return "BlockWithType";
    case KivolErrorKind::ZeroArity:
      return "ZeroArity";
    case KivolErrorKind::Unwritable:
      return "Unwritable";
    case KivolErrorKind::LimitExceeded:
      return "LimitExceeded";
  }
  return "Unknown";
}

std::string KivolError::display() const {
  return cat("KIVOL ", kivol_error_kind_name(kind), " at line ", line, ": ", message);
}

namespace kivol {

// For example, 60 ASCII bytes become their first 48 bytes plus the three-byte ellipsis, 51 bytes
// in all. If byte 48 falls inside a multi-byte character, char_boundary makes the cut earlier.
std::string elide(std::string_view text) {
  if (text.size() <= kElideBytes) return std::string(text);
  std::string out(text.substr(0, char_boundary(text, kElideBytes)));
  out += "\xE2\x80\xA6";  // U+2026
  return out;
}

std::optional<ScalarView> cast_typed_checked_view(std::string_view text, std::string_view type) noexcept {
  // Switching on the length of the type name first means at most one string comparison per call.
  switch (type.size()) {
    case 3:
      if (type == "int") {
        std::string_view digits = text;
        // The sign is dropped only for the digit check. This refuses "", "+", "-", "1.0" and " 1".
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
          if (c < '0' || c > '9') return std::nullopt;
        }
        std::int64_t v = 0;
        // from_chars takes '-' but not '+'.
        const char* first = text[0] == '+' ? text.data() + 1 : text.data();
        auto r = std::from_chars(first, text.data() + text.size(), v);
        // A value outside int64, such as 9223372036854775808, makes from_chars fail, so the text
        // does not read as int.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
        return ScalarView::integer(v);
      }
      break;
    case 4:
      if (type == "bool") {
        // Only these two exact lowercase spellings are accepted; "True" and "1" are refused.
        if (text == "true") return ScalarView::boolean(true);
        if (text == "false") return ScalarView::boolean(false);
        return std::nullopt;
      }
      break;
    case 5:
      if (type == "float") {
        auto f = parse_decimal(text);
        // A parse that yields infinity or NaN is refused along with text that does not parse.
        if (!f || !std::isfinite(*f)) return std::nullopt;
        return ScalarView::floating(*f);
      }
      break;
    case 6:
      // Any text is accepted for string, unchanged.
      if (type == "string") return ScalarView::string(text);
      break;
    default:
      break;
  }
  // Reached for undeclared or unknown types, and for names of a matching length that are not a
  // type (e.g. "Int"). The value is cast untyped, exactly as an undeclared field is.
  return cast_inline_view(text);
}

}  // namespace kivol

}  // namespace kivo
