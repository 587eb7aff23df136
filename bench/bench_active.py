"""Resolution throughput of active documents.

Builds an active document of N keys carrying a mix of env, default, ref,
calc and alias markers, constraints and placeholders, then times, in one run:

  kivo_native.parse          the same text without resolution
  kivo_native.parse_active   parse, resolve, convert
  kivo_native.check          parse and resolve with every finding recorded
                             and placed (no Python objects of the document)

and reports keys per second, the parse_active / parse and check /
parse_active ratios and how the time grows from 10,000 to 100,000 keys
(linear growth keeps the per-key cost flat).
Run: .venv/bin python bench/bench_active.py [--quick]
"""

from __future__ import annotations

import argparse
import gc
import time

import kivo_native


def make_document(n: int) -> tuple[str, dict[str, str]]:
    env = {}
    lines = ["!active", "base 100", "db", "  host db.local", "  port 5432"]
    for i in range(n):
        kind = i % 8
        if kind == 0:
            env[f"VAR_{i}"] = str(i)
            lines.append(f"e{i}:env:default:0 VAR_{i}")
        elif kind == 1:
            lines.append(f"d{i}:default:fallback-{i}")
        elif kind == 2:
            lines.append(f"r{i}:ref db.port")
        elif kind == 3:
            lines.append(f"c{i}:calc base * 2 + db.port")
        elif kind == 4:
            lines.append(f"a{i}:alias db.host")
        elif kind == 5:
            lines.append(f"p{i}[min:1, max:1000000] {i + 1}")
        elif kind == 6:
            lines.append(f"s{i}[pattern:^[a-z]+-[0-9]+$] name-{i}")
        else:
            lines.append(f"t{i} http://{{db.host}}:{{db.port}}/k{i}")
    return "\n".join(lines) + "\n", env


def best_of(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = ap.parse_args()
    repeat = 2 if args.quick else 5
    per_key = {}
    print(
        f"{'keys':>8} {'parse ms':>10} {'active ms':>10} {'ratio':>6} {'keys/s':>12}"
        f" {'check ms':>10} {'check/active':>12}"
    )
    for n in (10_000, 100_000):
        text, env = make_document(n)
        t_parse = best_of(lambda: kivo_native.parse(text), repeat)
        t_active = best_of(lambda: kivo_native.parse_active(text, env=env), repeat)
        t_check = best_of(lambda: kivo_native.check(text, env=env), repeat)
        per_key[n] = t_active / n
        print(
            f"{n:>8} {t_parse * 1e3:>10.1f} {t_active * 1e3:>10.1f} {t_active / t_parse:>6.2f}"
            f" {n / t_active:>12,.0f} {t_check * 1e3:>10.1f} {t_check / t_active:>12.2f}"
        )
    print(f"per-key cost at 100,000 keys / at 10,000 keys: {per_key[100_000] / per_key[10_000]:.2f} (1.0 is linear)")


if __name__ == "__main__":
    main()
