// Localisation, region lookup and prompt rendering: the plural rules, the
// prompt text layout, and the i18n and geo markers under the language and
// region settings (which only the C++ entry points can set).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kivo/engine/engine.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/text/parser.hpp"

namespace kivo {
namespace {

// Extreme counts, checked for each rule family below.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The rules look at the magnitude of n, so -21 and 21 both give "one" in ru. Only bare lower-case
// codes select a rule: "ru-RU" and "RU" fall to the default one/other rule, where 22 is "other".
// For kMin the magnitude is 9223372036854775808. In ar its remainder mod 100 is 8, which lies
// within 3..10, hence "few". In ru its last digit is 8, which gives "many".
TEST(PluralCategory, EveryLanguageRule) {
  struct Case {
    const char* lang;
    std::int64_t n;
    const char* category;
  };
  const Case cases[] = {
      // one / few / many with the teens excluded
      {"ru", 1, "one"},
      {"ru", 21, "one"},
      {"ru", 11, "many"},
      {"ru", 22, "few"},
      {"ru", 104, "few"},
      {"ru", 25, "many"},
      {"ru", 112, "many"},
      {"ru", 0, "many"},
      {"ru", -21, "one"},
      {"ru", kMin, "many"},
      {"ru", kMax, "many"},
      {"uk", 3, "few"},
      {"be", 111, "many"},
      {"pl", 2, "few"},
      // one / few below five / other
      {"cs", 1, "one"},
      {"cs", -1, "one"},
      {"cs", 0, "other"},
      {"cs", 4, "few"},
      {"cs", -4, "few"},
      {"cs", 5, "other"},
      {"sk", 2, "few"},
      {"cs", kMin, "other"},
      // six categories
      {"ar", 0, "zero"},
      {"ar", 1, "one"},
      {"ar", 2, "two"},
      {"ar", -2, "two"},
      {"ar", 3, "few"},
      {"ar", 10, "few"},
      {"ar", 105, "few"},
      {"ar", 11, "many"},
      {"ar", 111, "many"},
      {"ar", 100, "other"},
      {"ar", 102, "other"},
      {"ar", kMin, "few"},
      // below two is singular
      {"fr", 0, "one"},
      {"fr", 1, "one"},
      {"fr", -1, "one"},
      {"fr", 2, "other"},
      {"pt", 1, "one"},
      {"fr", kMin, "other"},
      // no plural forms
      {"ja", 1, "other"},
      {"zh", 0, "other"},
      {"ko", 2, "other"},
      {"vi", 1, "other"},
      {"th", 1, "other"},
      // everything else, also region-qualified and upper-case codes
      {"en", 1, "one"},
      {"en", -1, "one"},
      {"en", 0, "other"},
      {"en", 2, "other"},
      {"en-US", 1, "one"},
      {"en-US", 2, "other"},
      {"ru-RU", 21, "other"},
      {"ru-RU", 22, "other"},
      {"RU", 22, "other"},
      {"", 1, "one"},
      {"de", kMin, "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::plural_category(c.lang, c.n), c.category) << c.lang << " " << c.n;
  }
}

// The prompt marker's rendering of a value: indented lines, keys in byte
// order, secrets hidden, containers inside lists as empty items, scalars in
// their text form.
TEST(StringifyValue, Layout) {
  // Puts the value under key "m" with a bare prompt marker and resolves it in Active mode. It
  // checks the fenced header "m (KIVO):" and the closing fence, then returns only the body between
  // them.
  const auto prompt = [](Value v) {
    ParseResult r;
    r.mode = Mode::Active;
    r.root = Value(Object{{"m", std::move(v)}});
    r.metadata[""]["m"].markers = {"prompt"};
    resolve(r, Options{});
    const std::string& text = r.root.as_object().find("m")->as_string();
    const std::string head = "m (KIVO):\n```kivo\n";
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with("```")) << text;
    return text.substr(head.size(), text.size() - head.size() - 3);
  };
  // Keys come out sorted, so "a" precedes "b" even though it is written second. Each nesting level
  // indents two more spaces, and list items start with "- ".
  Value memory(Object{{"b", Value(1)}, {"a", Value(Object{{"c", Value(Array{Value(1), Value(2)})}})}});
  EXPECT_EQ(prompt(memory), "a\n  c\n    - 1\n    - 2\nb 1\n");

  Value mixed(
      Object{{"b", Value(2.5)},
             {"a", Value::secret("hunter2")},
             {"B", Value(Array{Value(Array{Value(1)}), Value::empty_object(), Value("t"), Value(nullptr)})},
             {"e", Value::empty_object()},
             {"c", Value(false)}});
  // Byte order puts "B" (0x42) before "a" (0x61). A nested list and an empty object inside a list
  // print as bare "- " items, and null prints as "null". The secret prints as "[SECRET]", and the
  // empty-object value of "e" leaves its key alone on the line.
  EXPECT_EQ(prompt(mixed), "B\n  - \n  - \n  - t\n  - null\na [SECRET]\nb 2.5\nc false\ne\n");

  // A whole double prints without a fraction, and an empty object at the top gives an empty body.
  EXPECT_EQ(prompt(Value(3.0)), "3\n");
  EXPECT_EQ(prompt(Value::secret("x")), "[SECRET]\n");
  EXPECT_EQ(prompt(Value::empty_object()), "");
}

// One document resolved under several settings.
constexpr const char* kDoc =
    "!active\n"
    "greet:i18n\n"
    "  en Hello\n"
    "  de Hallo\n"
    "only:i18n\n"
    "  de Hallo\n"
    "  fr Salut\n"
    "stats\n"
    "  total 3\n"
    "items:i18n:n\n"
    "  en\n"
    "    one {count} item\n"
    "    other {count} items\n"
    "  ru\n"
    "    one {count} file\n"
    "    few {count} files (few)\n"
    "    many {count} files (many)\n"
    "  ar\n"
    "    zero none\n"
    "    many lots\n"
    "  cs\n"
    "    few {count}x {count}\n"
    "  ja\n"
    "    one ichi\n"
    "total:i18n:stats.total\n"
    "  en\n"
    "    one one\n"
    "    other {count} total\n"
    "server:geo\n"
    "  - EU  eu-host\n"
    "  - US us-host\n";

// Indexing dereferences find() directly, so each key asked for must exist in the resolved root.
struct Resolved {
  Value root;
  const Value& operator[](const char* key) const { return *root.as_object().find(key); }
};

// The extra line is appended after kDoc, so it becomes the top-level sibling "n" from which
// "items:i18n:n" reads its count; an empty line means there is no "n". Unset options leave the
// defaults in place.
Resolved resolve_with(std::optional<std::string> lang, std::optional<std::string> region,
                      const std::string& n_line) {
  ParseResult r = parse_with(std::string(kDoc) + n_line, true, true);
  Options o;
  o.lang = std::move(lang);
  o.region = std::move(region);
  resolve(r, o);
  return Resolved{std::move(r.root)};
}

// The count is read as an integer: 2.7 gives 2 and so the English "other" form, and 1e300 and -inf
// give the int64 limits. NaN, text or a missing "n" give 0. With "de", "items" has no German forms
// and uses the English ones. The region match is case-sensitive, so "us" misses "US" and falls
// back to the first entry. "total" reads 3 through the path "stats.total" under every setting.
TEST(LocaleMarkers, LanguageAndRegionSettings) {
  struct Case {
    std::optional<std::string> lang;
    std::optional<std::string> region;
    std::string n_line;  // the count sibling of "items", if any
    Value greet, only, items, total, server;
  };
  const Case cases[] = {
      // defaults: "en" and "US"
      {std::nullopt, std::nullopt, "n 1\n", Value("Hello"), Value("Hallo"), Value("1 item"), Value("3 total"),
       Value("us-host")},
      {"de", "EU", "n 5\n", Value("Hallo"), Value("Hallo"), Value("5 items"), Value("3 total"),
       Value("eu-host")},
      // unknown language: "en", else the first entry written; unknown
      // region: the text of the first entry
      {"fr", "JP", "n 2.7\n", Value("Hello"), Value("Salut"), Value("2 items"), Value("3 total"),
       Value("eu-host")},
      {"it", "", "n -1\n", Value("Hello"), Value("Hallo"), Value("-1 item"), Value("3 total"),
       Value("eu-host")},
      {"en", "US", "", Value("Hello"), Value("Hallo"), Value("0 items"), Value("3 total"), Value("us-host")},
      {"en", "us", "n(float) 1e300\n", Value("Hello"), Value("Hallo"), Value("9223372036854775807 items"),
       Value("3 total"), Value("eu-host")},
      {"en", "US", "n(float) -inf\n", Value("Hello"), Value("Hallo"), Value("-9223372036854775808 items"),
       Value("3 total"), Value("us-host")},
      {"en", "US", "n(float) nan\n", Value("Hello"), Value("Hallo"), Value("0 items"), Value("3 total"),
       Value("us-host")},
      {"en", "US", "n text\n", Value("Hello"), Value("Hallo"), Value("0 items"), Value("3 total"),
       Value("us-host")},
      // plural forms of the configured language
      {"ru", std::nullopt, "n 21\n", Value("Hello"), Value("Hallo"), Value("21 file"), Value("3 total"),
       Value("us-host")},
      {"ru", std::nullopt, "n 22\n", Value("Hello"), Value("Hallo"), Value("22 files (few)"),
       Value("3 total"), Value("us-host")},
      {"ru", std::nullopt, "n 112\n", Value("Hello"), Value("Hallo"), Value("112 files (many)"),
       Value("3 total"), Value("us-host")},
      {"ar", std::nullopt, "n 0\n", Value("Hello"), Value("Hallo"), Value("none"), Value("3 total"),
       Value("us-host")},
      {"ar", std::nullopt, "n 111\n", Value("Hello"), Value("Hallo"), Value("lots"), Value("3 total"),
       Value("us-host")},
      // neither the category nor "other": the first form written
      {"ar", std::nullopt, "n 1\n", Value("Hello"), Value("Hallo"), Value("none"), Value("3 total"),
       Value("us-host")},
      {"cs", std::nullopt, "n 3\n", Value("Hello"), Value("Hallo"), Value("3x 3"), Value("3 total"),
       Value("us-host")},
      {"ja", std::nullopt, "n 1\n", Value("Hello"), Value("Hallo"), Value("ichi"), Value("3 total"),
       Value("us-host")},
  };
  for (const Case& c : cases) {
    // The trace names each case's language, region and count line, so a failing expectation shows
    // which case it came from.
    SCOPED_TRACE(c.lang.value_or("<none>") + " / " + c.region.value_or("<none>") + " / " + c.n_line);
    Resolved r = resolve_with(c.lang, c.region, c.n_line);
    EXPECT_EQ(r["greet"], c.greet);
    EXPECT_EQ(r["only"], c.only);
    EXPECT_EQ(r["items"], c.items);
    EXPECT_EQ(r["total"], c.total);
    EXPECT_EQ(r["server"], c.server);
  }
}

}  // namespace
}  // namespace kivo
