// Pieces shared by the KIVOL readers, writer and projections: message text
// building, line cutting, inline splitting and the allocation-free casts.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kivo/text/cast.hpp"
#include "kivo/text/constraint_syntax.hpp"
#include "kivo/support/number_text.hpp"
#include "kivo/support/interrupt.hpp"
#include "kivo/kivol/model.hpp"
#include "reader_core.hpp"
#include "kivo/support/space.hpp"

namespace kivo::kivol {

// Records between two polls of an installed Interrupt in the whole-document
// readers; a record costs well under a microsecond to a few, so a poll comes
// at least every few milliseconds and costs under 1% of the work.
inline constexpr std::size_t kPollRecords = 256;

// ---------------------------------------------------------------------------
// Message text.

inline void add(std::string& out, std::string_view s) { out.append(s); }
inline void add(std::string& out, const char* s) { out.append(s); }
inline void add(std::string& out, const std::string& s) { out.append(s); }
inline void add(std::string& out, char c) { out.push_back(c); }
template <class T>
  requires std::is_integral_v<T>
inline void add(std::string& out, T n) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

// Concatenates texts and integers.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (add(out, parts), ...);
  return out;
}

inline KivolError error(KivolErrorKind kind, std::size_t line, std::string message) {
  return KivolError{kind, line, std::move(message)};
}

// ---------------------------------------------------------------------------
// Lines.

// One physical line: [start, end) is its content without the line feed and
// without one carriage return before it (or at the very end of the text);
// `next` is where the following line starts.
struct LineCut {
  std::size_t start, end, next;
};

inline LineCut cut_line(std::string_view text, std::size_t pos) noexcept {
  const char* base = text.data();
  const std::size_t n = text.size();
  const void* nl = std::memchr(base + pos, '\n', n - pos);
  std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : n;
  const std::size_t next = nl ? end + 1 : n;
  if (end > pos && base[end - 1] == '\r') --end;
  return {pos, end, next};
}

// A line is indented when it starts with a white-space character.
inline bool is_indented(std::string_view raw) noexcept {
  if (raw.empty()) return false;
  const auto c = static_cast<unsigned char>(raw[0]);
  if (c == ' ' || c == '\t') return true;
  if (c > ' ' && c < 0x80) return false;
  return space_len_front(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) > 0;
}

inline bool is_comment(std::string_view trimmed) noexcept {
  return trimmed[0] == '#' || (trimmed.size() >= 2 && trimmed[0] == '/' && trimmed[1] == '/');
}

inline bool space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }

inline std::string_view trim_spaces_tabs(std::string_view s) noexcept {
  std::size_t a = 0, b = s.size();
  while (a < b && space_or_tab(s[a])) ++a;
  while (b > a && space_or_tab(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Whether the text starts or ends with white space.
inline bool has_space_at_ends(std::string_view t) noexcept {
  if (t.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  return space_len_front(p, t.size()) > 0 || space_len_back(p, t.size()) > 0;
}

// Whether `what` occurs in `t`.
inline bool contains(std::string_view t, std::string_view what) noexcept {
  return t.find(what) != std::string_view::npos;
}

inline bool contains(std::string_view t, char c) noexcept {
  return !t.empty() && std::memchr(t.data(), c, t.size()) != nullptr;
}

// Cuts `s` to at most `limit` bytes without splitting a character.
inline std::string_view cut_at_boundary(std::string_view s, std::size_t limit) noexcept {
  if (s.size() <= limit) return s;
  return s.substr(0, char_boundary(s, limit));
}

// ---------------------------------------------------------------------------
// Inline parts.

// Splits a trimmed record line into its inline parts, calling
// emit(text, quoted) for each, and returns how many there were. A line that
// is only ";" has none. A part that opens with a quote is quoted when its
// closing quote is followed (spaces and tabs aside) by ';' or the end;
// otherwise it runs to the next ';' like any plain part.
template <class Emit>
std::size_t split_inline(std::string_view line, Emit&& emit) {
  const std::string_view bare = trim_spaces_tabs(line);
  if (bare.size() == 1 && bare[0] == ';') return 0;
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t i = 0, count = 0;
  for (;;) {
    while (i < n && space_or_tab(p[i])) ++i;
    if (i < n && (p[i] == '"' || p[i] == '\'')) {
      const void* q = std::memchr(p + i + 1, p[i], n - i - 1);
      if (q) {
        const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(q) - p);
        std::size_t j = close + 1;
        while (j < n && space_or_tab(p[j])) ++j;
        if (j == n || p[j] == ';') {
          ++count;
          emit(std::string_view(p + i + 1, close - i - 1), true);
          if (j == n) return count;
          i = j + 1;
          continue;
        }
      }
    }
    const void* semi = std::memchr(p + i, ';', n - i);
    const std::size_t end = semi ? static_cast<std::size_t>(static_cast<const char*>(semi) - p) : n;
    std::size_t b = end;
    while (b > i && space_or_tab(p[b - 1])) --b;
    ++count;
    emit(std::string_view(p + i, b - i), false);
    if (!semi) return count;
    i = end + 1;
  }
}

// ---------------------------------------------------------------------------
// Casts that refer to the input text instead of copying it.

inline bool quoted_both_ends(std::string_view t) noexcept {
  return t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0];
}

inline ScalarView cast_inline_view(std::string_view text) noexcept {
  if (quoted_both_ends(text)) return ScalarView::string(text);
  return cast_scalar(text);
}

// Strict typed cast; nothing when the text does not read as the type. A type
// outside kFieldTypes casts as if none were declared.
std::optional<ScalarView> cast_typed_checked_view(std::string_view text, std::string_view type) noexcept;

// The types cast_typed_checked_view has a cast for, in the order a "did you
// mean" prefers them.
inline constexpr std::string_view kFieldTypes[] = {"int", "float", "bool", "string"};

inline bool is_field_type(std::string_view type) noexcept {
  for (std::string_view t : kFieldTypes) {
    if (t == type) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// What an in-memory parse unfolds into.

// Counts the cells and decoded bytes of the records of one whole-document
// parse or projection against the limits for its text (model.hpp); checked
// before each record is built, so a refused record costs nothing.
class UnfoldBudget {
 public:
  explicit UnfoldBudget(std::size_t text_bytes)
      : text_bytes_(text_bytes),
        cells_left_(kivol_cell_limit(text_bytes)),
        bytes_left_(kivol_decoded_limit(text_bytes)) {}

  // The decoded bytes one record read under `list` counts: every name of the
  // list, its record line and its block.
  std::size_t record_bytes(const FieldList& list, std::size_t list_index, const RecordInput& input) {
    if (list_index >= name_bytes_.size()) name_bytes_.resize(list_index + 1, kUnknown);
    std::size_t& names = name_bytes_[list_index];
    if (names == kUnknown) {
      names = 0;
      for (const FieldDecl& f : list.fields) names += f.name.size();
    }
    return names + input.line.size() + input.block.size();
  }

  // Takes the cells and bytes of several records at once when all of them
  // fit; false, taking nothing, when they do not (then charge them one by one
  // to find the record that does not fit).
  bool take(std::size_t cells, std::size_t bytes) noexcept {
    if (cells > cells_left_ || bytes > bytes_left_) return false;
    cells_left_ -= cells;
    bytes_left_ -= bytes;
    return true;
  }

  // Charges one record read under `list`; the LimitExceeded error at its
  // line when it does not fit.
  std::optional<KivolError> charge(const FieldList& list, std::size_t list_index, const RecordInput& input) {
    const std::size_t bytes = record_bytes(list, list_index, input);
    const std::size_t cells = list.fields.size();
    if (cells > cells_left_) {
      return KivolError{KivolErrorKind::LimitExceeded, input.line_no,
                        cat("more than ", kivol_cell_limit(text_bytes_),
                            " cells (records \xC3\x97 fields) in an in-memory parse of ", text_bytes_,
                            " bytes; stream the records instead")};
    }
    if (bytes > bytes_left_) {
      return KivolError{
          KivolErrorKind::LimitExceeded, input.line_no,
          cat("more than ", kivol_decoded_limit(text_bytes_), " decoded bytes in an in-memory parse of ",
              text_bytes_, " bytes; stream the records instead")};
    }
    cells_left_ -= cells;
    bytes_left_ -= bytes;
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  std::size_t text_bytes_;
  std::size_t cells_left_;
  std::size_t bytes_left_;
  std::vector<std::size_t> name_bytes_;  // per field list, computed on first use
};

// Texts quoted in messages are cut to at most this many bytes by elide().
inline constexpr std::size_t kElideBytes = 48;

// Shortens quoted input for messages: a text of at most 48 bytes is returned
// unchanged; a longer one is cut at the last character boundary not beyond
// byte 48 and "…" is appended.
std::string elide(std::string_view text);
inline std::string el(std::string_view s) { return elide(s); }

}  // namespace kivo::kivol
