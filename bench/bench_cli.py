"""`kivo kivol to-ndjson` on a large file against `kivol_to_ndjson` on its text.

Generates a KIVOL file of about --size-mb megabytes (default 100: ints,
floats, short strings, a quoted part in every fifth record) under bench/data,
then runs, each in a fresh process and in one run:

  kivo kivol to-ndjson FILE > /dev/null
      (the command, streaming through kivol_file_to_json)
  python -c "write(kivol_to_ndjson(open(FILE).read()))" > /dev/null
      (what a user would otherwise write: the whole text, then the projection)
  python -c "import kivo_native"
      (the interpreter with the module: the baseline of peak memory)

and reports wall time and peak RSS of each (the child's own, from
getrusage(RUSAGE_CHILDREN) in a wrapper process), the command's peak memory
above the baseline (target: under 64 MiB) and its time against the
whole-text projection (target: within 1.3x). Both outputs are compared byte
for byte. With --callgrind, instruction counts of both on a smaller file
(--callgrind-mb, default 4) under valgrind, with PYTHONHASHSEED=0.

Run: .venv/bin/python bench/bench_cli.py [--size-mb N] [--repeat R] [--callgrind]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile

DATA = pathlib.Path(__file__).resolve().parent / "data"

# Runs a command and prints its own peak RSS (kB) and wall time (s) on stderr's last line.
WRAPPER = r"""
import resource, subprocess, sys, time
start = time.perf_counter()
code = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode
wall = time.perf_counter() - start
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, wall, code, file=sys.stderr)
"""

WHOLE_TEXT = r"""
import sys, kivo_native as kn
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
sys.stdout.write(kn.kivol_to_ndjson(text))
"""


def make_file(size_mb: int) -> pathlib.Path:
    DATA.mkdir(exist_ok=True)
    path = DATA / f"cli_{size_mb}mb.kivol"
    if path.exists():
        return path
    rng = random.Random(20261213)
    target = size_mb * 1_000_000
    with open(path, "w", encoding="utf-8") as f:
        f.write("!kivol 1\n!fields id(int); name; score(float); city; note\n")
        written, i = 0, 0
        cities = ["Oslo", "Lyon", "Porto", "Graz", "Turku", "Cork"]
        while written < target:
            rows = []
            for _ in range(10000):
                note = "'a; b, c'" if i % 5 == 0 else f"n{rng.randrange(1000)}"
                rows.append(f"{i}; user{i}; {rng.random() * 100:.3f}; {rng.choice(cities)}; {note}\n")
                i += 1
            chunk = "".join(rows)
            f.write(chunk)
            written += len(chunk)
    return path


def measure(argv: list[str]) -> tuple[float, float]:
    """(peak RSS in MiB, wall seconds) of one run of argv."""
    r = subprocess.run([sys.executable, "-c", WRAPPER, *argv], capture_output=True, text=True, check=True)
    rss_kb, wall, code = r.stderr.strip().splitlines()[-1].split()
    if code != "0":
        raise SystemExit(f"{argv} exited with {code}")
    return int(rss_kb) / 1024, float(wall)


def digest(argv: list[str]) -> str:
    h = hashlib.sha256()
    with subprocess.Popen(argv, stdout=subprocess.PIPE) as p:
        assert p.stdout is not None
        for block in iter(lambda: p.stdout.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def instructions(argv: list[str]) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *argv],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
            env=dict(os.environ, PYTHONHASHSEED="0"),
        )
        text = pathlib.Path(out).read_text(errors="replace")
    m = re.search(r"^summary:\s+(\d+)", text, re.M) or re.search(r"^totals:\s+(\d+)", text, re.M)
    assert m, "no callgrind summary"
    return int(m.group(1))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--callgrind-mb", type=int, default=4)
    args = ap.parse_args()

    path = make_file(args.size_mb)
    size = path.stat().st_size
    command = [sys.executable, "-m", "kivo_native", "kivol", "to-ndjson", "--quiet", str(path)]
    whole = [sys.executable, "-c", WHOLE_TEXT, str(path)]
    baseline = [sys.executable, "-c", "import kivo_native"]

    same = digest(command) == digest(whole)
    print(f"file: {path} ({size / 1e6:.1f} MB); outputs identical: {same}")
    runs = {name: [measure(argv) for _ in range(args.repeat)] for name, argv in
            (("command", command), ("whole text", whole), ("interpreter", baseline))}
    best = {name: (min(r[0] for r in rs), min(r[1] for r in rs)) for name, rs in runs.items()}
    for name, (rss, wall) in best.items():
        print(f"{name:>12}: peak RSS {rss:8.1f} MiB, wall {wall:7.3f} s (best of {args.repeat})")
    above = best["command"][0] - best["interpreter"][0]
    ratio = best["command"][1] / best["whole text"][1]
    print(f"command peak above the interpreter: {above:.1f} MiB (target < 64)")
    print(f"whole-text projection peak above the interpreter: {best['whole text'][0] - best['interpreter'][0]:.1f} MiB")
    print(f"command time / kivol_to_ndjson time: {ratio:.2f} (target <= 1.3)")

    if args.callgrind:
        if shutil.which("valgrind") is None:
            print("callgrind: valgrind not found")
            return
        small = make_file(args.callgrind_mb)
        cmd_i = instructions([sys.executable, "-m", "kivo_native", "kivol", "to-ndjson", "--quiet", str(small)])
        whole_i = instructions([sys.executable, "-c", WHOLE_TEXT, str(small)])
        base_i = instructions(baseline)
        print(f"callgrind on {args.callgrind_mb} MB: command {cmd_i:,} Ir, whole text {whole_i:,} Ir, "
              f"interpreter {base_i:,} Ir; above the interpreter: ratio {(cmd_i - base_i) / (whole_i - base_i):.3f}")


if __name__ == "__main__":
    main()
