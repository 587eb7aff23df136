// Fuel and fused sequences through the public API. The interpreter charges
// fuel per block and runs common sequences as one op; neither may show:
// fuel runs out at the same instruction, with the same effects and the same
// fuel left, as paying one unit per instruction, and a fused sequence gives
// what the same instructions give one by one, traps included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wasm_bytes.hpp"
#include "kivo/wasm/wasm.hpp"

using namespace kivo::wasm;

namespace {

using kivo::test::Bytes;
using kivo::test::put_leb;
using kivo::test::put_section;

// One exported function "f" of type (i32, i32, i64) -> (i32) with one page
// of memory; its body is `ops` (the final end is added).
Bytes function_module(const Bytes& ops) {
  Bytes out = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
  put_section(out, 1, {0x01, 0x60, 0x03, 0x7F, 0x7F, 0x7E, 0x01, 0x7F});
  put_section(out, 3, {0x01, 0x00});
  put_section(out, 5, {0x01, 0x00, 0x01});
  put_section(out, 7, {0x01, 0x01, 'f', 0x00, 0x00});
  Bytes body = {0x00};  // no locals beyond the parameters
  body.insert(body.end(), ops.begin(), ops.end());
  body.push_back(0x0B);
  Bytes code = {0x01};
  put_leb(code, static_cast<std::uint32_t>(body.size()));
  code.insert(code.end(), body.begin(), body.end());
  put_section(out, 10, code);
  return out;
}

std::shared_ptr<const CompiledModule> compile_ok(const Bytes& bytes) {
  auto cm = compile(bytes);
  EXPECT_TRUE(cm) << cm.error().message;
  return cm ? *cm : nullptr;
}

struct Outcome {
  std::expected<std::vector<Val>, WasmError> result;
  std::uint64_t fuel_left;
  std::vector<std::uint8_t> memory;
};

// Calls f(x, y, z) on a fresh instance with `fuel`, memory filled with a
// pattern first.
Outcome run(const std::shared_ptr<const CompiledModule>& cm, std::uint64_t fuel, std::uint32_t x,
            std::uint32_t y, std::uint64_t z) {
  auto inst = Instance::create(cm, 1'000'000);
  EXPECT_TRUE(inst);
  auto mem = (*inst)->memory();
  for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<std::uint8_t>(i * 7 + 3);
  (*inst)->set_fuel(fuel);
  const Val args[] = {Val::i32(x), Val::i32(y), Val{ValType::I64, z}};
  auto r = (*inst)->call("f", args);
  mem = (*inst)->memory();
  return {std::move(r), (*inst)->fuel(), std::vector<std::uint8_t>(mem.begin(), mem.end())};
}

std::uint32_t load_u32(const std::vector<std::uint8_t>& m, std::size_t at) {
  return m[at] | m[at + 1] << 8 | m[at + 2] << 16 | static_cast<std::uint32_t>(m[at + 3]) << 24;
}

// Loops of the shape compiled C has, each iteration storing a count at
// address 0, so what ran before the fuel ran out is visible. Instructions
// that cost fuel are those of the code as validated: block, loop and end
// are free, br_if and br are one instruction, the function's end returns.
//   count: f(n) stores i + 1, i += 1, loops while i < n, returns i.
//          13 instructions per iteration, the store the 5th; 2 to return.
//   trap:  f(n) stores i + 1, divides 1000 by n - i, i += 1, loops for
//          ever: the division by zero when i = n ends it. 16 instructions
//          per iteration, the store the 5th, the division the 10th.
const Bytes kCountLoop = {
    0x03, 0x40,                                // loop
    0x41, 0x00, 0x20, 0x01, 0x41, 0x01, 0x6A,  //   i32.const 0; local.get 1; i32.const 1; i32.add
    0x36, 0x02, 0x00,                          //   i32.store
    0x20, 0x01, 0x41, 0x01, 0x6A, 0x21, 0x01,  //   local.set 1 (local.get 1 + 1)
    0x20, 0x01, 0x20, 0x00, 0x49, 0x0D, 0x00,  //   br_if 0 (local.get 1 < local.get 0)
    0x0B,                                      // end
    0x20, 0x01,                                // local.get 1
};
//   while_ne:  f(n) stores i + 1, then i = i + 1 (tee'd), loops while i != n
//          (or, const_ne, while i != 7). 12 instructions per iteration, the
//          store the 5th; 2 to return.
const Bytes kWhileNe = {
    0x03, 0x40,                                // loop
    0x41, 0x00, 0x20, 0x01, 0x41, 0x01, 0x6A,  //   i32.const 0; local.get 1; i32.const 1; i32.add
    0x36, 0x02, 0x00,                          //   i32.store
    0x20, 0x01, 0x41, 0x01, 0x6A, 0x22, 0x01,  //   local.tee 1 (local.get 1 + 1)
    0x20, 0x00, 0x47, 0x0D, 0x00,              //   br_if 0 (local.get 0 != it)
    0x0B,                                      // end
    0x20, 0x01,                                // local.get 1
};
const Bytes kConstNe = {
    0x03, 0x40,                                // loop
    0x41, 0x00, 0x20, 0x01, 0x41, 0x01, 0x6A,  //   i32.const 0; local.get 1; i32.const 1; i32.add
    0x36, 0x02, 0x00,                          //   i32.store
    0x20, 0x01, 0x41, 0x01, 0x6A, 0x22, 0x01,  //   local.tee 1 (local.get 1 + 1)
    0x41, 0x07, 0x47, 0x0D, 0x00,              //   br_if 0 (it != 7)
    0x0B,                                      // end
    0x20, 0x01,                                // local.get 1
};
const Bytes kTrapLoop = {
    0x03, 0x40,                                // loop
    0x41, 0x00, 0x20, 0x01, 0x41, 0x01, 0x6A,  //   i32.const 0; local.get 1; i32.const 1; i32.add
    0x36, 0x02, 0x00,                          //   i32.store
    0x41, 0xE8, 0x07, 0x20, 0x00, 0x20, 0x01,  //   i32.const 1000; local.get 0; local.get 1
    0x6B, 0x6E, 0x1A,                          //   i32.sub; i32.div_u; drop
    0x20, 0x01, 0x41, 0x01, 0x6A, 0x21, 0x01,  //   local.set 1 (local.get 1 + 1)
    0x0C, 0x00,                                //   br 0
    0x0B,                                      // end
    0x00,                                      // unreachable
};

TEST(WasmFuel, RunsOutAtTheInstructionOneUnitEachWouldStopAt) {
  const struct {
    const char* name;
    const Bytes* body;
    std::uint32_t n;
    std::uint64_t period, store_at;  // instructions per iteration; the store's place in it
    std::uint64_t last;              // instructions until the run ends (returns or traps)
    std::optional<WasmError> ends_with;
  } cases[] = {
      {"count", &kCountLoop, 5, 13, 5, 13 * 5 + 2, std::nullopt},
      {"while_ne", &kWhileNe, 6, 12, 5, 12 * 6 + 2, std::nullopt},
      {"const_ne", &kConstNe, 7, 12, 5, 12 * 7 + 2, std::nullopt},
      {"trap", &kTrapLoop, 3, 16, 5, 16 * 3 + 10,
       WasmError{WasmError::Kind::Trap, "integer divide by zero", std::nullopt}},
  };
  const WasmError out_of_fuel{WasmError::Kind::Limit, std::string(TRAP_OUT_OF_FUEL), std::nullopt};
  for (const auto& c : cases) {
    auto cm = compile_ok(function_module(*c.body));
    ASSERT_TRUE(cm);
    for (std::uint64_t fuel = 0; fuel <= c.last + 20; ++fuel) {
      const Outcome o = run(cm, fuel, c.n, 0, 0);
      const std::uint64_t ran = std::min(fuel, c.last);
      const std::uint64_t stores = ran < c.store_at ? 0 : (ran - c.store_at) / c.period + 1;
      const std::string at = std::string(c.name) + " with fuel " + std::to_string(fuel);
      // Until the first store, address 0 holds the fill pattern (3, 10, 17, 24).
      EXPECT_EQ(load_u32(o.memory, 0), stores ? stores : 0x18110A03u) << at;
      if (fuel < c.last || c.ends_with) {
        const WasmError& expected = fuel < c.last ? out_of_fuel : *c.ends_with;
        EXPECT_TRUE(!o.result && o.result.error() == expected) << at;
        EXPECT_EQ(o.fuel_left, fuel < c.last ? 0 : fuel - c.last) << at;
      } else {
        EXPECT_TRUE(o.result && (*o.result)[0].bits == c.n) << at;
        EXPECT_EQ(o.fuel_left, fuel - c.last) << at;
      }
    }
  }
}

// The sequences the interpreter fuses, each in a function of x = local 0,
// y = local 1 (i32) and z = local 2 (i64). The unfused twin runs the same
// instructions with `block br 0 end` between each two, a jump that cuts
// the block there, so nothing can be fused and each costs one unit more.
struct Sequence {
  const char* name;
  bool branches;  // some splits may be jumped over
  std::vector<Bytes> ins;
};

const Sequence kSequences[] = {
    {"binary of two locals",
     false,
     {{0x20, 0x00}, {0x20, 0x01}, {0x6A}, {0x20, 0x00}, {0x20, 0x01}, {0x6B}, {0x6C}}},
    {"local and constant",
     false,
     {{0x20, 0x00}, {0x41, 0x7D}, {0x76}, {0x20, 0x01}, {0x41, 0x05}, {0x77}, {0x73}}},
    {"top and local, top and constant",
     false,
     {{0x20, 0x00}, {0x20, 0x01}, {0x71}, {0x20, 0x00}, {0x72}, {0x41, 0x03}, {0x75}, {0x41, 0x0B}, {0x78}}},
    {"shifts and rotations",
     false,
     {{0x20, 0x00}, {0x20, 0x01}, {0x74}, {0x20, 0x01}, {0x41, 0x1F}, {0x75}, {0x20, 0x00}, {0x6A}, {0x6A}}},
    {"compares as values",
     false,
     {{0x20, 0x00},
      {0x20, 0x01},
      {0x48},
      {0x20, 0x00},
      {0x41, 0x64},
      {0x4B},
      {0x6A},
      {0x20, 0x01},
      {0x4E},
      {0x41, 0x00},
      {0x4D},
      {0x20, 0x00},
      {0x45},
      {0x6A}}},
    {"compare of locals feeding br_if",
     true,
     {{0x02, 0x7F},
      {0x41, 0x01},
      {0x20, 0x00},
      {0x20, 0x01},
      {0x48},
      {0x0D, 0x00},
      {0x1A},
      {0x41, 0x02},
      {0x0B}}},
    {"compare of local and constant feeding if",
     true,
     {{0x20, 0x00}, {0x41, 0x05}, {0x4B}, {0x04, 0x7F}, {0x41, 0x01}, {0x05}, {0x41, 0x02}, {0x0B}}},
    {"compare on the stack feeding if",
     true,
     {{0x20, 0x00},
      {0x41, 0x01},
      {0x6A},
      {0x20, 0x01},
      {0x41, 0x01},
      {0x6A},
      {0x47},
      {0x04, 0x7F},
      {0x41, 0x07},
      {0x05},
      {0x41, 0x09},
      {0x0B}}},
    {"eqz feeding branches",
     true,
     {{0x02, 0x7F},
      {0x41, 0x03},
      {0x20, 0x00},
      {0x45},
      {0x0D, 0x00},
      {0x1A},
      {0x20, 0x01},
      {0x41, 0x03},
      {0x71},
      {0x45},
      {0x04, 0x7F},
      {0x41, 0x04},
      {0x05},
      {0x41, 0x05},
      {0x0B},
      {0x0B}}},
    {"loads at a local",
     false,
     {{0x20, 0x00},
      {0x28, 0x02, 0x04},
      {0x20, 0x00},
      {0x2C, 0x00, 0x01},
      {0x6A},
      {0x20, 0x00},
      {0x2E, 0x01, 0x02},
      {0x6A},
      {0x20, 0x00},
      {0x2D, 0x00, 0x00},
      {0x6A},
      {0x20, 0x00},
      {0x2F, 0x01, 0x06},
      {0x6A},
      {0x20, 0x00},
      {0x29, 0x03, 0x00},
      {0xA7},
      {0x6A}}},
    {"stores of a local at a local",
     false,
     {{0x20, 0x01},
      {0x20, 0x00},
      {0x36, 0x02, 0x08},
      {0x20, 0x01},
      {0x20, 0x02},
      {0x37, 0x03, 0x10},
      {0x20, 0x01},
      {0x20, 0x00},
      {0x3A, 0x00, 0x03},
      {0x20, 0x01},
      {0x28, 0x02, 0x08}}},
    {"local moves",
     false,
     {{0x20, 0x00},
      {0x41, 0x07},
      {0x6C},
      {0x21, 0x01},
      {0x20, 0x01},
      {0x20, 0x01},
      {0x21, 0x00},
      {0x41, 0x09},
      {0x21, 0x00},
      {0x20, 0x01},
      {0x41, 0x05},
      {0x6A},
      {0x21, 0x01},
      {0x20, 0x00},
      {0x20, 0x01},
      {0x6A},
      {0x6A}}},
    {"two locals then select", false, {{0x20, 0x00}, {0x20, 0x01}, {0x20, 0x00}, {0x1B}}},
    {"i64 operations",
     false,
     {{0x20, 0x02},
      {0x42, 0x05},
      {0x89},
      {0x20, 0x02},
      {0x85},
      {0x42, 0x03},
      {0x7C},
      {0x20, 0x02},
      {0x20, 0x02},
      {0x7E},
      {0x7D},
      {0x42, 0x80, 0x80, 0x80, 0x80, 0x10},
      {0x84},
      {0x42, 0x1F},
      {0x88},
      {0xA7}}},
    {"operation on the stack into a local",
     false,
     {{0x20, 0x00}, {0x41, 0x01}, {0x6A}, {0x20, 0x01}, {0x41, 0x02}, {0x6A}, {0x6C}, {0x21, 0x01},
      {0x20, 0x00}, {0x41, 0x03}, {0x74}, {0x20, 0x01}, {0x41, 0x05}, {0x77}, {0x6B}, {0x22, 0x00},
      {0x20, 0x02}, {0x42, 0x01}, {0x7C}, {0x20, 0x02}, {0x42, 0x07}, {0x8A}, {0x85}, {0x21, 0x02},
      {0x20, 0x02}, {0xA7},       {0x6A}, {0x20, 0x00}, {0x6A}}},
    // The address wraps at 32 bits before the offset is added.
    {"loads at a local plus a constant",
     false,
     {{0x20, 0x00},
      {0x41, 0x05},
      {0x6A},
      {0x28, 0x02, 0x01},
      {0x20, 0x01},
      {0x41, 0x7F},
      {0x6A},
      {0x2D, 0x00, 0x02},
      {0x6A}}},
    {"add then tee, get then tee",
     false,
     {{0x20, 0x00},
      {0x41, 0x05},
      {0x6A},
      {0x22, 0x01},
      {0x20, 0x01},
      {0x6A},
      {0x20, 0x00},
      {0x22, 0x01},
      {0x20, 0x01},
      {0x6C},
      {0x6A}}},
    // The second copy reads what the first wrote.
    {"copies in a row",
     false,
     {{0x20, 0x01},
      {0x21, 0x00},
      {0x20, 0x00},
      {0x21, 0x01},
      {0x20, 0x00},
      {0x41, 0x01},
      {0x74},
      {0x20, 0x01},
      {0x6A}}},
    {"compare with a constant feeding branches",
     true,
     {{0x02, 0x7F}, {0x41, 0x01}, {0x20, 0x00}, {0x41, 0x01}, {0x6A}, {0x41, 0x0A}, {0x49},
      {0x0D, 0x00}, {0x1A},       {0x20, 0x00}, {0x20, 0x01}, {0x6A}, {0x41, 0x07}, {0x4A},
      {0x04, 0x7F}, {0x41, 0x02}, {0x05},       {0x41, 0x03}, {0x0B}, {0x0B}}},
};

Bytes joined(const Sequence& s, bool split) {
  Bytes out;
  for (std::size_t i = 0; i < s.ins.size(); ++i) {
    if (split && i > 0) out.insert(out.end(), {0x02, 0x40, 0x0C, 0x00, 0x0B});
    out.insert(out.end(), s.ins[i].begin(), s.ins[i].end());
  }
  return out;
}

TEST(WasmFuel, FusedSequencesActAsTheirInstructions) {
  // Addresses near the end of the page make the accesses trap part way.
  const struct {
    std::uint32_t x, y;
    std::uint64_t z;
  } inputs[] = {
      {0, 0, 0},
      {1, 2, 3},
      {5, 5, 0x8000000000000001},
      {100, 7, 42},
      {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFFFFFFFFF},
      {0xFFFFFFFFu, 1, 1},
      {65524, 65520, 9},
      {65532, 8, 9},
      {8, 65533, 9},
  };
  constexpr std::uint64_t kFuel = 1'000'000;
  for (const Sequence& s : kSequences) {
    auto fused = compile_ok(function_module(joined(s, false)));
    auto split = compile_ok(function_module(joined(s, true)));
    ASSERT_TRUE(fused && split) << s.name;
    const std::uint64_t splits = s.ins.size() - 1;
    for (const auto& in : inputs) {
      const std::string at = std::string(s.name) + " on " + std::to_string(in.x) + ", " +
                             std::to_string(in.y) + ", " + std::to_string(in.z);
      const Outcome a = run(fused, kFuel, in.x, in.y, in.z);
      const Outcome b = run(split, kFuel, in.x, in.y, in.z);
      if (a.result.has_value() != b.result.has_value()) {
        ADD_FAILURE() << at << ": one run trapped, the other did not";
        continue;
      }
      if (a.result)
        EXPECT_EQ(*a.result, *b.result) << at;
      else
        EXPECT_EQ(a.result.error(), b.result.error()) << at;
      EXPECT_TRUE(a.memory == b.memory) << at;
      const std::uint64_t used = kFuel - a.fuel_left;
      const std::uint64_t used_split = kFuel - b.fuel_left;
      // Each split costs its jump, when it runs: all of them unless a trap
      // came first or a branch went past some.
      if (a.result && !s.branches)
        EXPECT_EQ(used + splits, used_split) << at;
      else
        EXPECT_TRUE(used <= used_split && used_split <= used + splits) << at;
      // The fuel used is what the run needs to the unit: with one less it
      // runs out instead.
      const Outcome exact = run(fused, used, in.x, in.y, in.z);
      EXPECT_EQ(exact.fuel_left, 0u) << at;
      EXPECT_EQ(exact.result.has_value(), a.result.has_value()) << at;
      const Outcome short_by_one = run(fused, used - 1, in.x, in.y, in.z);
      EXPECT_TRUE(!short_by_one.result && short_by_one.result.error().message == TRAP_OUT_OF_FUEL) << at;
    }
  }
}

}  // namespace
