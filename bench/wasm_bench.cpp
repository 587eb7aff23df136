// Times the WebAssembly interpreter: one marker call ("upper" on a 100-byte
// value, fresh instance included) and a loop hashing 1 MiB of memory.
// Built by CMake with -DKIVO_BUILD_BENCH=ON (target wasm_bench, which
// bench/bench_wasm.py builds and runs); for example:
//   cmake -S . -B build/bench -DKIVO_BUILD_BENCH=ON && cmake --build build/bench --target wasm_bench
//   build/bench/wasm_bench [core/tests/data/wasm/marker_probe.wasm] [bench/wasm_hash.wasm]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/wasm/wasm.hpp"
#include "kivo/engine/wasm_marker.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  const auto probe_path = argc > 1 ? std::filesystem::path(argv[1])
                                   : here.parent_path() / "core/tests/data/wasm/marker_probe.wasm";
  const auto hash_path = argc > 2 ? std::filesystem::path(argv[2]) : here / "wasm_hash.wasm";

  auto module = kivo::WasmMarkerModule::from_bytes(read_file(probe_path), {});
  if (!module) {
    std::fprintf(stderr, "%s: %s\n", probe_path.c_str(), module.error().c_str());
    return 1;
  }
  const kivo::Value value(std::string(100, 'k'));
  const int calls = 20000;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = module->apply("upper", {}, value);
    if (!r) {
      std::fprintf(stderr, "upper: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  std::printf("marker call (upper, 100 bytes, fresh instance): %.2f us\n", seconds_since(t0) / calls * 1e6);

  auto hash = kivo::wasm::compile(read_file(hash_path));
  if (!hash) {
    std::fprintf(stderr, "%s: %s\n", hash_path.c_str(), hash.error().message.c_str());
    return 1;
  }
  auto inst = kivo::wasm::Instance::create(*hash, 10'000'000);  // pays for the set-up
  if (!inst) return 1;
  auto mem = (*inst)->memory();
  for (std::size_t i = 0; i < (1u << 20); ++i) mem[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const kivo::wasm::Val n = kivo::wasm::Val::i32(1u << 20);
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    (*inst)->set_fuel(1'000'000'000);
    t0 = std::chrono::steady_clock::now();
    auto r = (*inst)->call("hash", std::span(&n, 1));
    best = std::min(best, seconds_since(t0));
    if (!r) {
      std::fprintf(stderr, "hash: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  std::printf("hash loop over 1 MiB: %.2f ms (%.0f MiB/s)\n", best * 1e3, 1.0 / best);
  return 0;
}
