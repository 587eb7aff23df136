// Marker modules: loading and discovery errors, the calling convention with
// its error texts and limits, the JSON bridge and the runtime's name index.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kivo/engine/wasm_marker.hpp"
#include "kivo/json/writer.hpp"

using namespace kivo;

namespace {

std::vector<std::uint8_t> module_file(const std::string& name) {
  const auto path = std::filesystem::path(KIVO_TEST_DATA) / "wasm" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

WasmMarkerModule load(const std::string& name) {
  auto m = WasmMarkerModule::from_bytes(module_file(name), {});
  if (!m) ADD_FAILURE() << name << ": " << m.error();
  return std::move(*m);
}

// The probe module's result for one behaviour letter, as text: the JSON of
// the value, or "ERR " and the message.
std::string probe(const WasmMarkerModule& m, const std::string& arg, const Value& v = Value("x")) {
  const std::string args[] = {arg};
  auto r = m.apply("probe", args, v);
  return r ? module_json(*r) : "ERR " + r.error().message;
}

}  // namespace

TEST(WasmMarker, LoadErrors) {
  const struct {
    const char* file;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"import.wasm", "WASM instantiation error: "},
      {"start_trap.wasm", "WASM instantiation error: unreachable"},
      {"hostile.wasm", "missing kivo_markers export: no function export named 'kivo_markers'"},
      {"markers_wrong_type.wasm",
       "missing kivo_markers export: 'kivo_markers' has type (i32) -> (i64), expected () -> (i64)"},
      {"markers_loop.wasm", "kivo_markers() call failed: out of fuel"},
      {"markers_empty.wasm", "kivo_markers() returned empty list"},
      {"markers_numbers.wasm", "kivo_markers() returned invalid JSON: expected an array of strings"},
      {"markers_no_memory.wasm", "WASM module missing memory export"},
      {"markers_oob.wasm", "kivo_markers() returned out-of-bounds pointer"},
      {"huge_table.wasm",
       "WASM instantiation error: table of 4294967295 elements exceeds the limit of 1048576"},
  };
  for (const auto& c : cases) {
    auto m = WasmMarkerModule::from_bytes(module_file(c.file), {});
    ASSERT_FALSE(m) << c.file;
    if (c.error.ends_with(": "))
      EXPECT_TRUE(m.error().starts_with(c.error)) << c.file << ": " << m.error();
    else
      EXPECT_EQ(m.error(), c.error) << c.file;
  }

  std::vector<std::uint8_t> big = module_file("marker_probe.wasm");
  big.resize(WASM_MAX_MODULE_BYTES + 1);
  auto m = WasmMarkerModule::from_bytes(big, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "WASM module too large (2097153 bytes, max 2097152)");
  // At the limit the size passes and the padding (not a section) fails to compile.
  big.resize(WASM_MAX_MODULE_BYTES);
  m = WasmMarkerModule::from_bytes(big, {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("WASM compile error: ")) << m.error();
}

TEST(WasmMarker, Discovery) {
  const WasmPermissions perms{true, false, true};
  auto m = WasmMarkerModule::from_bytes(module_file("marker_probe.wasm"), perms);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->markers(), (std::vector<std::string>{"upper", "probe"}));
  EXPECT_EQ(m->permissions(), perms);
  EXPECT_FALSE(m->fuel_limit());
}

// Each behaviour of the probe module, then a normal call on the same
// module: a failed call leaves nothing behind.
TEST(WasmMarker, ApplyResultsAndErrors) {
  const WasmMarkerModule m = load("marker_probe.wasm");
  const struct {
    const char* arg;
    const char* want;
  } cases[] = {
      {"a", R"([1,2.5,"x"])"},
      {"b", "ERR WASM marker 'probe' error: bad"},
      {"c", "1"},
      {"d", "ERR kivo_apply output missing 'value' field"},
      {"e", "ERR kivo_apply returned invalid length"},
      {"f", "ERR kivo_apply returned out-of-bounds pointer"},
      {"g", "ERR kivo_apply returned invalid UTF-8"},
      {"h", "ERR kivo_apply returned invalid JSON: "},
      {"i", "ERR kivo_apply failed: out of fuel"},
      {"j", "ERR kivo_apply failed: call stack exhausted"},
      {"k", R"("grown")"},
      {"l", "ERR kivo_apply returned invalid length"},
      {"m", "ERR kivo_apply failed: unreachable"},
      {"n", "ERR kivo_apply failed: out of bounds memory access"},
      {"o", "1"},  // a fresh instance per call: its counter always starts at 0
  };
  for (const auto& c : cases) {
    const std::string got = probe(m, c.arg);
    if (std::string_view(c.want).ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << c.arg << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.arg;
    auto up = m.apply("upper", {}, Value("ok"));
    ASSERT_TRUE(up) << "after " << c.arg << ": " << up.error().message;
    EXPECT_EQ(*up, Value("OK"));
  }
  // The list value keeps its types.
  auto list = m.apply("probe", std::vector<std::string>{"a"}, Value());
  ASSERT_TRUE(list && list->is_array());
  EXPECT_TRUE(list->as_array()[0].is_int());
  EXPECT_TRUE(list->as_array()[1].is_float());
}

// The exact input text the module receives (echoed back as an object).
TEST(WasmMarker, InputText) {
  const WasmMarkerModule m = load("marker_probe.wasm");
  Object obj;
  obj.insert("b", Value(1));
  obj.insert("a", Value(Array{Value(true), Value()}));
  const struct {
    std::vector<std::string> args;
    Value value;
    const char* want;
  } cases[] = {
      {{}, Value(7), R"({"args":[],"marker":"probe","value":"7"})"},
      {{}, Value("7"), R"({"args":[],"marker":"probe","value":"7"})"},
      {{}, Value::secret("hidden"), R"({"args":[],"marker":"probe","value":"[SECRET]"})"},
      {{}, Value(), R"({"args":[],"marker":"probe","value":"null"})"},
      {{"2", "x\"y"},
       Value(std::move(obj)),
       R"({"args":["2","x\"y"],"marker":"probe","value":"{\"b\":1,\"a\":[true,null]}"})"},
      {{"1"}, Value(1e16), R"({"args":["1"],"marker":"probe","value":"1e16"})"},
      {{"1"}, Value("tab\there\x01\b\f"), R"({"args":["1"],"marker":"probe","value":"tab\there\u0001\b\f"})"},
  };
  for (const auto& c : cases) {
    auto r = m.apply("probe", c.args, c.value);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(module_json(*r), c.want);
  }
}

TEST(WasmMarker, UpperAndLimits) {
  WasmMarkerModule m = load("marker_probe.wasm");
  auto r = m.apply("upper", {}, Value("h\xc3\xa9llo \"w\"\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Value("H\xc3\xa9LLO \"W\"\n"));

  // 262,144 bytes of input in all: the value text fits exactly.
  const std::size_t frame = std::string(R"({"args":[],"marker":"upper","value":""})").size();
  r = m.apply("upper", {}, Value(std::string(WASM_MAX_IO_BYTES - frame + 1, 'a')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "marker input too large");
  // Within the limit, but larger than the module's input buffer.
  r = m.apply("upper", {}, Value(std::string(WASM_MAX_IO_BYTES - frame, 'a')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "memory write failed: out of bounds memory access");
  // A long value that fits: the output is as long, and the fuel limit bites
  // when it is lowered (above the 16,000 or so that setting up the instance
  // costs, far below what the loop needs).
  const std::string long_text(100'000, 'b');
  r = m.apply("upper", {}, Value(long_text));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->as_string(), std::string(100'000, 'B'));
  m.set_fuel_limit(100'000);
  r = m.apply("upper", {}, Value(long_text));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "kivo_apply failed: out of fuel");
}

TEST(WasmMarker, RuntimeIndex) {
  WasmMarkerRuntime rt;
  EXPECT_FALSE(rt.has_markers());
  EXPECT_EQ(rt.apply("upper", {}, Value("a")).error().message, "no WASM module provides marker 'upper'");

  ASSERT_TRUE(rt.register_module("@kivo/probe", load("marker_probe.wasm")));
  EXPECT_TRUE(rt.has_markers());
  EXPECT_TRUE(rt.provides("upper"));
  EXPECT_TRUE(rt.provides("probe"));

  // A module sharing one name is refused whole; so is one naming itself twice.
  auto r = rt.register_module("other", load("markers_conflict.wasm"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "marker 'upper' already registered by another module");
  EXPECT_FALSE(rt.provides("other"));
  r = rt.register_module("dup", load("markers_dup.wasm"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "marker 'd' already registered by another module");
  EXPECT_FALSE(rt.provides("d"));
  ASSERT_EQ(rt.modules().size(), 1u);
  EXPECT_EQ(rt.modules()[0].package, "@kivo/probe");

  auto v = rt.apply("upper", {}, Value("abc"));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, Value("ABC"));
}

// Discovery draws from a fuel pool when given one: markers_slow.wasm runs
// about 1.2 million instructions before it answers. A cache loads each
// distinct module once, then hands out its outcome with the permissions of
// each load.
TEST(WasmMarker, DiscoveryFuelAndCache) {
  const auto slow = module_file("markers_slow.wasm");
  const struct {
    std::uint64_t pool;
    std::string error;  // empty: loads
  } cases[] = {
      {500'000, "kivo_markers() call failed: out of fuel"},
      {0, "WASM instantiation error: out of fuel"},
      {2'000'000, ""},
  };
  for (const auto& c : cases) {
    std::uint64_t pool = c.pool;
    auto m = WasmMarkerModule::from_bytes(slow, {}, &pool);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_GT(c.pool - pool, 1'000'000u);
      EXPECT_LT(c.pool - pool, 1'500'000u);
    } else {
      ASSERT_FALSE(m) << c.pool;
      EXPECT_EQ(m.error(), c.error);
      EXPECT_EQ(pool, 0u);
    }
  }

  WasmModuleCache cache;
  std::uint64_t pool = 10'000'000;
  auto first = cache.load(slow, {}, &pool);
  ASSERT_TRUE(first) << first.error();
  const std::uint64_t after_first = pool;
  EXPECT_LT(after_first, 9'000'000u);
  auto again = cache.load(slow, WasmPermissions{true, true, false}, &pool);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pool, after_first);
  EXPECT_EQ(again->markers(), (std::vector<std::string>{"slow"}));
  EXPECT_EQ(again->permissions(), (WasmPermissions{true, true, false}));
  // Refusals are kept too: the endless loop burns what is left, once.
  const auto loop = module_file("markers_loop.wasm");
  auto refused = cache.load(loop, {}, &pool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "kivo_markers() call failed: out of fuel");
  EXPECT_EQ(pool, 0u);
  pool = 5'000'000;
  refused = cache.load(loop, {}, &pool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "kivo_markers() call failed: out of fuel");
  EXPECT_EQ(pool, 5'000'000u);
  EXPECT_EQ(cache.size(), 2u);
}

// Running out of fuel is the module's fault when the call had its own limit,
// and the resolution's budget when the pool had cut the call below it.
TEST(WasmMarker, PoolExhaustionIsTheBudgets) {
  WasmMarkerModule m = load("marker_probe.wasm");
  using K = WasmMarkerError::Kind;
  const struct {
    std::uint64_t pool;
    std::optional<std::uint64_t> limit;
    const char* arg;
    std::optional<K> kind;  // absent: the call succeeds
    const char* message;
  } cases[] = {
      {50'000'000, std::nullopt, "i", K::Module, "kivo_apply failed: out of fuel"},
      {WASM_DEFAULT_FUEL, std::nullopt, "i", K::Module, "kivo_apply failed: out of fuel"},
      {5'000'000, std::nullopt, "i", K::Budget, "kivo_apply failed: out of fuel"},
      {0, std::nullopt, "i", K::Budget, "WASM instantiation error: out of fuel"},
      {5'000'000, 1'000'000, "i", K::Module, "kivo_apply failed: out of fuel"},
      {5'000'000, std::nullopt, "j", K::Module, "kivo_apply failed: call stack exhausted"},
      {5'000'000, std::nullopt, "m", K::Module, "kivo_apply failed: unreachable"},
      {5'000'000, std::nullopt, "c", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    m.set_fuel_limit(c.limit);
    std::uint64_t pool = c.pool;
    const std::string args[] = {c.arg};
    auto r = m.apply("probe", args, Value("x"), &pool);
    ASSERT_EQ(r.has_value(), !c.kind) << c.pool << " " << c.arg;
    if (!r) {
      EXPECT_EQ(r.error().kind, *c.kind) << c.pool << " " << c.arg;
      EXPECT_EQ(r.error().message, c.message) << c.pool << " " << c.arg;
    }
  }
}
