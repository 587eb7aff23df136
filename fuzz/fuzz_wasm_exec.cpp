// Execution of fuzzed WebAssembly modules that validate. Each module is
// instantiated with 4,000,000 units of fuel, which pays for setting up an
// instance with up to about 24 MiB of memory (larger ones end out of fuel,
// a path worth fuzzing too), and every exported function is called twice,
// with zero arguments and with values derived from the input, the fuel
// refilled to 100,000 before each call; fuel bounds every loop and the memory
// and table caps bound every allocation. A second instance runs the same
// calls from an instance made from the module's snapshot, and the two must
// agree exactly: the interpreter has no source of nondeterminism, so a
// difference means it read memory it never wrote or the snapshot differs
// from a fresh instance.
// Other checks: results have the declared count and types, 32-bit values
// keep their upper half zero, memory stays whole pages within the cap, fuel
// never grows, and an instance stays usable after a trap.
//
// Modules exporting "kivo_markers" also go through the marker layer
// (WasmMarkerModule::from_bytes, then apply with small inputs); discovery
// draws from a pool of the set-up fuel instead of the default 10,000,000,
// far too much for a fuzzing loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "kivo/model/value.hpp"
#include "kivo/wasm/wasm.hpp"
#include "kivo/engine/wasm_marker.hpp"
#include "kivo/json/writer.hpp"

namespace {

namespace w = kivo::wasm;
using fuzz::check;

constexpr std::uint64_t kFuel = 100'000;
constexpr std::uint64_t kSetUpFuel = 4'000'000;

// Values that tend to hit edges: signs, overflow, NaN payloads, page sizes.
constexpr std::uint64_t kInteresting[] = {
    1,
    0xFFFFFFFFu,
    0x80000000u,
    0x7FFFFFFFu,
    0xFFFFFFFFFFFFFFFFull,
    0x8000000000000000ull,
    65536,
    0x7FC00000u,
    0x7FF8000000000000ull,
    0x3FF0000000000000ull,
    0x3F800000u,
    0xFFF0000000000000ull,
    16,
    1023,
};

w::Val make_arg(w::ValType t, std::uint64_t raw) {
  switch (t) {
    case w::ValType::I32:
    case w::ValType::F32:
      return {t, raw & 0xFFFFFFFFu};
    case w::ValType::I64:
    case w::ValType::F64:
      return {t, raw};
    case w::ValType::FuncRef:
    case w::ValType::ExternRef:
      return {t, 0};  // null: a host cannot name a function it has not seen
  }
  return {t, 0};
}

struct Outcome {
  bool ok = false;
  std::vector<w::Val> values;
  w::WasmError error;
  std::uint64_t fuel_left = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs every exported function twice on `inst`; the outcomes in call order.
std::vector<Outcome> run_exports(w::Instance& inst, const w::CompiledModule& m, std::uint64_t seed) {
  std::vector<Outcome> out;
  const w::Module& mod = w::module_of(m);
  const std::size_t page = w::PAGE_SIZE;
  for (const w::Export& e : mod.exports) {
    if (e.kind != w::ExternKind::Func) continue;
    auto f = w::find_export_func(m, e.name);
    check(f.has_value());
    for (int round = 0; round < 2; ++round) {
      std::vector<w::Val> args;
      for (std::size_t i = 0; i < f->type->params.size(); ++i) {
        const std::uint64_t raw =
            round == 0 ? 0 : kInteresting[(seed + i) % (sizeof kInteresting / sizeof kInteresting[0])];
        args.push_back(make_arg(f->type->params[i], raw));
      }
      inst.set_fuel(kFuel);
      auto r = inst.call(e.name, args);
      Outcome o;
      o.fuel_left = inst.fuel();
      check(o.fuel_left <= kFuel);
      if (r) {
        o.ok = true;
        o.values = std::move(*r);
        check(o.values.size() == f->type->results.size());
        for (std::size_t i = 0; i < o.values.size(); ++i) {
          check(o.values[i].type == f->type->results[i]);
          if (o.values[i].type == w::ValType::I32 || o.values[i].type == w::ValType::F32) {
            check(o.values[i].bits >> 32 == 0);
          }
        }
      } else {
        o.error = std::move(r.error());
        // The arguments fit, so the call ran and was stopped by the code or
        // a cap; a run has no module offset.
        check(!o.error.message.empty() && !o.error.offset);
        check(o.error.kind == w::WasmError::Kind::Trap || o.error.kind == w::WasmError::Kind::Limit ||
              o.error.kind == w::WasmError::Kind::OutOfMemory);
      }
      const auto mem = inst.memory();
      check(mem.size() % page == 0 && mem.size() <= std::size_t{w::MAX_MEMORY_PAGES} * page);
      check(inst.has_memory() || mem.empty());
      out.push_back(std::move(o));
    }
  }
  // A call with the wrong arguments is refused, not run.
  for (const w::Export& e : mod.exports) {
    if (e.kind != w::ExternKind::Func) continue;
    auto f = w::find_export_func(m, e.name);
    std::vector<w::Val> wrong(f->type->params.size() + 1, w::Val::i32(0));
    inst.set_fuel(kFuel);
    auto r = inst.call(e.name, wrong);
    check(!r && r.error().kind == w::WasmError::Kind::Invalid);
    break;
  }
  for (const w::Export& e : mod.exports) {
    if (e.kind != w::ExternKind::Global) continue;
    auto g = inst.export_global(e.name);
    check(g.has_value());
    Outcome o;
    o.ok = true;
    o.values.push_back(*g);
    out.push_back(std::move(o));
  }
  return out;
}

void run_marker_layer(std::span<const std::uint8_t> bytes, const std::shared_ptr<const w::CompiledModule>& m,
                      std::uint64_t seed) {
  auto markers_fn = w::find_export_func(*m, "kivo_markers");
  if (!markers_fn || !markers_fn->type->params.empty() || markers_fn->type->results.size() != 1 ||
      markers_fn->type->results[0] != w::ValType::I64) {
    return;
  }
  // Discovery is deterministic: when it finishes here within the set-up fuel
  // (start function included), it finishes in from_bytes the same way.
  {
    auto probe = w::Instance::create(m, kSetUpFuel);
    if (!probe) return;
    if (!(*probe)->call(markers_fn->index, {})) return;
  }
  std::uint64_t pool = kSetUpFuel;
  auto module = kivo::WasmMarkerModule::from_bytes(bytes, kivo::WasmPermissions{}, &pool);
  check(pool <= kSetUpFuel);
  if (!module) {
    check(!module.error().empty());
    return;
  }
  check(!module->markers().empty());
  module->set_fuel_limit(kFuel);

  kivo::Object obj;
  obj.insert("k", kivo::Value(std::int64_t{1}));
  obj.insert("s", kivo::Value("t\"x\n"));
  obj.insert("l",
             kivo::Value(kivo::Array{kivo::Value(1.5), kivo::Value(nullptr), kivo::Value::secret("pw")}));
  const kivo::Value inputs[] = {kivo::Value(), kivo::Value("text"), kivo::Value(std::move(obj))};
  for (const kivo::Value& v : inputs) (void)kivo::module_json(v);
  // The first argument's letter varies with the input: modules may branch on it.
  const std::vector<std::string> args = {std::string(1, static_cast<char>('a' + seed % 16)), "1", "\xC3\xA9"};

  kivo::WasmMarkerRuntime runtime;
  const bool registered = runtime.register_module("@fz/mod", *module).has_value();
  std::size_t calls = 0;
  for (const std::string& name : module->markers()) {
    if (calls >= 3) break;
    for (const kivo::Value& v : inputs) {
      ++calls;
      auto direct = module->apply(name, args, v);
      if (!direct) check(!direct.error().message.empty());
      if (registered) {
        check(runtime.provides(name));
        auto via = runtime.apply(name, args, v);
        check(via.has_value() == direct.has_value());
        if (via) check(fuzz::dump(*via) == fuzz::dump(*direct));
      }
    }
  }
  check(!runtime.apply("\x01no such marker", args, kivo::Value()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto compiled = w::compile(bytes);
  if (!compiled) return 0;
  const std::uint64_t seed = size ? data[size - 1] : 0;

  auto a = w::Instance::create(*compiled, kSetUpFuel);
  // The second instance comes from a snapshot, its memory mapped or copied
  // as the input's last byte says: it must not differ from a fresh one.
  const auto memory = seed % 2 ? w::SnapshotMemory::Map : w::SnapshotMemory::Copy;
  auto snap = w::Snapshot::create(*compiled, kSetUpFuel, nullptr, memory);
  check(a.has_value() == snap.has_value());
  auto b = snap ? (*snap)->instantiate(kSetUpFuel) : std::unexpected(snap.error());
  check(a.has_value() == b.has_value());
  if (!a) {
    check(a.error() == b.error());
  } else {
    check((*a)->fuel() == (*b)->fuel() && (*a)->fuel() <= kSetUpFuel);
    const auto first = run_exports(**a, **compiled, seed);
    const auto second = run_exports(**b, **compiled, seed);
    check(first == second);
    const auto ma = (*a)->memory();
    const auto mb = (*b)->memory();
    check(ma.size() == mb.size() && std::equal(ma.begin(), ma.end(), mb.begin()));
  }
  run_marker_layer(bytes, *compiled, seed);
  return 0;
}
