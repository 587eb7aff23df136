// Times the interpreter core on compute-heavy calls: FNV-1a over memory
// (bench/wasm_hash.wat) and SHA-256 compiled from C
// (bench/wasm_compute/sha256.c), reporting wall time and fuel units per
// second. Built with -DKIVO_BUILD_BENCH=ON (target wasm_interp_bench):
//   build/bench/wasm_interp_bench [KiB=1024] [reps=5]
// A small KiB count suits callgrind, whose instruction counts are what to
// compare across builds (wall times on a shared machine are noisy).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo/wasm/wasm.hpp"

namespace {

namespace wasm = kivo::wasm;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Run {
  double seconds;
  std::uint64_t fuel;
  std::uint32_t result;
};

// Best of `reps` calls of `func(n)` over memory filled from `base` on.
Run time_call(const std::filesystem::path& path, const char* func, std::uint32_t base_func_or_zero,
              const char* base_export, std::uint32_t n, int reps) {
  auto cm = wasm::compile(read_file(path));
  if (!cm) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), cm.error().message.c_str());
    std::exit(1);
  }
  auto inst = wasm::Instance::create(*cm, 100'000'000);
  if (!inst) std::exit(1);
  std::uint32_t base = base_func_or_zero;
  if (base_export != nullptr) base = static_cast<std::uint32_t>((*(*inst)->call(base_export, {}))[0].bits);
  auto mem = (*inst)->memory();
  for (std::uint32_t i = 0; i < n; ++i) mem[base + i] = static_cast<std::uint8_t>(i * 31 + 7);
  const wasm::Val arg = wasm::Val::i32(n);
  Run best{1e300, 0, 0};
  for (int rep = 0; rep < reps; ++rep) {
    const std::uint64_t fuel = 4'000'000'000;
    (*inst)->set_fuel(fuel);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*inst)->call(func, std::span(&arg, 1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", func, r.error().message.c_str());
      std::exit(1);
    }
    if (s < best.seconds) best = {s, fuel - (*inst)->fuel(), static_cast<std::uint32_t>((*r)[0].bits)};
  }
  if (std::string(func) == "sha256") {
    // The digest's first word, to show the run computed the right thing.
    const auto m = (*inst)->memory();
    best.result = std::uint32_t{m[best.result]} << 24 | std::uint32_t{m[best.result + 1]} << 16 |
                  std::uint32_t{m[best.result + 2]} << 8 | m[best.result + 3];
  }
  return best;
}

void report(const char* what, std::uint32_t kib, const Run& r) {
  std::printf("%-8s %6u KiB: %8.2f ms  %6.0f MiB/s  %12llu fuel  %5.0f M fuel/s  (result %08x)\n", what, kib,
              r.seconds * 1e3, kib / 1024.0 / r.seconds, static_cast<unsigned long long>(r.fuel),
              r.fuel / r.seconds / 1e6, r.result);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  const std::uint32_t kib = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1024;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  report("fnv1a", kib, time_call(here / "wasm_hash.wasm", "hash", 0, nullptr, kib * 1024, reps));
  report("sha256", kib,
         time_call(here / "wasm_compute/sha256.wasm", "sha256", 0, "buffer", kib * 1024, reps));
  return 0;
}
