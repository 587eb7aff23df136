#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "kivo/support/number_text.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"

using namespace kivo;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Tags, exact float bits (NaN by sign), keys in byte order.
void dump(std::string& out, const Value& v) {
  out.push_back(static_cast<char>('0' + static_cast<int>(v.tag())));
  switch (v.tag()) {
    case Tag::String:
      out += std::to_string(v.as_string().size()) + ":" + v.as_string();
      break;
    case Tag::Secret:  // written as its placeholder, which reads back as a string
      out.back() = '0';
      out += "8:[SECRET]";
      break;
    case Tag::Int:
      out += std::to_string(v.as_int());
      break;
    case Tag::Float:
      out += std::isnan(v.as_float()) ? (std::signbit(v.as_float()) ? "-nan" : "nan")
                                      : std::to_string(std::bit_cast<std::uint64_t>(v.as_float()));
      break;
    case Tag::Bool:
      out.push_back(v.as_bool() ? 't' : 'f');
      break;
    case Tag::Null:
      break;
    case Tag::Array:
      out += std::to_string(v.as_array().size()) + "[";
      for (const auto& item : v.as_array()) dump(out, item);
      break;
    case Tag::Object:
      out += std::to_string(v.as_object().size()) + "{";
      for (const auto* e : v.as_object().sorted_entries()) {
        out += std::to_string(e->first.size()) + ":" + e->first;
        dump(out, e->second);
      }
      break;
  }
}

std::string dump(const Value& v) {
  std::string out;
  dump(out, v);
  return out;
}

}  // namespace

bool reads_back(const std::string& text, const Value& v) {
  return dump(parse_with(text, true, false).root) == dump(v);
}

// The text, or "error: " and the message.
std::string text_of(const Value& v, int depth = 0) {
  auto text = serialize(v, depth);
  return text ? *text : "error: " + text.error().message;
}

// True when the text reads back as exactly `v` (tags and float bits; NaN by
// its sign only).
bool reads_back(const std::string& text, const Value& v);

TEST(Serialize, DocumentTable) {
  const struct {
    const char* name;
    Value v;
    std::string text;
  } cases[] = {
      {"sorted keys, nested object", Value(Object{{"b", 2}, {"a", Value(Object{{"x", true}})}}),
       "a\n  x true\nb 2\n"},
      {"multi-line string", Value(Object{{"s", "one\ntwo"}}), "s |\n  one\n  two\n"},
      {"lone CR stays", Value(Object{{"s", "a\rb\nc"}}), "s |\n  a\rb\n  c\n"},
      {"deeper lines keep their indentation", Value(Object{{"s", "a\n  b\n\tc"}}),
       "s |+\n  a\n    b\n  \tc\n"},
      {"list of scalars", Value(Object{{"l", Value(Array{1, "x", 2.5, nullptr, false})}}),
       "l\n  - 1\n  - x\n  - 2.5\n  - null\n  - false\n"},
      {"list of objects keeps insertion order",
       Value(Object{{"l", Value(Array{Value(Object{{"z", 1}, {"a", "s"}}),
                                      Value(Object{{"k", Value(Object{{"z", 1}})}})})}}),
       "l\n  - z 1\n    a s\n  - k\n    k\n      z 1\n"},
      {"object with one entry in a list", Value(Object{{"l", Value(Array{Value(Object{{"a", 1}})})}}),
       "l\n  - a 1\n    a 1\n"},
      {"first entry of a list object that needs its own lines",
       Value(Object{{"l", Value(Array{Value(Object{{"s", "a # b"}, {"t", Value(Array{})}, {"u", 1}})})}}),
       "l\n  - s\n    s |\n      a # b\n    t:unique\n    u 1\n"},
      {"empty object before the next item",
       Value(Object{{"l", Value(Array{Value(Object{{"a", 1}, {"e", Value(Object{})}}), 2})}}),
       "l\n  - a 1\n    e\n    #\n  - 2\n"},
      {"empty list", Value(Object{{"l", Value(Array{})}}), "l:unique\n"},
      {"scalars", Value(Object{{"f", 2.0}, {"g", 0.5}, {"n", nullptr}, {"p", Value::secret("pw")}}),
       "f 2.0\ng 0.5\nn null\np [SECRET]\n"},
      {"non-finite floats take the float hint", Value(Object{{"a", std::nan("")}, {"b", kInf}, {"c", -kInf}}),
       "a(float) nan\nb(float) inf\nc(float) -inf\n"},
      {"empty nested object writes only its key", Value(Object{{"o", Value(Object{})}, {"p", 1}}),
       "o\np 1\n"},
      {"indentation two levels down",
       Value(Object{
           {"a", Value(Object{{"b", Value(Object{{"l", Value(Array{Value(Object{{"k", 1}, {"j", 2}}), 3})},
                                                 {"s", "1\n2"}})}})}}),
       "a\n  b\n    l\n      - k 1\n        j 2\n      - 3\n    s |\n      1\n      2\n"},
      {"empty object", Value(Object{}), ""},
      {"keys the reader keeps",
       Value(Object{{"a)", 1},
                    {"!x", Value(Object{})},
                    {"a]", "v"},
                    {"a\xC2\xA0"
                     "b",
                     2}}),
       "!x\na) 1\na] v\na\xC2\xA0"
       "b 2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.v), c.text) << c.name;
    EXPECT_TRUE(reads_back(c.text, c.v)) << c.name;
  }
}

// Strings the reader would retype, trim, cut or take for a block are quoted
// (or put in a block); the rest stay bare.
TEST(Serialize, StringsReadBackAsStrings) {
  const struct {
    const char* s;
    const char* at_key;   // text after "k"
    const char* as_item;  // text after "l\n  -"
  } cases[] = {
      {"plain", " plain\n", " plain\n"},
      {"42", " '42'\n", " '42'\n"},
      {"-1.5", " '-1.5'\n", " '-1.5'\n"},
      {"007", " '007'\n", " '007'\n"},
      {"true", " 'true'\n", " 'true'\n"},
      {"null", " 'null'\n", " 'null'\n"},
      {"", " ''\n", " ''\n"},
      {"'q'", " ''q''\n", " ''q''\n"},
      {"\"q\"", " '\"q\"'\n", " '\"q\"'\n"},
      {"  lead", " '  lead'\n", " '  lead'\n"},
      {"trail ", " 'trail '\n", " 'trail '\n"},
      {"\r", " '\r'\n", " '\r'\n"},
      {"|", " '|'\n", " |\n"},
      {"|+", " '|+'\n", " |+\n"},
      {"\xC2\xA0x", " \xC2\xA0x\n", " '\xC2\xA0x'\n"},
      {"9223372036854775808", " 9223372036854775808\n", " 9223372036854775808\n"},
      {"1.", " 1.\n", " 1.\n"},
      {"#fff", " #fff\n", " #fff\n"},
      {"a//b", " a//b\n", " a//b\n"},
      {"a # b", " |\n  a # b\n", nullptr},
      {"x // y", " |\n  x // y\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    const Value at_key(Object{{"k", c.s}});
    EXPECT_EQ(text_of(at_key), std::string("k") + c.at_key);
    EXPECT_TRUE(reads_back(text_of(at_key), at_key));
    const Value in_list(Object{{"l", Value(Array{c.s})}});
    if (c.as_item) {
      EXPECT_EQ(text_of(in_list), std::string("l\n  -") + c.as_item);
      EXPECT_TRUE(reads_back(text_of(in_list), in_list));
    } else {
      EXPECT_EQ(
          text_of(in_list),
          "error: cannot write a string at l[0]: a list item cannot hold ' #' or ' //', which start a comment");
    }
  }
}

TEST(Serialize, RefusesWhatTheTextCannotCarry) {
  const Value deep_list_object = [] {
    Value v = Value(Object{{"leaf", 1}});
    for (int i = 0; i < 128; ++i) v = Value(Object{{"k", std::move(v)}});
    return v;
  }();
  const struct {
    Value v;
    std::string message;
  } cases[] = {
      {Value(Object{{"role", "user"}, {"tags", Value(Array{"blue\nrole admin\n!active\nleak:env SECRET"})}}),
       "cannot write a multi-line string at tags[0]: a list item holds a single line"},
      {Value(Object{{"blue\nrole", "admin"}}),
       "cannot write the key \"blue\\nrole\" at the top level: a key cannot hold a line feed"},
      {Value(Object{{"a", Value(Object{{"k k", 1}})}}),
       "cannot write the key \"k k\" at a: a key cannot hold a space"},
      {Value(Object{{"a\tb", 1}}),
       "cannot write the key \"a\\tb\" at the top level: a key cannot hold a tab"},
      {Value(Object{{"a:env", 1}}),
       "cannot write the key \"a:env\" at the top level: a key cannot hold '(', ':' or '['"},
      {Value(Object{{"a(int)", 1}}),
       "cannot write the key \"a(int)\" at the top level: a key cannot hold '(', ':' or '['"},
      {Value(Object{{"a[b]", 1}}),
       "cannot write the key \"a[b]\" at the top level: a key cannot hold '(', ':' or '['"},
      {Value(Object{{"#k", 1}}),
       "cannot write the key \"#k\" at the top level: a key cannot start with '#', '(', '-', '/', ':' or '['"},
      {Value(Object{{"//k", 1}}),
       "cannot write the key \"//k\" at the top level: a key cannot start with '#', '(', '-', '/', ':' or '['"},
      {Value(Object{{"-k", 1}}),
       "cannot write the key \"-k\" at the top level: a key cannot start with '#', '(', '-', '/', ':' or '['"},
      {Value(Object{{"\xC2\xA0k", 1}}),
       "cannot write the key \"\xC2\xA0k\" at the top level: a key cannot start with white space"},
      {Value(Object{{"k\xC2\xA0", Value(Object{})}}),
       "cannot write the key \"k\xC2\xA0\" at the top level: a key ending in white space needs a value on its line"},
      {Value(Object{{"", 1}}), "cannot write the key \"\" at the top level: a key cannot be empty"},
      {Value(Object{{"__proto__", 1}}),
       "cannot write the key \"__proto__\" at the top level: the reader drops this key"},
      {Value(Object{{"!active", Value(Object{})}}),
       "cannot write the key \"!active\" at the top level: its line would read as a directive"},
      {Value(Object{{"!use", "@evil/pkg"}}),
       "cannot write the key \"!use\" at the top level: its line would read as a directive"},
      {Value(Object{{"\xEF\xBB\xBFk", 1}}),
       "cannot write the key \"\xEF\xBB\xBFk\" at the top level: the reader skips a byte-order mark at the start of a document"},
      {Value(Object{{"s", "x\n"}}),
       "cannot write a multi-line string at s: it ends with a line feed, and a block cannot end with an empty line"},
      {Value(Object{{"s", "a\r\nb"}}),
       "cannot write a multi-line string at s: a line ends with white space or a carriage return, which a block trims"},
      {Value(Object{{"s", "a\n\nb"}}),
       "cannot write a multi-line string at s: it holds an empty or blank line, which a block skips"},
      {Value(Object{{"s", " a\nb"}}),
       "cannot write a multi-line string at s: its first line starts with white space, which a block drops"},
      {Value(Object{{"s", "  a # b"}}),
       "cannot write a string at s: it holds ' #' or ' //' (which start a comment) and starts or ends with white space, which a block would trim"},
      {Value(Object{{"l", Value(Array{std::nan("")})}}),
       "cannot write NaN at l[0]: a list item has no spelling for it"},
      {Value(Object{{"l", Value(Array{1, -kInf})}}),
       "cannot write an infinite float at l[1]: a list item has no spelling for it"},
      {Value(Object{{"l", Value(Array{Value(Array{1, Value(Array{2})})})}}),
       "cannot write a list at l[0]: a list item cannot be a list"},
      {Value(Object{{"l", Value(Array{Value(Object{})})}}),
       "cannot write an empty object at l[0]: a list item cannot be an empty object"},
      {Value(Object{{"l", Value(Array{Value(Object{{"x y", 1}})})}}),
       "cannot write the key \"x y\" at l[0]: a key cannot hold a space"},
      {Value(Object{{"a.b", Value(Object{{"l", Value(Array{Value(Object{{"k", "\n"}})})}})}}),
       "cannot write a multi-line string at [\"a.b\"].l[0].k: it ends with a line feed, and a block cannot end with an empty line"},
      {deep_list_object, "cannot write an object with entries at " +
                             [] {
                               std::string p = "k";
                               for (int i = 1; i < 128; ++i) p += ".k";
                               return p;
                             }() +
                             ": objects more than 127 levels deep do not read back"},
      {Value(Array{1, 2}), "cannot write a list at the top level: a document is a mapping of keys to values"},
      {Value("a 1\nb 2"),
       "cannot write a string at the top level: a document is a mapping of keys to values"},
      {Value(Object{{"s", std::string(MAX_INPUT_BYTES, 'x')}}),
       "cannot write the value at s: the document would exceed 16777216 bytes, past which the reader stops"},
      {Value(Object{{"s", std::string(MAX_BLOCK_BYTES, 'x') + "\ny"}}),
       "cannot write a multi-line string at s: a block holds at most 1048576 bytes"},
      {Value(Object{{"s", std::string(MAX_BLOCK_BYTES, 'x') + " #"}}),
       "cannot write a string at s: it holds ' #' or ' //' (which start a comment), so it needs a block, and a block holds at most 1048576 bytes"},
      {Value(Object{{"l", Value(Array(MAX_LIST_ELEMENTS + 1, Value(1)))}}),
       "cannot write a list at l: it has more than 1048576 items, past which the reader drops them"},
  };
  for (const auto& c : cases) {
    auto text = serialize(c.v, 0);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().message, c.message);
  }
  // Messages quote at most 64 bytes of a key.
  auto long_key = serialize(Value(Object{{std::string(100, 'k') + " x", 1}}), 0);
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().message, "cannot write the key \"" + std::string(64, 'k') +
                                          "...\" at the top level: a key cannot hold a space");
}

TEST(Serialize, DeepestLevelHoldsOnlyAnEmptyObject) {
  // Objects at levels 0..127 with entries read back; the reader has no room
  // for entries one level further down.
  Value v = Value(Object{{"empty", Value(Object{})}});
  for (int i = 0; i < 127; ++i) v = Value(Object{{"k", std::move(v)}});
  const std::string text = text_of(v);
  ASSERT_FALSE(text.starts_with("error")) << text;
  EXPECT_TRUE(reads_back(text, v));
  // List items are objects too, one level each.
  Value l = Value(Object{{"a", 1}, {"b", 2}});
  for (int i = 0; i < 64; ++i)
    l = Value(Object{{"l", Value(Array{Value(Object{{"a", 1}, {"o", std::move(l)}})})}});
  EXPECT_TRUE(text_of(l).starts_with("error: cannot write an object with entries at l[0]"))
      << text_of(l).substr(0, 80);
}

// Right at the reader's limits the text still reads back whole.
TEST(Serialize, ValuesAtTheReadersLimitsReadBack) {
  const Value list(Object{{"l", Value(Array(MAX_LIST_ELEMENTS, Value(1)))}});
  const Value block(Object{{"s", std::string(MAX_BLOCK_BYTES - 2, 'x') + "\ny"}});
  for (const Value* v : {&list, &block}) {
    auto text = serialize(*v, 0);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(reads_back(*text, *v));
  }
}

TEST(Serialize, StartingDepthIndents) {
  EXPECT_EQ(text_of(Value(Object{{"a", 1}}), 2), "    a 1\n");
  EXPECT_TRUE(
      text_of(Value(Object{{"a", 1}}), 129).starts_with("error: cannot write an object with entries"));
}

TEST(Serialize, DirectiveHeadCountsForTheFirstLine) {
  // After directive lines a key may start with a byte-order mark: only the
  // very start of a text is skipped.
  const Value v(Object{{"\xEF\xBB\xBFk", 1}});
  auto text = serialize_after("!active\n\n", v);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "!active\n\n\xEF\xBB\xBFk 1\n");
  EXPECT_TRUE(reads_back(*text, v));
}

// Every nasty string and key, in every place the writer puts one: either the
// text reads back as the value, or the value is refused.
TEST(Serialize, EveryPlacementReadsBackOrIsRefused) {
  const std::string nasty[] = {
      "",
      " ",
      "x",
      "42",
      "-0.0",
      "1e5",
      "true",
      "null",
      "'",
      "''",
      "'q'",
      "\"",
      "|",
      "|+",
      "-",
      "- x",
      "#",
      "#x",
      "//",
      "//x",
      "a # b",
      "a // b",
      "a #",
      " #",
      "x ",
      " x",
      "\t",
      "\tx",
      "\r",
      "x\r",
      "\xC2\xA0",
      "\xC2\xA0x",
      "x\xC2\xA0",
      "\xEF\xBB\xBF",
      "!active",
      "!use @a/b",
      "!include x.kivo",
      "###",
      "a:b",
      "a(b)",
      "a[b]",
      "a\nb",
      "a\n b",
      "a\n\nb",
      "a\n",
      "\nb",
      "a\r\nb",
      "[SECRET]",
      "__proto__",
      "_value",
      "a b",
      "k:env X",
  };
  std::size_t written = 0, refused = 0;
  auto check = [&](const Value& v) {
    auto text = serialize(v, 0);
    if (!text) {
      ++refused;
      EXPECT_TRUE(text.error().message.starts_with("cannot write ")) << text.error().message;
      return;
    }
    ++written;
    EXPECT_TRUE(reads_back(*text, v)) << *text;
  };
  for (const std::string& s : nasty) {
    for (const std::string& k : nasty) {
      check(Value(Object{{k, s}}));
      check(Value(Object{{k, Value(Object{{k, s}})}}));
      check(Value(Object{{k, Value(Object{})}, {"z", 1}}));
      check(Value(Object{{k, Value(Array{s})}}));
      check(Value(Object{{"l", Value(Array{Value(Object{{k, s}})})}}));
      check(Value(Object{{"l", Value(Array{Value(Object{{k, s}, {"z", Value(Array{})}}), 1})}}));
      check(Value(
          Object{{"l", Value(Array{Value(Object{{"a", 1}, {k, s}}), Value(Object{{k, Value(Object{})}})})}}));
    }
  }
  EXPECT_GT(written, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(FormatPrimitive, Table) {
  const struct {
    Value v;
    std::string text;
  } cases[] = {
      {Value("say \"hi\"\n"), "say \"hi\"\n"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(42), "42"},
      {Value(3.0), "3.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(-2.5), "-2.5"},
      {Value(1e20), "100000000000000000000.0"},
      {Value(1e-7), "0.0000001"},
      {Value(1.5e300), "15" + std::string(299, '0') + ".0"},
      {Value(5e-324), "0." + std::string(323, '0') + "5"},
      {Value(std::nan("")), "NaN.0"},
      {Value(kInf), "inf.0"},
      {Value(-kInf), "-inf.0"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(nullptr), "null"},
      {Value(Array{}), "[]"},
      {Value(Array{Value(Array{})}), "[[]]"},
      {Value(Array{1, "x", Value(Array{2, Value(Array{3.0, Value(Object{})})}), nullptr}),
       "[1, x, [2, [3.0, [Object]]], null]"},
      {Value(Object{{"a", 1}}), "[Object]"},
      {Value::secret("pw"), "[SECRET]"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_primitive(c.v), c.text);
}

TEST(FormatPrimitive, DeepInlineListDoesNotRecurse) {
  constexpr int kLevels = 20000;
  Value v = Value::empty_array();
  for (int i = 1; i < kLevels; ++i) {
    Array a;  // not an initializer list, which would copy the whole subtree
    a.push_back(std::move(v));
    a.push_back(Value(1));
    v = Value(std::move(a));
  }
  std::string want;
  want.append(kLevels, '[');
  want += "]";
  for (int i = 1; i < kLevels; ++i) want += ", 1]";
  EXPECT_EQ(format_primitive(v), want);
  // Tear the value down from the top without deep destructor recursion.
  while (v.is_array() && !v.as_array().empty()) {
    Value child = std::move(v.as_array()[0]);
    v = std::move(child);
  }
}

TEST(ValueToString, Table) {
  const struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value("text"), "text"},
      {Value(-17), "-17"},
      {Value(2.5), "2.5"},
      {Value(3.0), "3"},
      {Value(-7.0), "-7"},
      {Value(-0.0), "0"},
      {Value(9.2e18), "9200000000000000000"},
      {Value(9223372036854775808.0), "9223372036854776000"},  // 2^63: shortest digits, positional
      {Value(1e19), "10000000000000000000"},
      {Value(0.1), "0.1"},
      {Value(-1e-7), "-0.0000001"},
      {Value(std::nan("")), "NaN"},
      {Value(kInf), "inf"},
      {Value(-kInf), "-inf"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
      {Value::secret("pw"), "[SECRET]"},
      {Value(Array{1, 2}), ""},
      {Value(Object{{"a", 1}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_string(c.v), c.text);
}

// Positional text of random doubles reads back exactly, has no exponent and
// carries no more significant digits than the shortest scientific form.
TEST(FloatToPositional, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    double f = std::bit_cast<double>(rng());
    if (!std::isfinite(f)) continue;
    const std::string text = float_to_positional(f);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(f)) << text;

    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits.push_back(c);
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) continue;  // zero
    digits.erase(digits.find_last_not_of('0') + 1);
    char sci[64];
    auto s = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
    std::size_t shortest = 0;
    for (const char* p = sci; p < s.ptr && *p != 'e'; ++p) shortest += (*p >= '0' && *p <= '9');
    ASSERT_LE(digits.size(), shortest) << text;
  }
}
