"""Parsing throughput of kivo_native against what users would otherwise pick.

Generates documents of about 1 KB, 1 MB and 16 MB holding the same data as
KIVO, JSON, YAML and TOML text, then times, in one run:

  kivo_native.parse            vs json.loads, orjson.loads, yaml CSafeLoader, tomllib.loads
  kivo_native.parse_to_json    vs orjson.dumps(orjson.loads(text), option=OPT_SORT_KEYS)

and, first, the output and bytes rows:

  kivo_native.stringify        vs orjson.dumps(option=OPT_SORT_KEYS | OPT_INDENT_2)
  kivo_native.format           vs the same call of another build (--baseline DIR)
  kivo_native.parse(bytes)     vs orjson.loads(bytes), msgspec.json.decode(bytes)

Ratios are other_time / kivo_time: above 1 means kivo_native is faster.
Run: make bench   (or .venv/bin/python bench/bench_parse.py [--quick])
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time
import tomllib

import kivo_native

try:
    import orjson
except ImportError:  # pragma: no cover - optional competitor
    orjson = None
try:
    import msgspec
except ImportError:  # pragma: no cover - optional competitor
    msgspec = None
try:
    import yaml

    YAML_LOADER = getattr(yaml, "CSafeLoader", None)
except ImportError:  # pragma: no cover
    yaml = None
    YAML_LOADER = None

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "zeta"]
METHODS = ["GET", "POST", "PUT", "DELETE"]


def make_section(i: int) -> dict:
    return {
        "name": f"service-{i}",
        "enabled": i % 3 != 0,
        "port": 8000 + i % 1000,
        "ratio": round((i % 997) / 997 + 0.5, 6),
        "owner": f"team {WORDS[i % len(WORDS)]} and {WORDS[(i * 7) % len(WORDS)]}",
        "tags": [WORDS[(i + k) % len(WORDS)] for k in range(3)],
        "limits": {"cpu": 0.25 * (1 + i % 8), "memory": 128 * (1 + i % 16), "burst": i % 5 == 0},
        "endpoints": [
            {"path": f"/api/v{k}/{WORDS[(i + k) % len(WORDS)]}", "method": METHODS[(i + k) % 4], "timeout": 5 * (k + 1)}
            for k in range(2)
        ],
    }


def scalar_kivo(v) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def to_kivo(data: dict) -> str:
    out = []
    for name, sec in data.items():
        out.append(name)
        for k, v in sec.items():
            if isinstance(v, dict):
                out.append(f"  {k}")
                out.extend(f"    {kk} {scalar_kivo(vv)}" for kk, vv in v.items())
            elif isinstance(v, list) and v and isinstance(v[0], dict):
                out.append(f"  {k}")
                for item in v:
                    first = True
                    for kk, vv in item.items():
                        out.append(f"    - {kk} {scalar_kivo(vv)}" if first else f"      {kk} {scalar_kivo(vv)}")
                        first = False
            elif isinstance(v, list):
                out.append(f"  {k}")
                out.extend(f"    - {scalar_kivo(x)}" for x in v)
            else:
                out.append(f"  {k} {scalar_kivo(v)}")
    return "\n".join(out) + "\n"


def toml_scalar(v) -> str:
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_scalar(x) for x in v) + "]"
    return repr(v)


def to_toml(data: dict) -> str:
    out = []
    for name, sec in data.items():
        out.append(f"[{name}]")
        tables = []
        for k, v in sec.items():
            if isinstance(v, dict):
                tables.append((f"[{name}.{k}]", [v]))
            elif isinstance(v, list) and v and isinstance(v[0], dict):
                tables.append((f"[[{name}.{k}]]", v))
            else:
                out.append(f"{k} = {toml_scalar(v)}")
        for header, items in tables:
            for item in items:
                out.append(header)
                out.extend(f"{kk} = {toml_scalar(vv)}" for kk, vv in item.items())
    return "\n".join(out) + "\n"


def make_documents(target_bytes: int) -> tuple[dict, str]:
    data = {}
    size = 0
    i = 0
    while size < target_bytes:
        sec = make_section(i)
        data[f"section_{i:06d}"] = sec
        size += len(to_kivo({f"section_{i:06d}": sec}))
        i += 1
    return data, to_kivo(data)


def best_time(fn, arg, budget: float) -> float:
    """Best wall time of repeated calls, within about `budget` seconds."""
    gc.collect()
    best = float("inf")
    start = time.perf_counter()
    runs = 0
    while runs < 3 or (time.perf_counter() - start < budget and runs < 200):
        t0 = time.perf_counter()
        fn(arg)
        dt = time.perf_counter() - t0
        best = min(best, dt)
        runs += 1
    return best


def fmt_size(n: int) -> str:
    return f"{n / 1e6:.2f} MB" if n >= 1e5 else f"{n / 1e3:.1f} KB"


# ---------------------------------------------------------------- output and bytes


def load_baseline(path: str):
    """Another build of the extension (an older kivo_native*.so, or a package
    directory holding _core*.so), loaded beside the current one for side-by-side
    rows; None when not given."""
    if not path:
        return None
    import glob
    import importlib.util

    found = sorted(glob.glob(os.path.join(path, "kivo_native*.so")))
    name = "kivo_native"
    if not found:
        found = sorted(glob.glob(os.path.join(path, "kivo_native", "_core*.so")))
        name = "_core"
    if not found:
        raise SystemExit(f"no kivo_native*.so or kivo_native/_core*.so under {path}")
    spec = importlib.util.spec_from_file_location(name, found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def output_and_bytes_rows(sizes, budget: float, baseline) -> None:
    """stringify against orjson.dumps with sorted keys and two-space indent (the
    closest output), format against the baseline build, and parse of UTF-8
    bytes against orjson.loads(bytes)."""
    print("== output and bytes input (ratios other/kivo time: >1 means kivo_native faster)")
    indent_sorted = orjson.OPT_SORT_KEYS | orjson.OPT_INDENT_2 if orjson else 0
    for label, target in sizes:
        data, kivo_text = make_documents(target)
        kivo_bytes = kivo_text.encode()
        json_bytes = json.dumps(data).encode()
        b = budget if target < 10_000_000 else budget * 3
        print(f"-- {label}: KIVO {fmt_size(len(kivo_text))}")

        t_s = best_time(kivo_native.stringify, data, b)
        print(f"  {'kivo_native.stringify':34s} {t_s * 1e3:9.3f} ms")
        if orjson:
            t = best_time(lambda d: orjson.dumps(d, option=indent_sorted), data, b)
            print(f"  {'orjson.dumps(sorted, indent 2)':34s} {t * 1e3:9.3f} ms   ratio {t / t_s:6.2f}x")
        if baseline is not None:
            t = best_time(baseline.stringify, data, b)
            print(f"  {'baseline stringify':34s} {t * 1e3:9.3f} ms   ratio {t / t_s:6.2f}x")

        t_f = best_time(kivo_native.format, kivo_text, b)
        print(f"  {'kivo_native.format':34s} {t_f * 1e3:9.3f} ms")
        if baseline is not None:
            assert baseline.format(kivo_text) == kivo_native.format(kivo_text), "format output differs"
            t = best_time(baseline.format, kivo_text, b)
            print(f"  {'baseline format':34s} {t * 1e3:9.3f} ms   ratio {t / t_f:6.2f}x")
        t_p = best_time(kivo_native.parse, kivo_text, b)
        print(f"  {'kivo_native.parse (for scale)':34s} {t_p * 1e3:9.3f} ms   format/parse {t_f / t_p:5.2f}")

        t_b = best_time(kivo_native.parse, kivo_bytes, b)
        print(f"  {'kivo_native.parse(bytes)':34s} {t_b * 1e3:9.3f} ms   str/bytes {t_p / t_b:5.2f}")
        if orjson:
            t = best_time(orjson.loads, json_bytes, b)
            print(f"  {'orjson.loads(bytes)':34s} {t * 1e3:9.3f} ms   ratio {t / t_b:6.2f}x")
        if msgspec:
            t = best_time(msgspec.json.decode, json_bytes, b)
            print(f"  {'msgspec.json.decode(bytes)':34s} {t * 1e3:9.3f} ms   ratio {t / t_b:6.2f}x")
        wide = kivo_text.replace("team", "\u00e9quipe")  # a str the parser has to encode
        t_w = best_time(kivo_native.parse, wide, b)
        print(f"  {'kivo_native.parse(non-ASCII str)':34s} {t_w * 1e3:9.3f} ms")
        if baseline is not None:
            t = best_time(baseline.parse, wide, b)
            print(f"  {'baseline parse(non-ASCII str)':34s} {t * 1e3:9.3f} ms   ratio {t / t_w:6.2f}x")
    print()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="skip the 16 MB document")
    ap.add_argument("--budget", type=float, default=2.0, help="seconds per measurement")
    ap.add_argument("--baseline", default="", help="directory of another build to compare stringify/format with")
    ap.add_argument("--only-output", action="store_true", help="only the stringify, format and bytes rows")
    args = ap.parse_args()

    sizes = [("1 KB", 1_000), ("1 MB", 1_000_000)] + ([] if args.quick else [("16 MB", 16_000_000)])
    output_and_bytes_rows(sizes, args.budget, load_baseline(args.baseline))
    if args.only_output:
        return 0

    print(f"Python {sys.version.split()[0]}; ratios are other/kivo time (>1: kivo_native faster)\n")
    per_mb = {}
    for label, target in sizes:
        data, kivo_text = make_documents(target)
        json_text = json.dumps(data)
        assert kivo_native.parse(kivo_text) == data, "KIVO and JSON documents differ"
        budget = args.budget if target < 10_000_000 else args.budget * 3
        t_kivo = best_time(kivo_native.parse, kivo_text, budget)
        per_mb[label] = t_kivo / (len(kivo_text) / 1e6)
        print(f"== {label}: KIVO {fmt_size(len(kivo_text))}, JSON {fmt_size(len(json_text))}")
        print(f"  {'kivo_native.parse':34s} {len(kivo_text) / t_kivo / 1e6:9.1f} MB/s  {t_kivo * 1e3:9.3f} ms")
        rivals = [("json.loads", json.loads, json_text)]
        if orjson:
            rivals.append(("orjson.loads", orjson.loads, json_text))
        if YAML_LOADER and target <= 1_000_000:
            yaml_text = yaml.dump(data, Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper), sort_keys=False)
            rivals.append(("yaml.load(CSafeLoader)", lambda s: yaml.load(s, Loader=YAML_LOADER), yaml_text))
        toml_text = to_toml(data)
        rivals.append(("tomllib.loads", tomllib.loads, toml_text))
        for name, fn, text in rivals:
            t = best_time(fn, text, budget if "yaml" not in name else min(budget, 1.0))
            print(f"  {name:34s} {len(text) / t / 1e6:9.1f} MB/s  {t * 1e3:9.3f} ms   ratio {t / t_kivo:6.2f}x")

        t_check = best_time(kivo_native.check, kivo_text, budget)
        print(f"  {'kivo_native.check':34s} {len(kivo_text) / t_check / 1e6:9.1f} MB/s  {t_check * 1e3:9.3f} ms   "
              f"{t_check / t_kivo:.2f}x the time of parse")

        t_kj = best_time(kivo_native.parse_to_json, kivo_text, budget)
        print(f"  {'kivo_native.parse_to_json':34s} {len(kivo_text) / t_kj / 1e6:9.1f} MB/s  {t_kj * 1e3:9.3f} ms")
        if orjson:
            def orjson_round(s):
                return orjson.dumps(orjson.loads(s), option=orjson.OPT_SORT_KEYS)

            t = best_time(orjson_round, json_text, budget)
            print(f"  {'orjson loads+dumps(sort_keys)':34s} {len(json_text) / t / 1e6:9.1f} MB/s  {t * 1e3:9.3f} ms   ratio {t / t_kj:6.2f}x")
        print()
    if "16 MB" in per_mb:
        print(f"linearity: parse time per MB at 16 MB / at 1 MB = {per_mb['16 MB'] / per_mb['1 MB']:.2f}")
    print()
    active_flat_rows(args)
    return 0


def active_flat_rows(args) -> None:
    """parse of an active text of flat marker keys against the same text
    without "!active" and orjson.loads of the same data, per key."""
    print("== flat keys with a marker each: parse per key (ns)")
    print(f"  {'keys':>9} {'!active':>9} {'static':>9} {'ratio':>6} {'orjson':>9} {'orjson/active':>14}")
    counts = (10_000, 100_000) + (() if args.quick else (1_000_000,))
    for n in counts:
        body = "".join(f"k{i}:env X\n" for i in range(n))
        active, static = "!active\n" + body, body
        assert kivo_native.parse(active) == kivo_native.parse(static)
        budget = args.budget if n < 1_000_000 else args.budget * 3
        t_active = best_time(kivo_native.parse, active, budget)
        t_static = best_time(kivo_native.parse, static, budget)
        row = f"  {n:>9,} {t_active / n * 1e9:>9.0f} {t_static / n * 1e9:>9.0f} {t_active / t_static:>6.2f}"
        if orjson:
            json_text = json.dumps({f"k{i}": "X" for i in range(n)})
            t_or = best_time(orjson.loads, json_text, budget)
            row += f" {t_or / n * 1e9:>9.0f} {t_or / t_active:>14.2f}"
        print(row)


if __name__ == "__main__":
    sys.exit(main())
