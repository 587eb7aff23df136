"""Interpreter throughput on compute-heavy calls, against wasm3 and wasmtime.

Two modules, each called once per repetition on 1 MiB of linear memory:
FNV-1a written by hand (bench/wasm_hash.wat) and SHA-256 compiled from C by
clang (bench/wasm_compute/sha256.c, rebuilt by bench/wasm_compute/build.sh).
Ours runs in the C++ driver bench/wasm_interp_bench.cpp with fuel metering
on; wasm3 (PyPI pywasm3, an interpreter, no fuel metering) and wasmtime
(compiled code, fuel on and off) run the same module from Python in the same
run. The times exclude instantiation and filling memory; the best of the
repetitions counts. Reported: time, fuel units per second (ours), and
other / ours (above 1: ours is faster).

The driver is compiled against the core libraries of --core-build
(configured and built there when missing).

Run: .benchvenv/bin/python bench/bench_wasm_compute.py [--kib 1024] [--repeat 5]
"""

from __future__ import annotations

import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = {
    "fnv1a": (ROOT / "bench" / "wasm_hash.wasm", "hash", None),
    "sha256": (ROOT / "bench" / "wasm_compute" / "sha256.wasm", "sha256", "buffer"),
}


def pattern(n: int) -> bytes:
    """What the driver writes into memory."""
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


def build_driver(core_build: pathlib.Path) -> pathlib.Path:
    venv_bin = pathlib.Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(venv_bin)) or shutil.which("cmake") or "cmake"
    ninja = shutil.which("ninja", path=str(venv_bin)) or shutil.which("ninja")
    if not (core_build / "CMakeCache.txt").exists():
        configure = [cmake, "-S", str(ROOT), "-B", str(core_build), "-G", "Ninja", "-DKIVO_BUILD_PYTHON=OFF",
                     "-DKIVO_BUILD_TESTS=OFF", "-DKIVO_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"]
        if ninja:
            configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(core_build), "--target", "wasm_interp_bench", "-j2"],
                   check=True, stdout=subprocess.DEVNULL)
    return core_build / "wasm_interp_bench"


def ours(driver: pathlib.Path, kib: int, repeat: int) -> dict[str, tuple[float, float]]:
    """name -> (seconds, fuel units per second)."""
    out = subprocess.run([str(driver), str(kib), str(repeat)], check=True, capture_output=True, text=True,
                         cwd=driver.parent).stdout
    found = {}
    for m in re.finditer(r"^(\w+)\s+\d+ KiB:\s+([0-9.]+) ms .* (\d+) fuel\s+([0-9.]+) M fuel/s", out, re.M):
        found[m.group(1)] = (float(m.group(2)) * 1e-3, float(m.group(4)) * 1e6)
    if set(found) != set(MODULES):
        sys.exit(f"unexpected driver output:\n{out}")
    return found


def wasm3_time(name: str, kib: int, repeat: int) -> float | None:
    try:
        import wasm3
    except ImportError:
        return None
    path, func, buffer = MODULES[name]
    env = wasm3.Environment()
    rt = env.new_runtime(1 << 20)
    rt.load(env.parse_module(path.read_bytes()))
    base = rt.find_function(buffer)() if buffer else 0
    n = kib * 1024
    rt.get_memory(0)[base:base + n] = pattern(n)
    run = rt.find_function(func)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run(n)
        best = min(best, time.perf_counter() - t0)
    return best


def wasmtime_time(name: str, kib: int, repeat: int, fuel: bool) -> float | None:
    try:
        import wasmtime
    except ImportError:
        return None
    path, func, buffer = MODULES[name]
    config = wasmtime.Config()
    config.consume_fuel = fuel
    engine = wasmtime.Engine(config)
    store = wasmtime.Store(engine)
    if fuel:
        store.set_fuel(4_000_000_000)
    exports = wasmtime.Instance(store, wasmtime.Module.from_file(engine, str(path)), []).exports(store)
    base = exports[buffer](store) if buffer else 0
    n = kib * 1024
    exports["memory"].write(store, pattern(n), base)
    run = exports[func]
    best = float("inf")
    for _ in range(repeat):
        if fuel:
            store.set_fuel(4_000_000_000)
        t0 = time.perf_counter()
        run(store, n)
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--kib", type=int, default=1024, help="input size per call")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--core-build", type=pathlib.Path, default=ROOT / "build" / "bench-wasm",
                    help="build directory for the C++ driver (CMake target wasm_interp_bench)")
    args = ap.parse_args()
    driver = build_driver(args.core_build.resolve())
    mine = ours(driver, args.kib, args.repeat)
    print(f"compute-heavy calls on {args.kib} KiB, best of {args.repeat}")
    print(f"{'':34} {'time':>11} {'M fuel/s':>9} {'other / ours':>13}")
    for name in MODULES:
        t, fuel_rate = mine[name]
        print(f"{name + ': ours (fuel metered)':34} {t * 1e3:>8.2f} ms {fuel_rate / 1e6:>9.0f} {1.0:>12.2f}x")
        others = (("wasm3 (no fuel metering)", wasm3_time(name, args.kib, args.repeat)),
                  ("wasmtime, fuel metered", wasmtime_time(name, args.kib, args.repeat, True)),
                  ("wasmtime, no fuel", wasmtime_time(name, args.kib, args.repeat, False)))
        for label, other in others:
            if other is None:
                print(f"{'  ' + label:34} {'not installed':>11}")
            else:
                print(f"{'  ' + label:34} {other * 1e3:>8.2f} ms {'':>9} {other / t:>12.2f}x")


if __name__ == "__main__":
    main()
