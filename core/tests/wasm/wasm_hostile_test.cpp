// Hostile modules at the interpreter level: each must end in its documented
// error while the process lives and the instance (or the next one) works.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kivo/support/interrupt.hpp"
#include "kivo/wasm/wasm.hpp"
#include "common/interrupt_counter.hpp"
#include "common/time_budget.hpp"

using namespace kivo::wasm;
using Kind = WasmError::Kind;

namespace kivo::wasm {
void PrintTo(const WasmError& e, std::ostream* os) {
  *os << "{kind " << static_cast<int>(e.kind) << ", \"" << e.message << "\"";
  if (e.offset) *os << ", offset " << *e.offset;
  *os << "}";
}
}  // namespace kivo::wasm

namespace {

// The errors of create() and call() carry no module offset.
WasmError error(Kind kind, std::string_view message) { return {kind, std::string(message), std::nullopt}; }
WasmError trap(std::string_view message) { return error(Kind::Trap, message); }
WasmError cap(std::string_view message) { return error(Kind::Limit, message); }

std::vector<std::uint8_t> module_file(const std::string& name) {
  const auto path = std::filesystem::path(KIVO_TEST_DATA) / "wasm" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Setting up an instance is paid from its fuel: tests that set the fuel per
// call instantiate with this much.
constexpr std::uint64_t kSetUpFuel = 10'000'000;

std::unique_ptr<Instance> instantiate(const std::string& name, std::uint64_t fuel = kSetUpFuel) {
  auto cm = compile(module_file(name));
  EXPECT_TRUE(cm) << cm.error().message;
  if (!cm) return nullptr;
  auto inst = Instance::create(*cm, fuel);
  EXPECT_TRUE(inst) << inst.error().message;
  return inst ? std::move(*inst) : nullptr;
}

// A hand-assembled module: header plus sections given as (id, payload).
std::vector<std::uint8_t> assemble(
    std::initializer_list<std::pair<std::uint8_t, std::vector<std::uint8_t>>> sections) {
  std::vector<std::uint8_t> out = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
  for (const auto& [id, payload] : sections) {
    out.push_back(id);
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    do {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      out.push_back(n ? (b | 0x80) : b);
    } while (n);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

}  // namespace

// Every trap ends only the call: the same instance answers the next call.
// The caps of the interpreter are Limits, the module's own faults Traps, and
// calls that do not fit the module are refused as Invalid.
TEST(WasmHostile, TrapsLeaveTheInstanceUsable) {
  auto inst = instantiate("hostile.wasm");
  ASSERT_TRUE(inst);
  const struct {
    const char* func;
    std::vector<Val> args;
    std::optional<WasmError> error;       // none: expect `result`
    std::optional<std::uint32_t> result;  // i32 result when no error
  } cases[] = {
      {"spin", {}, cap(TRAP_OUT_OF_FUEL), {}},
      {"recurse", {}, cap(TRAP_CALL_STACK), {}},
      {"wide", {}, cap(TRAP_VALUE_STACK), {}},
      {"load", {Val::i32(0xFFFFFFFFu)}, trap("out of bounds memory access"), {}},  // offset must not wrap
      {"load", {Val::i32(65529)}, trap("out of bounds memory access"), {}},
      {"load", {Val::i32(65528)}, {}, 0},
      {"fill", {Val::i32(1), Val::i32(65536)}, trap("out of bounds memory access"), {}},
      {"grow", {Val::i32(0x10000)}, {}, 0xFFFFFFFFu},
      {"table_grow", {Val::i32(0xFFFFFFFFu)}, {}, 0xFFFFFFFFu},
      {"table_grow", {Val::i32(MAX_TABLE_SIZE)}, {}, 0xFFFFFFFFu},  // one past the cap
      {"grow_all", {}, {}, MAX_MEMORY_PAGES},
      {"load", {}, error(Kind::Invalid, "wrong number of arguments"), {}},
      {"load", {Val{ValType::I64, 0}}, error(Kind::Invalid, "argument type mismatch"), {}},
      {"no_such_export", {}, error(Kind::Invalid, "unknown export: no_such_export"), {}},
  };
  for (const auto& c : cases) {
    inst->set_fuel(10'000'000);
    auto r = inst->call(c.func, c.args);
    if (!c.error) {
      ASSERT_TRUE(r) << c.func << ": " << r.error().message;
      ASSERT_EQ(r->size(), c.result ? 1u : 0u);
      if (c.result) EXPECT_EQ((*r)[0].bits, *c.result) << c.func;
    } else {
      ASSERT_FALSE(r) << c.func << " did not trap";
      EXPECT_EQ(r.error(), *c.error) << c.func;
    }
    inst->set_fuel(100);
    const Val args[] = {Val::i32(2), Val::i32(3)};
    auto sum = inst->call("add", args);
    ASSERT_TRUE(sum) << "after " << c.func << ": " << sum.error().message;
    EXPECT_EQ((*sum)[0].bits, 5u);
  }
  EXPECT_EQ(inst->memory().size(), std::size_t{MAX_MEMORY_PAGES} * PAGE_SIZE);
}

// Fuel is charged per executed instruction, loops included: a budget of n
// ends an endless loop after about n instructions and leaves nothing over.
TEST(WasmHostile, FuelBoundsLoops) {
  auto inst = instantiate("hostile.wasm");
  ASSERT_TRUE(inst);
  for (std::uint64_t fuel : {0ull, 1ull, 1000ull}) {
    inst->set_fuel(fuel);
    auto r = inst->call("spin", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cap(TRAP_OUT_OF_FUEL));
    EXPECT_EQ(inst->fuel(), 0u);
  }
  // A cheap call leaves the rest of its budget.
  inst->set_fuel(100);
  const Val args[] = {Val::i32(1), Val::i32(1)};
  ASSERT_TRUE(inst->call("add", args));
  EXPECT_GT(inst->fuel(), 90u);
  EXPECT_LT(inst->fuel(), 100u);
}

TEST(WasmHostile, InstantiationFailuresAreErrors) {
  const struct {
    const char* file;
    Kind kind;
    const char* error_start;
  } cases[] = {
      {"huge_table.wasm", Kind::Limit, "table of 4294967295 elements exceeds the limit"},
      {"huge_memory.wasm", Kind::Limit, "memory of 65536 pages exceeds the limit"},
      {"import.wasm", Kind::Invalid, "unknown import: env.log"},
      {"start_trap.wasm", Kind::Trap, "unreachable"},
  };
  for (const auto& c : cases) {
    auto cm = compile(module_file(c.file));
    ASSERT_TRUE(cm) << c.file << ": " << cm.error().message;
    auto inst = Instance::create(*cm, kSetUpFuel);
    ASSERT_FALSE(inst) << c.file;
    EXPECT_EQ(inst.error().message.rfind(c.error_start, 0), 0u) << c.file << ": " << inst.error().message;
    EXPECT_EQ(inst.error().kind, c.kind) << c.file;
    EXPECT_FALSE(inst.error().offset) << c.file;
  }
  // The process is fine and a good module still instantiates.
  EXPECT_TRUE(instantiate("hostile.wasm"));
}

// Counts declared in a few bytes are checked before they drive allocation
// or work.
TEST(WasmHostile, DeclaredCountsAreCheckedFirst) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes type_void = {0x01, 0x60, 0x00, 0x00};  // one type: [] -> []
  const Bytes one_func = {0x01, 0x00};
  const struct {
    const char* what;
    Bytes module;
    const char* error;
  } cases[] = {
      {"4 billion types", assemble({{1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}), "length out of bounds"},
      {"4 billion functions", assemble({{1, type_void}, {3, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}),
       "length out of bounds"},
      {"4 billion locals",
       assemble({{1, type_void},
                 {3, one_func},
                 {10, {0x01, 0x08, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x0B}}}),
       "too many locals"},
      {"locals split across runs",
       assemble({{1, type_void},
                 {3, one_func},
                 {10, {0x01, 0x0A, 0x02, 0xB0, 0xEA, 0x01, 0x7F, 0xB0, 0xEA, 0x01, 0x7E, 0x0B}}}),
       "too many locals"},
      {"data segment of 4 GiB",
       assemble({{5, {0x01, 0x00, 0x01}}, {11, {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}}}),
       "unexpected end"},
      {"memory over 4 GiB", assemble({{5, {0x01, 0x00, 0x81, 0x80, 0x04}}}),
       "memory size must be at most 65536 pages"},
  };
  for (const auto& c : cases) {
    auto cm = compile(c.module);
    ASSERT_FALSE(cm) << c.what;
    EXPECT_NE(cm.error().message.find(c.error), std::string::npos) << c.what << ": " << cm.error().message;
  }
}

// A function with the most locals allowed, called in a loop: each call pays
// for the locals it clears, so the fuel budget bounds the time.
TEST(WasmHostile, CallsPayForTheirLocals) {
  // Function 0: 49,999 i32 locals. Function 1 (export "run"): loop calling 0.
  const auto mod = assemble({
      {1, {0x01, 0x60, 0x00, 0x00}},
      {3, {0x02, 0x00, 0x00}},
      {7, {0x01, 0x03, 'r', 'u', 'n', 0x00, 0x01}},
      {10,
       {0x02, 0x06, 0x01, 0xCF, 0x86, 0x03, 0x7F, 0x0B,  // 49999 = 0xC34F
        0x09, 0x00, 0x03, 0x40, 0x10, 0x00, 0x0C, 0x00, 0x0B, 0x0B}},
  });
  auto cm = compile(mod);
  ASSERT_TRUE(cm) << cm.error().message;
  auto inst = Instance::create(*cm, 10'000'000);
  ASSERT_TRUE(inst) << inst.error().message;
  const auto start = std::chrono::steady_clock::now();
  auto r = (*inst)->call("run", {});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cap(TRAP_OUT_OF_FUEL));
  EXPECT_LT(ms, 500 * kivo::test::kTimeScale);
}

// Setting up an instance is paid from its fuel before anything is allocated:
// table elements, memory, and the active segments copied in. Declaring 200
// tables of the largest size took 1.6 GB per instance; the elements of all
// tables together are capped.
TEST(WasmHostile, SetUpIsPaidFromFuel) {
  // setup_cost.wasm: 1,000 table elements, 3 set by a segment, 2 pages, 64 data bytes.
  const std::uint64_t cost = 1000 * TABLE_ELEMENT_FUEL + 3 * TABLE_ELEMENT_FUEL +
                             2 * PAGE_SIZE / MEMORY_BYTES_PER_FUEL + 64 / DATA_BYTES_PER_FUEL;
  const WasmError tables_error =
      cap("tables of " + std::to_string(200ull * MAX_TABLE_SIZE) + " elements in all exceed the limit of " +
          std::to_string(MAX_INSTANCE_TABLE_ELEMENTS));
  const struct {
    const char* file;
    std::uint64_t fuel;
    std::optional<WasmError> error;  // none: instantiates
    std::uint64_t left;
  } cases[] = {
      {"setup_cost.wasm", cost, {}, 0},
      {"setup_cost.wasm", cost + 10, {}, 10},
      {"setup_cost.wasm", cost - 1, cap(TRAP_OUT_OF_FUEL), 0},
      {"setup_cost.wasm", 0, cap(TRAP_OUT_OF_FUEL), 0},
      // Caps are checked before anything is paid.
      {"many_tables.wasm", 1'000'000'000, tables_error, 1'000'000'000},
  };
  for (const auto& c : cases) {
    auto cm = compile(module_file(c.file));
    ASSERT_TRUE(cm) << c.file << ": " << cm.error().message;
    std::uint64_t left = 12345;
    auto inst = Instance::create(*cm, c.fuel, &left);
    EXPECT_EQ(left, c.left) << c.file << " with " << c.fuel;
    if (!c.error) {
      ASSERT_TRUE(inst) << c.file << " with " << c.fuel << ": " << inst.error().message;
      EXPECT_EQ((*inst)->fuel(), c.left);
    } else {
      ASSERT_FALSE(inst) << c.file << " with " << c.fuel;
      EXPECT_EQ(inst.error(), *c.error) << c.file << " with " << c.fuel;
    }
  }
}

// Growth costs what the same elements or pages cost at set-up, and the
// tables of one instance share one cap.
TEST(WasmHostile, GrowthIsCappedAndPaid) {
  auto inst = instantiate("setup_cost.wasm");
  ASSERT_TRUE(inst);
  const std::uint32_t room = MAX_INSTANCE_TABLE_ELEMENTS - 1000;  // table $a holds 1,000
  const struct {
    std::uint32_t grow;
    std::uint64_t fuel;
    std::optional<WasmError> error;
    std::uint32_t result;
  } table_cases[] = {
      {room, room - 1, cap(TRAP_OUT_OF_FUEL), 0},
      {room, room + 100, {}, 0},  // old size of table $b
      {1, 100, {}, 0xFFFFFFFFu},  // past the instance's cap
  };
  for (const auto& c : table_cases) {
    inst->set_fuel(c.fuel);
    const Val arg = Val::i32(c.grow);
    auto r = inst->call("grow_b", std::span<const Val>(&arg, 1));
    if (!c.error) {
      ASSERT_TRUE(r) << c.grow << ": " << r.error().message;
      EXPECT_EQ((*r)[0].bits, c.result) << c.grow;
    } else {
      ASSERT_FALSE(r) << c.grow;
      EXPECT_EQ(r.error(), *c.error) << c.grow;
    }
  }

  auto hostile = instantiate("hostile.wasm");
  ASSERT_TRUE(hostile);
  const std::uint64_t page = PAGE_SIZE / MEMORY_BYTES_PER_FUEL;
  const Val one = Val::i32(1);
  hostile->set_fuel(page);
  auto r = hostile->call("grow", std::span<const Val>(&one, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cap(TRAP_OUT_OF_FUEL));
  hostile->set_fuel(page + 100);
  r = hostile->call("grow", std::span<const Val>(&one, 1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(hostile->fuel(), 100u);
}

// An installed Interrupt is polled each time a slice of 1,048,576 units of
// fuel runs out. The call it stops ends Interrupted, not out of fuel, with
// the fuel of the slices it did not start; fuel running out while an
// Interrupt is installed is still the cap; the instance answers the next call.
TEST(WasmHostile, InterruptStopsTheCallNotTheInstance) {
  auto inst = instantiate("hostile.wasm");
  ASSERT_TRUE(inst);
  constexpr std::uint64_t kSlice = std::uint64_t{1} << 20;
  const struct {
    int stop_at;  // poll that asks to stop; 0: never
    std::uint64_t fuel;
    WasmError error;
    std::uint64_t left;
  } cases[] = {
      {2, 10 * kSlice, error(Kind::Interrupted, TRAP_INTERRUPTED), 8 * kSlice},
      {1, 10 * kSlice, error(Kind::Interrupted, TRAP_INTERRUPTED), 9 * kSlice},
      {0, 3 * kSlice, cap(TRAP_OUT_OF_FUEL), 0},
  };
  for (const auto& c : cases) {
    kivo::test::Counter counter{.stop_at = c.stop_at};
    {
      kivo::Interrupt stop(&kivo::test::Counter::check, &counter);
      kivo::InterruptScope scope(stop);
      inst->set_fuel(c.fuel);
      auto r = inst->call("spin", {});
      ASSERT_FALSE(r) << c.stop_at;
      EXPECT_EQ(r.error(), c.error) << c.stop_at;
      // The slice in which the stop was asked for is spent, give or take
      // the instruction that crossed into the next.
      EXPECT_LE(inst->fuel(), c.left) << c.stop_at;
      EXPECT_GE(inst->fuel() + 8, c.left) << c.stop_at;
    }
    inst->set_fuel(100);
    const Val args[] = {Val::i32(2), Val::i32(3)};
    auto sum = inst->call("add", args);
    ASSERT_TRUE(sum) << "after stop at " << c.stop_at << ": " << sum.error().message;
    EXPECT_EQ((*sum)[0].bits, 5u);
  }
}
