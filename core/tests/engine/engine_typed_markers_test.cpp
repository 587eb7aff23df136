// A type hint on a key whose value comes from markers types what the markers
// made: the parser leaves the text they read as written, and the engine
// casts their result. Keys without markers, and static documents, keep the
// parse-time cast.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"

namespace kivo {
namespace {

Options test_options() {
  Options o;
  o.env.emplace();
  auto& env = *o.env;
  env["PORT"] = "9000";
  env["D"] = "true";
  env["OFF"] = "false";
  env["F"] = "2.5";
  env["NEG"] = "-12";
  env["PLUS"] = "+5";
  env["X"] = "abc";
  env["CODE"] = "007";
  env["BIG"] = "9223372036854775808";
  env["SPACED"] = " 1";
  env["YES"] = "True";
  o.base_path = "/nonexistent-kivo-typed-base";
  return o;
}

// The value of `key` after resolving "!active" and `body`.
Value resolved_value(const std::string& body, const std::string& key) {
  ParseResult r = parse_with("!active\n" + body + "\n", true, true);
  resolve(r, test_options());
  const Value* v = r.root.as_object().find(key);
  return v ? *v : Value("<missing>");
}

Value type_error(const std::string& key, const std::string& hint, const std::string& got) {
  return Value("TYPE_ERR: '" + key + "' expected " + hint + " but got " + got);
}

TEST(TypedMarkers, HintCastsWhatMarkersMade) {
  const struct {
    const char* body;
    const char* key;
    Value expected;
  } cases[] = {
      // env, and its default
      {"port(int):env:default:8080 PORT", "port", Value(std::int64_t{9000})},
      {"port(int):env:default:8080 NOPE", "port", Value(std::int64_t{8080})},
      {"n(int):env NEG", "n", Value(std::int64_t{-12})},
      {"n(int):env PLUS", "n", Value(std::int64_t{5})},
      {"debug(bool):env D", "debug", Value(true)},
      {"debug(bool):env OFF", "debug", Value(false)},
      {"ratio(float):env F", "ratio", Value(2.5)},
      {"ratio(float):env PORT", "ratio", Value(std::int64_t{9000})},
      {"code(string):env CODE", "code", Value("007")},
      {"code(string):env PORT", "code", Value("9000")},
      {"code(string):env:default:010 NOPE", "code", Value("010")},
      {"n(string):default:007", "n", Value("007")},
      {"n(int):default:42", "n", Value(std::int64_t{42})},
      {"n(bool):default:false", "n", Value(false)},
      // texts that do not read as the hinted type keep the usual type error
      {"p(int):env X", "p", type_error("p", "int", "string")},
      {"p(int):env F", "p", type_error("p", "int", "float")},
      {"p(int):env BIG", "p", type_error("p", "int", "float")},
      {"p(int):env SPACED", "p", type_error("p", "int", "string")},
      {"b(bool):env YES", "b", type_error("b", "bool", "string")},
      {"b(bool):env PORT", "b", type_error("b", "bool", "int")},
      {"f(float):env X", "f", type_error("f", "float", "string")},
      // calc
      {"cpus 3\nw(int):calc cpus * 2", "w", Value(std::int64_t{6})},
      {"cpus 3\nw(float):calc cpus * 2", "w", Value(std::int64_t{6})},
      {"cpus 3\nw(float):calc cpus / 2", "w", Value(1.5)},
      {"cpus 3\nw(string):calc cpus * 2", "w", Value("6")},
      {"cpus 3\nw(int):calc cpus / 2", "w", type_error("w", "int", "float")},
      // ref
      {"txt '9000'\nr(int):ref txt", "r", Value(std::int64_t{9000})},
      {"flag 'true'\nr(bool):ref flag", "r", Value(true)},
      {"cpus 3\nr(string):ref cpus", "r", Value("3")},
      {"txt '2.50'\nr(float):ref txt", "r", Value(2.5)},
      {"db\n  port 1\nr(string):ref db", "r", type_error("r", "string", "object")},
      // random picks an item; both items are the same so the pick is known
      {"pick(int):random\n  - '7'\n  - '7'", "pick", Value(std::int64_t{7})},
      {"pick(string):random\n  - 5\n  - 5", "pick", Value("5")},
      {"pick(bool):random\n  - 'false'\n  - 'false'", "pick", Value(false)},
      // secrets are left alone
      {"pw(string):secret 007", "pw", Value::secret("007")},
      // other hints are left alone
      {"v(array):env PORT", "v", type_error("v", "array", "int")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(resolved_value(c.body, c.key), c.expected);
  }
}

// Without markers the hint types the text at parse time, as before.
TEST(TypedMarkers, KeysWithoutMarkersKeepTheParseTimeCast) {
  const struct {
    const char* body;
    Value expected;
  } cases[] = {
      {"x(int) abc", Value(std::int64_t{0})},
      {"x(int) 12", Value(std::int64_t{12})},
      {"x(bool) yes", Value(false)},
      {"x(bool)  true", Value(true)},
      {"x(float) 1", Value(1.0)},
      {"x(string) 007", Value("007")},
      {"x(string) 'q'", Value("'q'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(resolved_value(c.body, "x"), c.expected);
  }
}

// The parser defers the int, float and bool hints of a key with markers only
// where the markers will run: in the active part of a document.
TEST(TypedMarkers, ParserKeepsTheTextMarkersRead) {
  ParseResult stat = parse_with("port(int):env PORT\nf(float):calc 1 + 1\nb(bool):env D\n", true, true);
  EXPECT_EQ(*stat.root.as_object().find("port"), Value(std::int64_t{0}));
  EXPECT_EQ(*stat.root.as_object().find("f"), Value(0.0));
  EXPECT_EQ(*stat.root.as_object().find("b"), Value(false));

  ParseResult act =
      parse_with("!active\nport(int):env PORT\nf(float):calc 1 + 1\ns(string):env 007\n", true, true);
  EXPECT_EQ(*act.root.as_object().find("port"), Value("PORT"));
  EXPECT_EQ(*act.root.as_object().find("f"), Value("1 + 1"));
  EXPECT_EQ(*act.root.as_object().find("s"), Value("007"));

  // A static document is not resolved: its values stay as parsed.
  ParseResult r = parse_with("port(int):env PORT\n", true, true);
  resolve(r, test_options());
  EXPECT_EQ(*r.root.as_object().find("port"), Value(std::int64_t{0}));
}

// Constraints see the cast value: a text that ref copies is checked as the
// number it becomes, not as a text of four characters (whose length 4 is
// below the minimum).
TEST(TypedMarkers, ConstraintsCheckTheCastValue) {
  EXPECT_EQ(resolved_value("txt '9000'\nport(int)[min:1024, max:65535]:ref txt", "port"),
            Value(std::int64_t{9000}));
  EXPECT_EQ(resolved_value("txt '9000'\nport[min:1024, max:65535]:ref txt", "port"),
            Value("CONSTRAINT_ERR: 'port' value 4 is below min 1024"));
}

}  // namespace
}  // namespace kivo
