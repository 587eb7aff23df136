// The streaming emitter against the tree serializer: the same value, reported
// value by value, gives the same text or the same refusal (message and path).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kivo/text/emitter.hpp"
#include "kivo/text/serialize.hpp"

using namespace kivo;

namespace {

// Reports `v` to the emitter as a producer would; false once refused.
bool report(TextEmitter& e, const Value& v) {
  switch (v.tag()) {
    case Tag::String:
      return e.string(v.as_string());
    case Tag::Int:
      return e.integer(v.as_int());
    case Tag::Float:
      return e.real(v.as_float());
    case Tag::Bool:
      return e.boolean(v.as_bool());
    case Tag::Null:
    case Tag::Secret:
      return e.null();
    case Tag::Array: {
      if (!e.begin_list(v.as_array().size())) return false;
      for (const Value& item : v.as_array()) {
        if (!report(e, item)) return false;
      }
      return e.end_list();
    }
    case Tag::Object: {
      const Object& o = v.as_object();
      std::vector<std::string_view> keys;
      for (const auto& [k, _] : o) keys.push_back(k);
      std::vector<std::uint32_t> order(keys.size());
      if (!e.begin_object(keys, order)) return false;
      for (std::uint32_t at : order) {
        if (!report(e, o.entries()[at].second)) return false;
      }
      return e.end_object();
    }
  }
  return false;
}

std::string outcome(const std::expected<std::string, WriteError>& r) {
  return r ? "text:\n" + *r : "error at '" + r.error().path + "': " + r.error().message;
}

std::string emitted(const Value& v, int depth = 0) {
  TextEmitter e(depth);
  report(e, v);
  return outcome(e.finish());
}

// Values built from pieces that hit the writer's rules: strings the reader
// would retype, comment markers, blocks that can and cannot be written,
// keys it would split or drop, directives, empty containers, non-finite
// floats, lists in lists, item objects led by every kind of value.
class Values {
 public:
  explicit Values(std::uint64_t seed) : rng_(seed) {}

  Value document() {
    Object o;
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i) o.insert(key(), value(0));
    return Value(std::move(o));
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Mostly keys that can be written, so that refusals deep in a value are
  // reached too.
  std::string key() {
    static const char* const good[] = {"a", "b", "Zed", "x.y", "k_1", "é", "n", "!use", "!x"};
    static const char* const bad[] = {"",
                                      "a b",
                                      "#c",
                                      "-d",
                                      "!active",
                                      "__proto__",
                                      "k\t",
                                      "k ",
                                      "(x",
                                      "a:b",
                                      "\xEF\xBB\xBF"
                                      "bom"};
    if (pick(0, 99) < 90) return good[pick(0, static_cast<int>(std::size(good)) - 1)];
    return bad[pick(0, static_cast<int>(std::size(bad)) - 1)];
  }

  std::string text() {
    static const char* const texts[] = {
        "plain", "",       "42",     "true", "null", "x #y",       "a // b",
        " lead", "trail ", "|",      "|+",   "'q'",  "two\nlines", "two\n  deeper",
        "end\n", "a\n\nb", "#start", "//x",  " #x ", "nan",        "3.0",
        "w",     "v",      "u",      "t",    "s",    "r"};
    return texts[pick(0, static_cast<int>(std::size(texts)) - 1)];
  }

  Value value(int depth) {
    const int r = pick(0, depth > 3 ? 6 : 10);
    switch (r) {
      case 0:
      case 1:
        return Value(std::string_view(text()));
      case 2:
        return Value(static_cast<std::int64_t>(pick(-5, 5)));
      case 3: {
        static const double floats[] = {1.5, -0.0, 1e300, std::nan(""),
                                        std::numeric_limits<double>::infinity()};
        return Value(floats[pick(0, 4)]);
      }
      case 4:
        return Value(pick(0, 1) == 1);
      case 5:
        return Value(nullptr);
      case 6:
        return Value::empty_object();
      case 7:
      case 8: {
        Array a;
        const int n = pick(0, 4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        const int n = pick(1, 4);
        for (int i = 0; i < n; ++i) o.insert(key(), value(depth + 1));
        return Value(std::move(o));
      }
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

TEST(Emitter, RandomValuesGiveTheSerializersTextOrRefusal) {
  Values gen(7);
  int failures = 0, written = 0;
  for (int i = 0; i < 20000 && failures < 5; ++i) {
    const Value v = gen.document();
    const std::string want = outcome(serialize(v, 0));
    const std::string got = emitted(v);
    written += want.starts_with("text:");
    if (got != want) {
      ++failures;
      ADD_FAILURE() << "value " << i << "\nserializer: " << want << "\nemitter:    " << got;
    }
  }
  // Both outcomes are exercised, not only refusals.
  EXPECT_GT(written, 2000);
  EXPECT_LT(written, 18000);
}

TEST(Emitter, DepthLimitsAndTheTopLevel) {
  // Objects nested to the reader's limit and one past it, at a key and in a list.
  auto nest = [](int levels, bool in_list) {
    Value v(std::int64_t{1});
    for (int i = 0; i < levels; ++i) {
      Object o;
      o.insert("k", std::move(v));
      v = Value(std::move(o));
      if (in_list && i % 2 == 1) v = Value(Array{std::move(v)});
    }
    Object root;
    root.insert("r", std::move(v));
    return Value(std::move(root));
  };
  for (int levels : {126, 127, 128, 200}) {
    for (bool in_list : {false, true}) {
      const Value v = nest(levels, in_list);
      EXPECT_EQ(emitted(v), outcome(serialize(v, 0))) << levels << " " << in_list;
    }
  }
  Object one;
  one.insert("a", Value(std::int64_t{1}));
  const Value doc(std::move(one));
  for (int depth : {0, 3, 127, 128}) EXPECT_EQ(emitted(doc, depth), outcome(serialize(doc, depth))) << depth;
  for (const Value& top : {Value(std::int64_t{1}), Value(Array{}), Value(std::string_view("s"))}) {
    EXPECT_EQ(emitted(top), outcome(serialize(top, 0)));
  }
}
