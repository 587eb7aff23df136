"""Cost of WebAssembly marker modules.

1. Per-call cost of a small marker: "upper" of a 100-byte value, from the
   example package examples/kivo_packages/@demo/text. Ours is measured
   through kivo_native.parse_active: a document of N keys that each carry the
   marker, minus the same document without the marker, divided by N. The
   reference runs the same fresh-instance-per-call protocol from Python with
   the `wasmtime` package: a new store with the same fuel, instantiate,
   kivo_alloc, write the JSON input, kivo_apply, read and decode the output.
   Target: ours at least 3x faster per call.

2. Interpreter throughput on a compute-heavy call: FNV-1a over 1 MiB of
   linear memory (bench/wasm_hash.wat), timed by the C++ driver
   bench/wasm_bench.cpp against wasmtime running the same module with fuel
   metering on (and, for reference, off).

The driver is compiled from bench/wasm_bench.cpp against the core libraries
of --core-build (configured and built there when missing).

Run: .venv/bin/python bench/bench_wasm.py [--quick] [--core-build DIR]
"""

from __future__ import annotations

import argparse
import gc
import json
import pathlib
import re
import shutil
import subprocess
import sys
import time

import wasmtime

import kivo_native

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
MODULE = EXAMPLES / "kivo_packages" / "@demo" / "text" / "src" / "main.wasm"
HASH_WASM = ROOT / "bench" / "wasm_hash.wasm"
FUEL = 10_000_000  # what every marker call gets
VALUE = ("kivo markers " * 9)[:100]
assert len(VALUE) == 100


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ----------------------------------------------------------------- per call


def document(n: int, marker: bool) -> str:
    suffix = ":upper" if marker else ""
    lines = ["!active", "!use @demo/text"]
    lines += [f"k{i}{suffix} {VALUE}" for i in range(n)]
    return "\n".join(lines) + "\n"


def ours_per_call(n: int, repeat: int) -> tuple[float, float]:
    with_marker, without = document(n, True), document(n, False)
    out = kivo_native.parse_active(with_marker, base_path=str(EXAMPLES))
    expected = VALUE.upper()
    bad = [v for v in out.values() if v != expected]
    if bad:
        sys.exit(f"parse_active did not run the marker: {bad[0]!r}")
    t_with = best_of(lambda: kivo_native.parse_active(with_marker, base_path=str(EXAMPLES)), repeat)
    t_without = best_of(lambda: kivo_native.parse_active(without, base_path=str(EXAMPLES)), repeat)
    return (t_with - t_without) / n, t_without / n


class WasmtimeMarker:
    """The marker calling convention, one fresh instance per call."""

    def __init__(self, path: pathlib.Path, fuel: bool = True):
        config = wasmtime.Config()
        config.consume_fuel = fuel
        self.fuel = fuel
        self.engine = wasmtime.Engine(config)
        self.module = wasmtime.Module.from_file(self.engine, str(path))

    def apply(self, marker: str, args: list[str], value: str):
        store = wasmtime.Store(self.engine)
        if self.fuel:
            store.set_fuel(FUEL)
        exports = wasmtime.Instance(store, self.module, []).exports(store)
        memory, alloc, apply = exports["memory"], exports["kivo_alloc"], exports["kivo_apply"]
        data = json.dumps({"args": args, "marker": marker, "value": value},
                          separators=(",", ":"), ensure_ascii=False).encode()
        ptr = alloc(store, len(data))
        memory.write(store, data, ptr)
        packed = apply(store, ptr, len(data))
        start, length = packed >> 32 & 0xFFFFFFFF, packed & 0xFFFFFFFF
        return json.loads(memory.read(store, start, start + length))["value"]


def wasmtime_per_call(calls: int, repeat: int) -> float:
    marker = WasmtimeMarker(MODULE)
    if marker.apply("upper", [], VALUE) != VALUE.upper():
        sys.exit("wasmtime: unexpected result of upper")

    def run():
        for _ in range(calls):
            marker.apply("upper", [], VALUE)

    return best_of(run, repeat) / calls


# ----------------------------------------------------------------- hash loop


def build_driver(core_build: pathlib.Path) -> pathlib.Path:
    """Builds the C++ driver (CMake target wasm_bench, with the core in Release)."""
    venv_bin = pathlib.Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(venv_bin)) or "cmake"
    ninja = shutil.which("ninja", path=str(venv_bin))
    if not (core_build / "CMakeCache.txt").exists():
        configure = [cmake, "-S", str(ROOT), "-B", str(core_build), "-G", "Ninja", "-DKIVO_BUILD_PYTHON=OFF",
                     "-DKIVO_BUILD_TESTS=OFF", "-DKIVO_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"]
        if ninja:
            configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    else:
        subprocess.run([cmake, "-DKIVO_BUILD_BENCH=ON", str(core_build)], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(core_build), "--target", "wasm_bench", "-j2"],
                   check=True, stdout=subprocess.DEVNULL)
    return core_build / "wasm_bench"


def ours_native(driver: pathlib.Path) -> tuple[float, float]:
    """(seconds per upper call in C++, seconds per 1 MiB hash) from the driver."""
    out = subprocess.run([str(driver), str(MODULE), str(HASH_WASM)], check=True, capture_output=True,
                         text=True).stdout
    call = re.search(r"marker call .*: ([0-9.]+) us", out)
    hashing = re.search(r"hash loop over 1 MiB: ([0-9.]+) ms", out)
    if not call or not hashing:
        sys.exit(f"unexpected driver output:\n{out}")
    return float(call.group(1)) * 1e-6, float(hashing.group(1)) * 1e-3


def wasmtime_hash(fuel: bool, repeat: int) -> float:
    config = wasmtime.Config()
    config.consume_fuel = fuel
    engine = wasmtime.Engine(config)
    store = wasmtime.Store(engine)
    exports = wasmtime.Instance(store, wasmtime.Module.from_file(engine, str(HASH_WASM)), []).exports(store)
    # The same bytes as the driver writes.
    exports["memory"].write(store, bytes((i * 31 + 7) & 0xFF for i in range(1 << 20)), 0)
    run = exports["hash"]
    best = float("inf")
    for _ in range(repeat):
        if fuel:
            store.set_fuel(1_000_000_000)
        t0 = time.perf_counter()
        run(store, 1 << 20)
        best = min(best, time.perf_counter() - t0)
    return best


# ----------------------------------------------------------------- report


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer keys and repetitions")
    ap.add_argument("--core-build", type=pathlib.Path, default=ROOT / "build" / "bench-wasm",
                    help="build directory for the C++ driver (CMake target wasm_bench)")
    args = ap.parse_args()
    repeat = 3 if args.quick else 7
    keys = 2_000 if args.quick else 10_000

    ours, base = ours_per_call(keys, repeat)
    theirs = wasmtime_per_call(keys // 4, repeat)
    native_call, ours_hash = ours_native(build_driver(args.core_build.resolve()))
    theirs_hash = wasmtime_hash(True, repeat)
    theirs_hash_nofuel = wasmtime_hash(False, repeat)

    print(f"marker call: upper of a {len(VALUE)}-byte value, fresh instance per call, {FUEL:,} fuel")
    print(f"{'':44} {'per call':>12} {'wasmtime / ours':>16}")
    print(f"{'parse_active, per key with marker - without':44} {ours * 1e6:>9.2f} us {theirs / ours:>15.1f}x")
    print(f"{'  (same key without the marker)':44} {base * 1e6:>9.2f} us")
    print(f"{'C++ driver, WasmMarkerModule::apply':44} {native_call * 1e6:>9.2f} us {theirs / native_call:>15.1f}x")
    print(f"{'wasmtime from Python':44} {theirs * 1e6:>9.2f} us {1.0:>15.1f}x")
    verdict = "met" if theirs / ours >= 3 else "NOT met"
    print(f"target ours >= 3x faster per call: {verdict} ({theirs / ours:.1f}x)")
    print()
    print("compute-heavy call: FNV-1a over 1 MiB (bench/wasm_hash.wat)")
    print(f"{'':44} {'time':>12} {'MiB/s':>8} {'ours / wasmtime':>16}")
    print(f"{'ours (interpreter, fuel metered)':44} {ours_hash * 1e3:>9.2f} ms {1 / ours_hash:>8.0f} {1.0:>15.1f}x")
    for label, t in (("wasmtime, fuel metered", theirs_hash), ("wasmtime, no fuel", theirs_hash_nofuel)):
        print(f"{label:44} {t * 1e3:>9.2f} ms {1 / t:>8.0f} {ours_hash / t:>15.1f}x")


if __name__ == "__main__":
    main()
