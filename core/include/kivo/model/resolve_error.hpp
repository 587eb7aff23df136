// The error values of resolution. A key whose marker, include, package or
// declared constraint fails gets a String that names the kind of failure
// and then says what went wrong, such as CALC_ERR followed by a colon, a
// space and the evaluator's message. These texts are what documents
// and their readers see, so their bytes never change; every producer builds
// them through render_error, and code that must tell an error apart keeps
// its ErrorKind instead of reading the text back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// One kind per prefix of an error text.
enum class ErrorKind : std::uint8_t {
  Alias,       // ALIAS_ERR: an alias naming itself, or two naming each other
  Calc,        // CALC_ERR: arithmetic that cannot be evaluated
  Constraint,  // CONSTRAINT_ERR: a declared constraint not met, contradictory clamp bounds
  Include,     // INCLUDE_ERR: an included file refused, unreadable or too deep
  Limit,       // LIMIT_ERR: the resolution budget is used up
  Nesting,     // NESTING_ERR: objects nested deeper than resolution goes
  Once,        // ONCE_ERR: the lock file cannot keep the value
  Spam,        // SPAM_ERR: a rate limit refused the access, or is malformed
  Type,        // TYPE_ERR: a type hint not met
  Wasm,        // WASM_ERR: a marker module failed to load or to apply
  Watch,       // WATCH_ERR: a watched file refused, unreadable or too deep
};

// The text a key gets: the kind's prefix (CALC_ERR, a colon and a space),
// then `message`.
std::string render_error(ErrorKind kind, std::string_view message);

// Whether `text` starts as an error text of `kind` does: its prefix up to
// and including the colon (TYPE_ERR:), the space after it not required.
bool is_error_text(std::string_view text, ErrorKind kind) noexcept;

// The kind of an error text, read from its prefix; nothing for any other
// text.
std::optional<ErrorKind> error_kind_of(std::string_view text) noexcept;

// The diagnostic code of an error value of `kind`: "calc-error" for CALC_ERR
// and so on, one per prefix.
std::string_view error_code(ErrorKind kind) noexcept;

// An error on its way to becoming a key's value.
struct ResolveError {
  ErrorKind kind;
  std::string message;  // the text after the prefix

  std::string render() const { return render_error(kind, message); }
};

// The message of ErrorKind::Limit, the same for every budget refusal.
inline constexpr std::string_view BUDGET_EXCEEDED = "resolution budget exceeded";

}  // namespace kivo
