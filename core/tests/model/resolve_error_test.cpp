// The error texts of resolution: the prefix of every kind, and how a text is
// recognised as one kind's.
#include <gtest/gtest.h>

#include <string>

#include "kivo/model/resolve_error.hpp"

namespace kivo {
namespace {

TEST(ResolveError, EveryKindRendersItsPrefix) {
  const struct {
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {ErrorKind::Alias, "ALIAS_ERR: m"},
      {ErrorKind::Calc, "CALC_ERR: m"},
      {ErrorKind::Constraint, "CONSTRAINT_ERR: m"},
      {ErrorKind::Include, "INCLUDE_ERR: m"},
      {ErrorKind::Limit, "LIMIT_ERR: m"},
      {ErrorKind::Nesting, "NESTING_ERR: m"},
      {ErrorKind::Once, "ONCE_ERR: m"},
      {ErrorKind::Spam, "SPAM_ERR: m"},
      {ErrorKind::Type, "TYPE_ERR: m"},
      {ErrorKind::Wasm, "WASM_ERR: m"},
      {ErrorKind::Watch, "WATCH_ERR: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_error(c.kind, "m"), c.text);
    EXPECT_EQ((ResolveError{c.kind, "m"}.render()), c.text);
    EXPECT_TRUE(is_error_text(c.text, c.kind)) << c.text;
    // Every other kind's prefix is a different text.
    for (const auto& other : cases) {
      if (other.kind == c.kind) continue;
      EXPECT_FALSE(is_error_text(c.text, other.kind)) << c.text << " / " << other.text;
    }
  }
  EXPECT_EQ(render_error(ErrorKind::Limit, BUDGET_EXCEEDED), "LIMIT_ERR: resolution budget exceeded");
  EXPECT_EQ(render_error(ErrorKind::Calc, ""), "CALC_ERR: ");
}

// The colon ends the prefix that is recognised; what follows it is free.
TEST(ResolveError, RecognisedUpToTheColon) {
  EXPECT_TRUE(is_error_text("TYPE_ERR:", ErrorKind::Type));
  EXPECT_TRUE(is_error_text("TYPE_ERR:x", ErrorKind::Type));
  EXPECT_FALSE(is_error_text("TYPE_ERR", ErrorKind::Type));
  EXPECT_FALSE(is_error_text(" TYPE_ERR: x", ErrorKind::Type));
  EXPECT_FALSE(is_error_text("type_err: x", ErrorKind::Type));
  EXPECT_FALSE(is_error_text("", ErrorKind::Constraint));
}

}  // namespace
}  // namespace kivo
