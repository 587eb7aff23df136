// The resolution budget: documents that copy each other's copies, files that
// include themselves several times and module calls that burn their fuel all
// stop at the budget of one resolution instead of growing without bound.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kivo/engine/engine.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/engine/wasm_marker.hpp"
#include "kivo/json/writer.hpp"
#include "common/time_budget.hpp"
#include "common/temp_dir.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Total nodes of a value, walked iteratively.
std::size_t node_count(const Value& v) {
  std::size_t n = 0;
  std::vector<const Value*> stack{&v};
  while (!stack.empty()) {
    const Value* x = stack.back();
    stack.pop_back();
    ++n;
    if (x->is_array()) {
      for (const Value& item : x->as_array()) stack.push_back(&item);
    } else if (x->is_object()) {
      for (const auto& [k, item] : x->as_object()) stack.push_back(&item);
    }
  }
  return n;
}

Value resolved(const std::string& text, Options options = {}) {
  ParseResult r = parse_with(text, true, true);
  resolve(r, options);
  return std::move(r.root);
}

const Value& at(const Value& v, std::string_view key) {
  const Value* found = v.as_object().find(key);
  EXPECT_NE(found, nullptr) << key;
  static const Value missing;
  return found ? *found : missing;
}

// A short JSON text of a value, for readable failures.
std::string json(const Value& v) {
  std::string s = to_canonical_json(v);
  return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}
// The value every budget refusal stores.
const std::string LIMIT_ERR = "LIMIT_ERR: resolution budget exceeded";
const std::string kLimit = "\"" + LIMIT_ERR + "\"";

Options small_budget(std::size_t bytes, std::uint64_t fuel = ResolutionBudget::DEFAULT_FUEL) {
  Options o;
  o.env.emplace();
  o.resolution = std::make_shared<ResolutionState>(ResolutionBudget(bytes, fuel));
  return o;
}

using test::TempDir;

// Each object holds two references to the one before: 2^60 copies of the
// first value if nothing stopped it.
TEST(Budget, DoublingReferencesStop) {
  std::string text = "!active\nk0 " + std::string(1000, 'x') + "\n";
  for (int i = 1; i <= 60; ++i) {
    text += "k" + std::to_string(i) + "\n  a:ref k" + std::to_string(i - 1) + "\n  b:ref k" +
            std::to_string(i - 1) + "\n";
  }
  auto start = std::chrono::steady_clock::now();
  Value root = resolved(text);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0 * test::kTimeScale);
  // The level where the budget ran out holds error texts, and the levels
  // above copy those short texts instead of the doubling values.
  EXPECT_NE(to_canonical_json(at(root, "k60")).find(LIMIT_ERR), std::string::npos);
  // Early levels are whole: k3 holds 8 copies of the text.
  EXPECT_EQ(at(at(at(at(root, "k3"), "a"), "b"), "a"), Value(std::string(1000, 'x')));
  EXPECT_LT(node_count(root), std::size_t{4} << 20);
}

TEST(Budget, CopiesAndGrowthArePaidFor) {
  const std::string big = "big\n" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "  k" + std::to_string(i) + " " + std::string(100, 'v') + "\n";
    return s;
  }();
  ResolutionBudget probe;
  ASSERT_TRUE(probe.charge(at(resolved("!active\n" + big), "big")));
  // Two copies of `big` fit in two and a half, the third does not.
  const std::size_t copy = ResolutionBudget::DEFAULT_BYTES - probe.bytes_left();
  const std::size_t room = copy * 5 / 2;
  Value root =
      resolved("!active\n" + big + "a:ref big\nb:alias big\nc:ref big\nd:ref big\n", small_budget(room));
  EXPECT_TRUE(at(root, "a").is_object()) << json(at(root, "a"));
  EXPECT_TRUE(at(root, "b").is_object()) << json(at(root, "b"));
  EXPECT_EQ(json(at(root, "c")), kLimit);
  EXPECT_EQ(json(at(root, "d")), kLimit);

  // Heirs pay for what they inherit.
  root = resolved("!active\n" + big + "h1:inherit big\nh2:inherit big\nh3:inherit big\n", small_budget(room));
  EXPECT_TRUE(at(root, "h1").is_object());
  EXPECT_EQ(json(at(root, "h3")), kLimit);

  // Placeholders that multiply a long text.
  root = resolved("!active\nt " + std::string(4000, 't') + "\nu {t}{t}{t}\nv {t}{t}{t}\nw {t}{t}{t}\n",
                  small_budget(20000));
  EXPECT_EQ(at(root, "u").as_string().size(), 12000u);
  EXPECT_EQ(json(at(root, "w")), kLimit);
}

// A file that includes itself three times: 3^16 loads at the include limit
// if every level loaded all of them.
TEST(Budget, IncludeFanOutStops) {
  TempDir dir{"kivo-budget"};
  dir.write("f.kivo", "!active\na:include f.kivo\nb:include f.kivo\nc:include f.kivo\nv 1\n");
  Options o;
  o.env.emplace();
  o.base_path = dir.path().string();
  auto start = std::chrono::steady_clock::now();
  Value root = resolved("!active\nx:include f.kivo\n", o);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0 * test::kTimeScale);
  EXPECT_LT(node_count(root), std::size_t{4} << 20);

  // A file included once per level (itself, down to the include limit)
  // loads once per level: 16 loads, far below the budget.
  dir.write("self.kivo", "!active\nme:include self.kivo\n");
  root = resolved("!active\nx:include self.kivo\n", o);
  const Value* node = &at(root, "x");
  int depth = 1;
  while (node->is_object() && node->as_object().find("me")->is_object()) {
    node = node->as_object().find("me");
    ++depth;
  }
  EXPECT_EQ(depth, 16);
  EXPECT_EQ(*node->as_object().find("me"), Value("INCLUDE_ERR: max include depth (16) exceeded"));
}

// A file is read and parsed once per resolution, and those bytes are what
// its first load costs; each further load costs LOAD_COST and what it adds.
// Loads used to cost a flat LOAD_COST and read and parse the file every time:
// 50 keys watching a 10 MB file took seconds, and a 1 MB file that includes
// itself twice ran for minutes.
TEST(Budget, FilesAreReadOnceAndPaidByTheByte) {
  TempDir dir{"kivo-budget"};
  std::string pad;
  for (int i = 0; i < 10000; ++i) pad += "# " + std::string(98, 'x') + "\n";  // 1,000,000 bytes
  dir.write("data.kivo", "k v\n" + pad);
  std::string text = "!active\n";
  for (int i = 0; i < 50; ++i) text += "w" + std::to_string(i) + ":watch:k data.kivo\n";
  for (int i = 0; i < 50; ++i) text += "i" + std::to_string(i) + ":include data.kivo\n";
  const std::size_t budget = std::size_t{64} << 20;
  Options o = small_budget(budget);
  o.base_path = dir.path().string();
  Value root = resolved(text, o);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(at(root, "w" + std::to_string(i)), Value("v")) << i;
    EXPECT_EQ(json(at(root, "i" + std::to_string(i))), "{\"k\":\"v\"}") << i;
  }
  const std::size_t spent = budget - o.resolution->budget.bytes_left();
  const std::size_t file = 4 + pad.size();
  // Read once and parsed once (both charged), then 100 cheap loads.
  EXPECT_GE(spent, 2 * file);
  EXPECT_LT(spent, 2 * file + 100 * (ResolutionBudget::LOAD_COST + 1024));

  // 50 keys over a 10 MB JSON file: one read, one JSON parse.
  std::string big = "{\"db\": {\"port\": 5432}, \"pad\": [";
  while (big.size() < 10'000'000) big += "\"" + std::string(90, 'p') + "\",";
  big += "0]}";
  dir.write("data.json", big);
  text = "!active\n";
  for (int i = 0; i < 50; ++i) text += "j" + std::to_string(i) + ":watch:db.port data.json\n";
  o = small_budget(ResolutionBudget::DEFAULT_BYTES);
  o.base_path = dir.path().string();
  auto start = std::chrono::steady_clock::now();
  root = resolved(text, o);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(at(root, "j" + std::to_string(i)), Value(5432)) << i;
  EXPECT_LT(ResolutionBudget::DEFAULT_BYTES - o.resolution->budget.bytes_left(), 3 * big.size());
  EXPECT_LT(seconds, 2.0 * test::kTimeScale);

  // The 1 MB file including itself twice per level: its bytes are paid once,
  // the fan-out of loads stops at the budget (16,000 loads here, each of
  // which used to read and parse the megabyte again).
  dir.write("twice.kivo", "!active\na:include twice.kivo\nb:include twice.kivo\n" + pad);
  o = small_budget(std::size_t{64} << 20);
  o.base_path = dir.path().string();
  start = std::chrono::steady_clock::now();
  root = resolved("!active\nx:include twice.kivo\n", o);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(to_canonical_json(root).find(LIMIT_ERR), std::string::npos);
  EXPECT_LT(seconds, 2.0 * test::kTimeScale);

  // Two different files are two reads: the second 1 MB file no longer fits.
  dir.write("other.kivo", "k w\n" + pad);
  o = small_budget(std::size_t{3} << 20);
  o.base_path = dir.path().string();
  root = resolved("!active\na:watch:k data.kivo\nb:watch:k other.kivo\n", o);
  EXPECT_EQ(at(root, "a"), Value("v"));
  EXPECT_EQ(json(at(root, "b")), kLimit);
}

// Every call of a looping module burns its 10,000,000 units; a pool of
// 25,000,000 serves two and a half of them, then calls fail at once.
TEST(Budget, ModuleFuelIsPooled) {
  TempDir dir{"kivo-budget"};
  dir.write("kivo_packages/@t/p/kivo-pkg.kivo", "type markers\n");
  fs::create_directories(dir.path() / "kivo_packages/@t/p/src");
  fs::copy_file(fs::path(KIVO_TEST_DATA) / "wasm" / "marker_probe.wasm",
                dir.path() / "kivo_packages/@t/p/src/main.wasm");
  Options o = small_budget(ResolutionBudget::DEFAULT_BYTES, 25'000'000);
  o.base_path = dir.path().string();
  std::string text = "!active\n!use @t/p\n";
  for (int i = 0; i < 50; ++i) text += "k" + std::to_string(i) + ":probe:i v\n";
  auto start = std::chrono::steady_clock::now();
  Value root = resolved(text, o);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The first two calls run out of their own 10 million: the module's fault.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json(at(root, "k" + std::to_string(i))), "\"WASM_ERR: kivo_apply failed: out of fuel\"") << i;
  }
  // The third gets the 5 million left in the pool and runs dry with it; then
  // not even an instance is set up. Both are the resolution's budget.
  for (int i = 2; i < 50; ++i) {
    EXPECT_EQ(json(at(root, "k" + std::to_string(i))), "\"LIMIT_ERR: resolution budget exceeded\"") << i;
  }
  // Fifty full calls would take several seconds; the pool ran dry after three.
  EXPECT_LT(seconds, 2.0 * test::kTimeScale);
}

// Discovery pays from the resolution's fuel, once per distinct module: 300
// `!use` lines of one module (whose discovery runs about 1.2 million
// instructions) used to run discovery 300 times on fresh fuel each. A second
// package shipping the same bytes reuses the same outcome; other bytes are
// loaded on their own.
TEST(Budget, ModulesAreDiscoveredOncePerResolution) {
  TempDir dir{"kivo-budget"};
  const fs::path wasm = fs::path(KIVO_TEST_DATA) / "wasm";
  for (const auto& [package, file] :
       {std::pair{"slow", "markers_slow.wasm"}, std::pair{"copy", "markers_slow.wasm"},
        std::pair{"probe", "marker_probe.wasm"}}) {
    dir.write(std::string("kivo_packages/@t/") + package + "/kivo-pkg.kivo", "type markers\n");
    fs::create_directories(dir.path() / "kivo_packages/@t" / package / "src");
    fs::copy_file(wasm / file, dir.path() / "kivo_packages/@t" / package / "src/main.wasm");
  }
  // Room for two discoveries of the slow module, not three.
  const std::uint64_t pool = 3'000'000;
  Options o = small_budget(ResolutionBudget::DEFAULT_BYTES, pool);
  o.base_path = dir.path().string();
  std::string text = "!active\n";
  for (int i = 0; i < 300; ++i) text += "!use @t/slow as s" + std::to_string(i) + "\n";
  text += "!use @t/copy\n!use @t/probe\nk:slow v\nu:upper v\n";
  ParseResult r = parse_with(text, true, true);
  resolve(r, o);

  const std::string taken = "\"WASM_ERR: marker 'slow' already registered by another module\"";
  for (int i = 1; i < 300; ++i) EXPECT_EQ(json(at(r.root, "s" + std::to_string(i))), taken) << i;
  EXPECT_EQ(json(at(r.root, "copy")), taken);
  EXPECT_EQ(json(at(r.root, "u")), "\"V\"");  // the probe was discovered and called
  EXPECT_EQ(o.resolution->wasm_modules().size(), 2u);
  const std::uint64_t spent = pool - o.resolution->budget.fuel_left();
  EXPECT_GT(spent, 1'000'000u);
  EXPECT_LT(spent, 2'000'000u);
}

}  // namespace
}  // namespace kivo
