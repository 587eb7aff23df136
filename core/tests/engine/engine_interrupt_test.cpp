// Stopping long core work through an installed Interrupt: where the parser,
// the resolution and marker modules poll it, what an interrupted call leaves
// behind (nothing written), and that polling changes no result and no fuel
// account when the Interrupt never asks to stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kivo/engine/engine.hpp"
#include "kivo/support/interrupt.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/engine/wasm_marker.hpp"

#include "common/interrupt_counter.hpp"

using namespace kivo;
using kivo::test::Counter;

namespace {

namespace fs = std::filesystem;

// Builds n lines of the form "k0 0", "k1 1", and so on, one integer key per line. The line count
// decides how many parser polls fall inside the text: 10000 lines cross 4096 and 8192 but not
// 12288.
std::string keys(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + " " + std::to_string(i) + "\n";
  return text;
}

// The process id in the name keeps test processes running at the same time apart. Removing the
// directory first clears whatever an earlier run left, so the lock-file checks start from an empty
// directory.
fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// EXPECT is used rather than ASSERT because ASSERT cannot be used in a function returning a value;
// an unreadable file gives an empty byte vector.
std::vector<std::uint8_t> module_file(const std::string& name) {
  const auto path = fs::path(KIVO_TEST_DATA) / "wasm" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// current_interrupt() follows the innermost live scope and falls back to the enclosing one when a
// scope ends. As the expectations show, b asks to stop on its first poll and a never does, and
// status() turns false once its Interrupt has asked to stop.
TEST(Interrupt, ScopesNestAndRestore) {
  EXPECT_EQ(current_interrupt(), nullptr);
  EXPECT_FALSE(interrupted());
  Counter a, b{0, 1};
  Interrupt outer(&Counter::check, &a), inner(&Counter::check, &b);
  {
    InterruptScope s1(outer);
    {
      InterruptScope s2(inner);
      EXPECT_EQ(current_interrupt(), &inner);
      EXPECT_TRUE(interrupted());
      EXPECT_TRUE(interrupted());  // sticky, without asking again
      EXPECT_EQ(b.polls, 1);
      EXPECT_FALSE(inner.status());
    }
    EXPECT_EQ(current_interrupt(), &outer);
    EXPECT_FALSE(interrupted());
    EXPECT_TRUE(outer.status());
  }
  EXPECT_EQ(current_interrupt(), nullptr);
}

TEST(Interrupt, ParserPollsEvery4096LinesAndStopsThere) {
  const std::string text = keys(10000);
  const ParseResult plain = parse_with(text, true, true);
  ASSERT_EQ(plain.root.as_object().size(), 10000u);

  Counter never;
  Interrupt quiet(&Counter::check, &never);
  {
    InterruptScope scope(quiet);
    const ParseResult polled = parse_with(text, true, true);
    EXPECT_EQ(polled.root, plain.root);
  }
  EXPECT_EQ(never.polls, 2);  // after lines 4096 and 8192

  Counter second{0, 2};
  Interrupt stop(&Counter::check, &second);
  InterruptScope scope(stop);
  const ParseResult cut = parse_with(text, true, true);
  EXPECT_EQ(cut.root.as_object().size(), 8192u);
  EXPECT_FALSE(stop.status());
}

TEST(Interrupt, StoppedResolutionWritesNoLockFile) {
  const fs::path dir = fresh_dir("kivo-interrupt-lock");
  Options options;
  options.base_path = dir.string();
  const std::string text = "!active\nid:once\nsum:calc 1 + 2\nlast:calc 2 + 2\n";

  Counter never;
  Interrupt quiet(&Counter::check, &never);
  {
    InterruptScope scope(quiet);
    ParseResult doc = parse_with(text, true, true);
    resolve(doc, options);
    EXPECT_EQ(*doc.root.as_object().find("sum"), Value(std::int64_t{3}));
    EXPECT_EQ(never.polls, 3);  // one per key with markers
  }
  ASSERT_TRUE(fs::exists(dir / ".kivo.lock"));
  fs::remove(dir / ".kivo.lock");

  // The stop comes at the second poll, taken before the second key with markers: "id" is already
  // resolved, while the later keys keep their unresolved values, such as the raw text "2 + 2".
  Counter second{0, 2};
  Interrupt stop(&Counter::check, &second);
  {
    InterruptScope scope(stop);
    ParseResult doc = parse_with(text, true, true);
    resolve(doc, options);
    EXPECT_FALSE(stop.status());
    // "id" was resolved before the stop, "sum" and "last" were not.
    EXPECT_TRUE(doc.root.as_object().find("id")->is_string());
    EXPECT_EQ(*doc.root.as_object().find("last"), Value("2 + 2"));
  }
  // Although "id" got a value, an interrupted resolution writes no lock file, so that value is not
  // recorded.
  EXPECT_FALSE(fs::exists(dir / ".kivo.lock"));
  fs::remove_all(dir);
}

TEST(Interrupt, ModuleCallsPollInTheFuelCheckAndKeepTheirAccount) {
  auto m = WasmMarkerModule::from_bytes(module_file("marker_probe.wasm"), {});
  ASSERT_TRUE(m) << m.error();
  const std::string loop[] = {"i"};
  const std::string echo[] = {"x"};

  // Both runs start from the same pool of 50,000,000 so that the fuel left afterwards can be
  // compared directly.
  for (const auto& args : {std::span<const std::string>(loop), std::span<const std::string>(echo)}) {
    std::uint64_t plain_pool = 50'000'000;
    auto plain = m->apply("probe", args, Value("v"), &plain_pool);
    Counter never;
    Interrupt quiet(&Counter::check, &never);
    InterruptScope scope(quiet);
    std::uint64_t polled_pool = 50'000'000;
    auto polled = m->apply("probe", args, Value("v"), &polled_pool);
    EXPECT_EQ(plain, polled);
    EXPECT_EQ(plain_pool, polled_pool);
    // Comparing data pointers picks out the loop case among the two spans.
    if (args.data() == loop) {
      EXPECT_EQ(plain.error().message, "kivo_apply failed: out of fuel");
      // 10,000,000 units in slices of 1,048,576.
      EXPECT_EQ(never.polls, 9);
    }
  }

  // Stopping on the third poll ends the looping call with an "interrupted" error rather than
  // running out of fuel; this call passes no fuel pool.
  Counter third{0, 3};
  Interrupt stop(&Counter::check, &third);
  InterruptScope scope(stop);
  auto cut = m->apply("probe", loop, Value("v"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "kivo_apply failed: interrupted");
}
