"""Marker modules compiled from C (bench/wasm_modules/) against other runtimes.

The modules: SHA-256, BLAKE2b, an LZ-style compressor, a Markdown-like
renderer (with the HTML5 entity list and a lowercase table of every code
point), Unicode decomposition (several hundred KiB of tables, nfd) and an
integer expression evaluator; bench/wasm_modules/build.sh builds them with
clang's wasm32 target, and natively for reference.

1. Per call on 0.1 KiB inputs, each runtime running the marker protocol with
   a fresh instance per call: ours through kivo_native.parse_active (a
   document of N keys with the marker minus the same keys without it, per
   key), wasmtime from Python (new store with fuel, instantiate, kivo_alloc,
   write, kivo_apply, read) and pywasm3 (new runtime, parse, load; wasm3 has
   no fuel). The runtimes take turns, round after round; the best round of
   each counts.
2. Compute-heavy calls on inputs of about 200 KiB (160 KiB for nfd and 128
   KiB for markdown, whose output must stay within the 256 KiB a module may
   answer), with fuel
   raised for both metered runtimes: ours by the C++ driver
   bench/wasm_real_bench.cpp (WasmMarkerModule with its per-call fuel limit
   raised), wasmtime and wasm3 from Python, and the native build. Fuel per
   second is ours: instructions executed (set-up included) per second.
3. With --callgrind: instructions per small call of the C++ driver under
   callgrind, a fresh instance per call against one from the module's
   snapshot (ways "fresh" and "snapshot" of the driver): the difference of
   a 400-call and a 200-call run, divided by 200. Wall times on a shared
   machine are noisy; instruction counts are not, but they leave out the
   kernel's work (page faults, mappings).

Every result is checked against the native build's.

Needs clang-19 and wasm-ld-19 (apt-get install clang-19 lld-19) and the
packages of requirements-bench.txt (wasmtime, pywasm3).
Run: python bench/bench_wasm_real.py [--quick] [--callgrind] [--core-build DIR]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import wasmtime

import kivo_native

try:
    import wasm3
except ImportError:  # pywasm3 builds from source; without it the column is left out
    wasm3 = None

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUEL = 10_000_000  # a marker call's fuel
HEAVY_FUEL = 100_000_000_000

# (module file, marker)
MODULES = [("sha256", "sha256"), ("blake2b", "blake2b"), ("lz", "lz"), ("markdown", "markdown"),
           ("normalize", "nfd"), ("expr", "expr")]


# ----------------------------------------------------------------- inputs


def small_input(module: str) -> str:
    if module == "expr":
        text = "(12345 + 678) * 9 - max(40, 1000) / 7 + (0x1f << 3) % 11 - abs(-77) ^ 5 | 3 & 6 + 99"
    else:
        text = "kivo markers caf\u00e9 d\u00e9j\u00e0 vu **na\u00efve** r\u00e9sum\u00e9 " * 4
    out = ""
    for ch in text:  # at most 100 bytes of UTF-8
        if len((out + ch).encode()) > 100:
            break
        out += ch
    return out.strip()  # a document trims its values


def heavy_input(module: str) -> str:
    # nfd and markdown answer more than they get; the answer must fit 256 KiB.
    size = {"normalize": 160 * 1024, "markdown": 128 * 1024}.get(module, 200 * 1024)
    if module == "expr":
        parts, i = [], 0
        while sum(map(len, parts)) < size:
            parts.append(f"({i} * 7 + {i % 13}) % 1000003 + ")
            i += 1
        return "".join(parts) + "0"
    if module == "markdown":
        para = ("# Section &eacute;t\u00e9 {i}\n\nSome *emphasis* and **strong** text with `code` and a "
                "[link](https://example.org/{i}) &amp; &hellip; more words here.\n- item one\n- item two\n\n")
        parts, i = [], 0
        while sum(map(len, parts)) < size:
            parts.append(para.format(i=i))
            i += 1
        return "".join(parts)
    if module == "normalize":
        unit = "Ascii text with some caf\u00e9 na\u00efve \u1e69 \u00c5ngstr\u00f6m words. "
    else:
        unit = "The quick brown fox jumps over the lazy dog 0123456789. "
    text = (unit * (size // len(unit) + 1))
    # Some variety, so compression has work beyond one repeat.
    return "".join(ch if i % 97 else chr(0x61 + i % 26) for i, ch in enumerate(text))[:size]


def protocol_input(marker: str, value: str) -> bytes:
    return json.dumps({"args": [], "marker": marker, "value": value}, separators=(",", ":"),
                      ensure_ascii=False).encode()


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


# ----------------------------------------------------------------- building


def build_modules(out: pathlib.Path) -> None:
    if all((out / f"{m}.wasm").exists() and (out / f"{m}-native").exists() for m, _ in MODULES):
        return
    env = dict(os.environ, PYTHON=sys.executable)
    subprocess.run([str(ROOT / "bench" / "wasm_modules" / "build.sh"), str(out)], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def build_driver(core_build: pathlib.Path) -> pathlib.Path:
    """The C++ driver (CMake target wasm_real_bench, core in Release)."""
    venv_bin = pathlib.Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(venv_bin)) or "cmake"
    ninja = shutil.which("ninja", path=str(venv_bin))
    if not (core_build / "CMakeCache.txt").exists():
        configure = [cmake, "-S", str(ROOT), "-B", str(core_build), "-G", "Ninja", "-DKIVO_BUILD_PYTHON=OFF",
                     "-DKIVO_BUILD_TESTS=OFF", "-DKIVO_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"]
        if ninja:
            configure.append(f"-DCMAKE_MAKE_PROGRAM={ninja}")
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(core_build), "--target", "wasm_real_bench", "-j2"], check=True,
                   stdout=subprocess.DEVNULL)
    return core_build / "wasm_real_bench"


def packages(modules: pathlib.Path, base: pathlib.Path) -> None:
    for name, _ in MODULES:
        src = base / "kivo_packages" / "@bench" / name / "src"
        src.mkdir(parents=True, exist_ok=True)
        (src.parent / "kivo-pkg.kivo").write_text("type markers\nwasm src/main.wasm\n")
        shutil.copy(modules / f"{name}.wasm", src / "main.wasm")


# ----------------------------------------------------------------- runtimes


def native(modules: pathlib.Path, name: str, marker: str, value: str, repeat: int) -> tuple[str, float]:
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(protocol_input(marker, value))
        f.flush()
        r = subprocess.run([str(modules / f"{name}-native"), f.name, str(repeat)], check=True,
                           capture_output=True)
    return json.loads(r.stdout)["value"], float(r.stderr)


class Wasmtime:
    def __init__(self, path: pathlib.Path):
        config = wasmtime.Config()
        config.consume_fuel = True
        self.engine = wasmtime.Engine(config)
        self.module = wasmtime.Module.from_file(self.engine, str(path))
        self.used = 0

    def apply(self, marker: str, value: str, fuel: int = FUEL) -> str:
        store = wasmtime.Store(self.engine)
        store.set_fuel(fuel)
        exports = wasmtime.Instance(store, self.module, []).exports(store)
        memory, alloc, apply = exports["memory"], exports["kivo_alloc"], exports["kivo_apply"]
        data = protocol_input(marker, value)
        ptr = alloc(store, len(data))
        memory.write(store, data, ptr)
        packed = apply(store, ptr, len(data))
        self.used = fuel - store.get_fuel()
        start, length = packed >> 32 & 0xFFFFFFFF, packed & 0xFFFFFFFF
        return json.loads(memory.read(store, start, start + length))["value"]


class Wasm3:
    def __init__(self, path: pathlib.Path):
        self.bytes = path.read_bytes()
        self.env = wasm3.Environment()

    def apply(self, marker: str, value: str) -> str:
        rt = self.env.new_runtime(1 << 20)
        rt.load(self.env.parse_module(self.bytes))
        data = protocol_input(marker, value)
        ptr = rt.find_function("kivo_alloc")(len(data))
        rt.get_memory(0)[ptr:ptr + len(data)] = data
        packed = rt.find_function("kivo_apply")(ptr, len(data))
        start, length = packed >> 32 & 0xFFFFFFFF, packed & 0xFFFFFFFF
        return json.loads(bytes(rt.get_memory(0)[start:start + length]))["value"]


def ours_document(marker: str | None, value: str, n: int) -> str:
    lines = ["!active"] + [f"!use @bench/{name}" for name, _ in MODULES]
    suffix = f":{marker}" if marker else ""
    lines += [f"k{i}{suffix} {value}" for i in range(n)]
    return "\n".join(lines) + "\n"


def driver(exe: pathlib.Path, modules: pathlib.Path, name: str, marker: str, value: str, calls: int,
           fuel: int, ways: str, wrap: list[str] | None = None) -> dict[str, str]:
    with tempfile.NamedTemporaryFile(suffix=".txt") as f:
        f.write(value.encode())
        f.flush()
        cmd = (wrap or []) + [str(exe), str(modules / f"{name}.wasm"), marker, f.name, str(calls), str(fuel),
                              ways]
        r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0 and not wrap:
        sys.exit(f"driver failed on {name}: {r.stdout}{r.stderr}")
    out = {}
    for line in r.stdout.splitlines():
        key, _, rest = line.partition(" ")
        out[key] = rest
    out["stderr"] = r.stderr
    return out


def check(name: str, who: str, got: str, want: str) -> None:
    if got != want:
        sys.exit(f"{name}: {who} gave {got[:80]!r}, native {want[:80]!r}")


# ----------------------------------------------------------------- parts


def per_call(modules: pathlib.Path, base: pathlib.Path, keys: int, calls: int, rounds: int) -> None:
    print(f"per call, 0.1 KiB input, fresh instance per call, {FUEL:,} fuel (wasm3: no fuel)")
    print(f"{'module':10} {'ours':>9} {'wasmtime':>9} {'wasm3':>9} {'wasmtime/ours':>14} {'wasm3/ours':>11}")
    for name, marker in MODULES:
        value = small_input(name)
        want, _ = native(modules, name, marker, value, 1)
        with_marker, without = ours_document(marker, value, keys), ours_document(None, value, keys)
        doc = kivo_native.parse_active(with_marker, base_path=str(base))
        check(name, "ours", doc["k0"], want)
        wt = Wasmtime(modules / f"{name}.wasm")
        check(name, "wasmtime", wt.apply(marker, value), want)
        w3 = Wasm3(modules / f"{name}.wasm") if wasm3 else None
        if w3:
            check(name, "wasm3", w3.apply(marker, value), want)
        best = {"ours": float("inf"), "wasmtime": float("inf"), "wasm3": float("inf")}
        for _ in range(rounds):  # interleaved
            t_with = best_of(lambda: kivo_native.parse_active(with_marker, base_path=str(base)), 1)
            t_without = best_of(lambda: kivo_native.parse_active(without, base_path=str(base)), 1)
            best["ours"] = min(best["ours"], (t_with - t_without) / keys)
            best["wasmtime"] = min(best["wasmtime"],
                                   best_of(lambda: [wt.apply(marker, value) for _ in range(calls)], 1) / calls)
            if w3:
                best["wasm3"] = min(best["wasm3"],
                                    best_of(lambda: [w3.apply(marker, value) for _ in range(calls)], 1) / calls)
        ours, theirs, w3t = best["ours"], best["wasmtime"], best["wasm3"]
        w3_text = f"{w3t * 1e6:>7.1f}us" if w3 else f"{'-':>9}"
        w3_ratio = f"{w3t / ours:>10.2f}x" if w3 else f"{'-':>11}"
        print(f"{name:10} {ours * 1e6:>7.1f}us {theirs * 1e6:>7.1f}us {w3_text} {theirs / ours:>13.2f}x {w3_ratio}")


def heavy(modules: pathlib.Path, exe: pathlib.Path, repeat: int) -> None:
    print()
    print("compute-heavy call, ~200 KiB input, fuel raised (wasm3: no fuel)")
    print(f"{'module':10} {'KiB':>5} {'ours':>9} {'wasmtime':>9} {'wasm3':>9} {'native':>9} "
          f"{'ours/wt':>8} {'ours/w3':>8} {'ours/nat':>9} {'Mfuel/s':>8}")
    for name, marker in MODULES:
        value = heavy_input(name)
        want, t_native = native(modules, name, marker, value, 5)
        d = driver(exe, modules, name, marker, value, repeat, HEAVY_FUEL, "marker")
        check(name, "ours", json.loads(d["result"]), want)
        ours, fuel = float(d["marker"]), int(d["fuel"])
        wt = Wasmtime(modules / f"{name}.wasm")
        check(name, "wasmtime", wt.apply(marker, value, HEAVY_FUEL), want)
        t_wt = best_of(lambda: wt.apply(marker, value, HEAVY_FUEL), repeat)
        if wasm3:
            w3 = Wasm3(modules / f"{name}.wasm")
            check(name, "wasm3", w3.apply(marker, value), want)
            t_w3 = best_of(lambda: w3.apply(marker, value), repeat)
            w3_cols = f"{t_w3 * 1e3:>7.1f}ms", f"{ours / t_w3:>7.1f}x"
        else:
            w3_cols = f"{'-':>9}", f"{'-':>8}"
        size = len(value.encode()) / 1024
        print(f"{name:10} {size:>5.0f} {ours * 1e3:>7.1f}ms {t_wt * 1e3:>7.1f}ms {w3_cols[0]} "
              f"{t_native * 1e3:>7.2f}ms {ours / t_wt:>7.1f}x {w3_cols[1]} {ours / t_native:>8.1f}x "
              f"{fuel / ours / 1e6:>8.0f}")


def callgrind(modules: pathlib.Path, exe: pathlib.Path) -> None:
    print()
    print("instructions per small call under callgrind (400 - 200 calls) / 200, user space only")
    print(f"{'module':10} {'fresh':>12} {'snapshot':>12} {'snapshot/fresh':>15}")
    wrap_base = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
    for name, marker in MODULES:
        value = small_input(name)
        counts = {}
        for way in ("fresh", "snapshot"):
            n = {}
            for calls in (200, 400):
                r = driver(exe, modules, name, marker, value, calls, FUEL, way, wrap_base)
                m = re.search(r"Collected : (\d+)", r["stderr"])
                if not m:
                    sys.exit(f"callgrind gave no count: {r['stderr'][-400:]}")
                n[calls] = int(m.group(1))
            counts[way] = (n[400] - n[200]) / 200
        f, s = counts["fresh"], counts["snapshot"]
        print(f"{name:10} {f:>12,.0f} {s:>12,.0f} {s / f:>14.2f}x")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer keys, calls and rounds")
    ap.add_argument("--callgrind", action="store_true", help="also count instructions per small call")
    ap.add_argument("--core-build", type=pathlib.Path, default=ROOT / "build" / "bench-wasm",
                    help="build directory for the C++ driver (CMake target wasm_real_bench)")
    ap.add_argument("--modules", type=pathlib.Path, default=ROOT / "build" / "wasm_modules",
                    help="where build.sh puts the modules")
    args = ap.parse_args()
    keys, calls, rounds, repeat = (200, 50, 3, 2) if args.quick else (1000, 200, 5, 3)
    if wasm3 is None:
        print("pywasm3 is not installed: its columns are left out")
    modules = args.modules.resolve()
    build_modules(modules)
    exe = build_driver(args.core_build.resolve())
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        packages(modules, base)
        per_call(modules, base, keys, calls, rounds)
    heavy(modules, exe, repeat)
    if args.callgrind:
        callgrind(modules, exe)


if __name__ == "__main__":
    main()
