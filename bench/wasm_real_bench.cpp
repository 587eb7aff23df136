// Times one marker of a compiled module on one input, three ways, for
// bench/bench_wasm_real.py:
//   marker    WasmMarkerModule::apply, what a resolution runs (per-call fuel
//             limit set to FUEL);
//   fresh     the same protocol on the wasm API with Instance::create per
//             call (what every call paid before snapshots);
//   snapshot  the same protocol with Snapshot::instantiate per call
//             (snapmap, snapcopy: with the memory always mapped, copied).
// Prints "result <the value as module JSON>", "fuel <units per call>" (of
// the marker way, set-up included), then "<way> <seconds per call>" per way.
//   wasm_real_bench MODULE.wasm MARKER INPUT_FILE CALLS FUEL [WAYS]
// WAYS is a comma-separated subset of marker,fresh,snapshot,snapmap,snapcopy
// (default the first three);
// a run under callgrind times one way at a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/engine/wasm_marker.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/wasm/wasm.hpp"

namespace {

namespace w = kivo::wasm;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One call of the protocol on an instance: alloc, copy in, apply, read back.
bool protocol(w::Instance& in, const std::string& input, std::string* out) {
  const w::Val len = w::Val::i32(static_cast<std::uint32_t>(input.size()));
  auto ptr = in.call("kivo_alloc", std::span(&len, 1));
  if (!ptr) return false;
  const auto at = static_cast<std::uint32_t>((*ptr)[0].bits);
  auto mem = in.memory();
  if (std::uint64_t{at} + input.size() > mem.size()) return false;
  std::memcpy(mem.data() + at, input.data(), input.size());
  const w::Val args[2] = {w::Val::i32(at), len};
  auto r = in.call("kivo_apply", args);
  if (!r) return false;
  const std::uint64_t packed = (*r)[0].bits;
  const std::uint64_t p = packed >> 32, n = packed & 0xFFFFFFFFu;
  mem = in.memory();
  if (p + n > mem.size()) return false;
  if (out) out->assign(reinterpret_cast<const char*>(mem.data() + p), n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s MODULE.wasm MARKER INPUT_FILE CALLS FUEL [WAYS]\n", argv[0]);
    return 2;
  }
  const auto bytes = read_file(argv[1]);
  const std::string marker = argv[2];
  const auto input_bytes = read_file(argv[3]);
  const std::string value(input_bytes.begin(), input_bytes.end());
  const int calls = std::atoi(argv[4]);
  const std::uint64_t fuel = std::strtoull(argv[5], nullptr, 10);
  const std::string ways = argc > 6 ? argv[6] : "marker,fresh,snapshot";

  auto module = kivo::WasmMarkerModule::from_bytes(bytes, {});
  if (!module) {
    std::fprintf(stderr, "%s: %s\n", argv[1], module.error().c_str());
    return 1;
  }
  module->set_fuel_limit(fuel);
  std::uint64_t pool = ~std::uint64_t{0};
  auto first = module->apply(marker, {}, kivo::Value(value), &pool);
  if (!first) {
    std::printf("result ERR %s\n", first.error().message.c_str());
    return 1;
  }
  std::printf("result %s\n", kivo::module_json(*first).c_str());
  std::printf("fuel %llu\n", static_cast<unsigned long long>(~std::uint64_t{0} - pool));

  if (ways.find("marker") != std::string::npos) {
    const kivo::Value v(value);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
      if (!module->apply(marker, {}, v)) return 1;
    std::printf("marker %.9f\n", seconds_since(t0) / calls);
  }

  std::string input = "{\"args\":[],\"marker\":";
  kivo::append_module_json_string(input, marker);
  input += ",\"value\":";
  kivo::append_module_json_string(input, value);
  input += "}";
  auto compiled = w::compile(bytes);
  if (!compiled) return 1;
  if (ways.find("fresh") != std::string::npos) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      auto in = w::Instance::create(*compiled, fuel);
      if (!in || !protocol(**in, input, nullptr)) return 1;
    }
    std::printf("fresh %.9f\n", seconds_since(t0) / calls);
  }
  const struct {
    const char* way;
    w::SnapshotMemory memory;
  } snapshot_ways[] = {{"snapshot", w::SnapshotMemory::Auto},
                       {"snapmap", w::SnapshotMemory::Map},
                       {"snapcopy", w::SnapshotMemory::Copy}};
  for (const auto& s : snapshot_ways) {
    if (ways.find(s.way) == std::string::npos) continue;
    auto snap = w::Snapshot::create(*compiled, fuel, nullptr, s.memory);
    if (!snap) return 1;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      auto in = (*snap)->instantiate(fuel);
      if (!in || !protocol(**in, input, nullptr)) return 1;
    }
    std::printf("%s %.9f\n", s.way, seconds_since(t0) / calls);
  }
  // Instantiation alone, writing one byte into each of four pages as a small
  // call does (stack, input, output, allocator), for the choice of Auto.
  for (const auto& s : snapshot_ways) {
    const std::string way = std::string("inst") + (s.way + 4);
    if (ways.find(way) == std::string::npos) continue;
    auto snap = w::Snapshot::create(*compiled, fuel, nullptr, s.memory);
    if (!snap) return 1;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls * 10; ++i) {
      auto in = (*snap)->instantiate(fuel);
      if (!in) return 1;
      auto mem = (*in)->memory();
      for (std::size_t at = 0; at < 4 && at * 16384 < mem.size(); ++at) mem[at * 16384] = 1;
    }
    std::printf("%s %.9f\n", way.c_str(), seconds_since(t0) / calls / 10);
  }
  return 0;
}
