"""KIVOL throughput and memory of kivo_native against the csv module.

Generates one data set of N records (default 1,000,000, about 100 MB of KIVOL:
ints, floats, booleans, short strings, a quoted part with `;` and `,` in every
fifth record and a `tags` block in every hundredth) and writes it both as a
KIVOL file and as a CSV file with the same values. Then times, in one run:

  kivol_load(path).records / kivol_parse(text).records
      vs csv.DictReader and csv.reader, each converting to typed dicts
  kivol_to_ndjson(text)
      vs csv.reader + typed dicts + orjson.dumps(row, OPT_SORT_KEYS) per row
  kivol_to_json(text)          (for reference)
  kivol_write(records, fields) vs csv.DictWriter
  iterating kivol_stream_file  vs iterating csv.reader over the open file
  peak RSS of iterating kivol_stream_file, in a fresh process (target < 64 MiB
      above the process's baseline, read from VmHWM where the system has it)
  kivol_to_json on two documents from two threads vs one after the other
  one large text read on 2 threads vs 1 (kivol_parse, kivol_to_ndjson), wall
      and CPU time
  memory, each in a fresh process: peak RSS and RSS after `del` of
      kivol_load(path).records and kivol_parse(text).records against
      csv.DictReader with conversion (target: peak within 1.2x of csv's, the
      memory given back)
  Arrow, when kivo_native has kivol_read_arrow and pyarrow is installed:
      kivol_read_arrow on 1 thread vs pyarrow.csv.read_csv(use_threads=False)
      on the same data as CSV, 2 threads vs its own 1, and the peak memory of
      each (fresh processes)

Ratios are other_time / kivo_time in CPU time: above 1 means kivo_native is
faster. The thread comparisons use wall time, which on a machine shared with
other work says little: read them beside the CPU times.
The data goes to bench/data (kept between runs: a file is made again only
when its record count differs).
Run: .venv/bin/python bench/bench_kivol.py [--records N] [--repeat R] [--sections LIST]
"""

from __future__ import annotations

import argparse
import csv
import gc
import io
import json
import os
import subprocess
import sys
import threading
import time

import kivo_native as kn

try:
    import orjson
except ImportError:  # pragma: no cover - optional competitor
    orjson = None

CITIES = [
    "Springfield", "Riverton", "Lakeside", "Fairview", "Georgetown", "Salem", "Madison", "Ashland",
    "Clinton", "Franklin", "Greenville", "Bristol", "Dover", "Hudson", "Oxford", "Milton",
]
COLUMNS = ["id", "name", "email", "city", "score", "qty", "price", "active", "code", "note", "tags"]
KIVOL_FIELDS = (
    "!fields id(int); name; email; city; score(float); qty(int); price(float); active; code; "
    "note; tags[block]"
)
FIELD_SPECS = [
    {"name": "id", "type": "int"}, "name", "email", "city", {"name": "score", "type": "float"},
    {"name": "qty", "type": "int"}, {"name": "price", "type": "float"}, "active", "code", "note",
    {"name": "tags", "block": True},
]
MIB = 1024 * 1024


def row_texts(i: int) -> list[str]:
    """The text of each column of record i, the same in both formats."""
    note = f"left {i % 97}; right, {i % 89}" if i % 5 == 0 else f"plain note {i % 1000}"
    tags = "red|blue|g{}".format(i % 7) if i % 100 == 0 else ""
    return [
        str(i), f"user{i}", f"user{i}@example.com", CITIES[i % len(CITIES)],
        f"{(i * 37) % 10000 / 100:.2f}", str((i * 7) % 1000), f"{(i * 13) % 100000 / 100:.2f}",
        "true" if i % 3 else "false", f"AB-{(i * 31) % 100000:05d}", note, tags,
    ]


def kivol_line(cols: list[str]) -> str:
    note = cols[9]
    if ";" in note:
        note = f"'{note}'"
    line = "; ".join([*cols[:9], note]) + "\n"
    if cols[10]:
        line += "  tags\n" + "".join(f"    - {t}\n" for t in cols[10].split("|"))
    return line


def write_data(n: int, directory: str) -> tuple[str, str]:
    os.makedirs(directory, exist_ok=True)
    kivol_path = os.path.join(directory, f"data_{n}.kivol")
    csv_path = os.path.join(directory, f"data_{n}.csv")
    if os.path.exists(kivol_path) and os.path.exists(csv_path):
        return kivol_path, csv_path
    with open(kivol_path + ".tmp", "w", encoding="utf-8") as kf, open(
        csv_path + ".tmp", "w", encoding="utf-8", newline=""
    ) as cf:
        kf.write("!kivol 1\n" + KIVOL_FIELDS + "\n")
        writer = csv.writer(cf)
        writer.writerow(COLUMNS)
        chunk_k, chunk_c = [], []
        for i in range(n):
            cols = row_texts(i)
            chunk_k.append(kivol_line(cols))
            chunk_c.append(cols)
            if len(chunk_c) == 10000:
                kf.write("".join(chunk_k))
                writer.writerows(chunk_c)
                chunk_k.clear()
                chunk_c.clear()
        kf.write("".join(chunk_k))
        writer.writerows(chunk_c)
    os.replace(kivol_path + ".tmp", kivol_path)
    os.replace(csv_path + ".tmp", csv_path)
    return kivol_path, csv_path


def typed(r: list[str]) -> dict:
    """A CSV row as the same typed record the KIVOL reader yields."""
    return {
        "id": int(r[0]), "name": r[1], "email": r[2], "city": r[3], "score": float(r[4]),
        "qty": int(r[5]), "price": float(r[6]), "active": r[7] == "true", "code": r[8],
        "note": r[9], "tags": r[10].split("|") if r[10] else None,
    }


def typed_dict(d: dict) -> dict:
    return {
        "id": int(d["id"]), "name": d["name"], "email": d["email"], "city": d["city"],
        "score": float(d["score"]), "qty": int(d["qty"]), "price": float(d["price"]),
        "active": d["active"] == "true", "code": d["code"], "note": d["note"],
        "tags": d["tags"].split("|") if d["tags"] else None,
    }


def csv_dictreader(path: str) -> list:
    with open(path, encoding="utf-8", newline="") as f:
        return [typed_dict(d) for d in csv.DictReader(f)]


def csv_reader(path: str) -> list:
    with open(path, encoding="utf-8", newline="") as f:
        rows = csv.reader(f)
        next(rows)
        return [typed(r) for r in rows]


def csv_ndjson(path: str) -> bytes:
    dumps, opt = orjson.dumps, orjson.OPT_SORT_KEYS
    with open(path, encoding="utf-8", newline="") as f:
        rows = csv.reader(f)
        next(rows)
        return b"\n".join([dumps(typed(r), option=opt) for r in rows]) + b"\n"


def csv_iterate(path: str) -> int:
    n = 0
    with open(path, encoding="utf-8", newline="") as f:
        for _ in csv.reader(f):
            n += 1
    return n - 1


def csv_iterate_typed(path: str) -> int:
    n = 0
    with open(path, encoding="utf-8", newline="") as f:
        rows = csv.reader(f)
        next(rows)
        for r in rows:
            typed(r)
            n += 1
    return n


def kivol_iterate(path: str) -> int:
    n = 0
    for _ in kn.kivol_stream_file(path):
        n += 1
    return n


def csv_write(rows: list) -> str:
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=COLUMNS)
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def best(fn, *args, repeat: int) -> tuple[float, float]:
    """Best wall time and best process CPU time of `repeat` calls; each result
    is dropped before the next call."""
    wall, cpu = [], []
    for _ in range(repeat):
        gc.collect()
        c0, t0 = time.process_time(), time.perf_counter()
        result = fn(*args)
        wall.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
        del result
    return min(wall), min(cpu)


# Peak resident memory of this process in KiB. The kernel's high-water mark
# of the process's own memory map (VmHWM) starts afresh at exec; ru_maxrss
# would also carry the size of the parent that forked it.
STREAM_RSS = """
import json, resource, sys
import kivo_native as kn

def peak_kib():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

base = peak_kib()
n = 0
for rec in kn.kivol_stream_file(sys.argv[1]):
    n += 1
print(json.dumps({"base_kib": base, "peak_kib": peak_kib(), "records": n}))
"""


def stream_rss(path: str) -> dict:
    out = subprocess.run([sys.executable, "-c", STREAM_RSS, path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def threaded(fn, args: list) -> float:
    threads = [threading.Thread(target=fn, args=(a,)) for a in args]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


class Report:
    """Prints wall and CPU time; ratios use CPU time, which other processes on
    a shared machine disturb less than wall time."""

    def __init__(self) -> None:
        self.kivo_cpu = 0.0

    def kivo(self, name: str, times: tuple[float, float], size: int) -> None:
        wall, cpu = times
        self.kivo_cpu = cpu
        print(f"  {name:44s} {wall:7.3f} s wall {cpu:7.3f} s cpu  {size / cpu / 1e6:7.1f} MB/s")

    def other(self, name: str, times: tuple[float, float]) -> None:
        wall, cpu = times
        print(f"  {name:44s} {wall:7.3f} s wall {cpu:7.3f} s cpu  ratio {cpu / self.kivo_cpu:5.2f}x")


# One measurement in a fresh process, so each peak is its own: the process's
# resident size before, its high-water mark (VmHWM) after the call, what it
# holds with the result alive, and what it still holds once the result is
# deleted (memory the allocator did not give back).
MEASURE = """
import gc, json, sys, time
sys.path.insert(0, sys.argv[1])
import bench_kivol as b
import kivo_native as kn
kivol_path, csv_path = sys.argv[2], sys.argv[3]

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0

def run():
    return {expr}

base = status("VmRSS")
c0, t0 = time.process_time(), time.perf_counter()
result = run()
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
peak, held = status("VmHWM"), status("VmRSS")
del result
gc.collect()
print(json.dumps({{"base": base, "peak": peak, "held": held, "after": status("VmRSS"),
                  "wall": wall, "cpu": cpu}}))
"""


def measure(expr: str, kivol_path: str, csv_path: str) -> dict:
    """Wall and CPU seconds and memory (KiB) of `expr` in a fresh process."""
    code = MEASURE.format(expr=expr)
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(
        [sys.executable, "-c", code, here, kivol_path, csv_path], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


def print_memory(name: str, m: dict, ref: dict | None = None) -> None:
    ratio = f"  peak {m['peak'] / ref['peak']:4.2f}x csv's" if ref else ""
    print(
        f"  {name:44s} peak {m['peak'] / 1024:7.1f} MiB  held {m['held'] / 1024:7.1f} MiB  "
        f"after del {m['after'] / 1024:7.1f} MiB (start {m['base'] / 1024:5.1f}){ratio}"
    )


def csv_to_arrow(path: str):
    import pyarrow.csv as pacsv

    return pacsv.read_csv(path, read_options=pacsv.ReadOptions(use_threads=False))


def kivol_to_arrow(path: str, threads: int | None):
    import pyarrow as pa

    return pa.table(kn.kivol_read_arrow(path, threads=threads))


def arrow_section(kivol_path: str, csv_path: str, kivol_size: int, repeat: int) -> None:
    print("== Arrow tables (one thread unless said)")
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        print("  pyarrow is missing: pip install -r requirements-bench.txt")
        return
    if not hasattr(kn, "kivol_read_arrow"):
        print("  this build has no kivol_read_arrow")
        return
    r = Report()
    one = best(kivol_to_arrow, kivol_path, 1, repeat=repeat)
    r.kivo("pyarrow.table(kivol_read_arrow(path, threads=1))", one, kivol_size)
    r.other("pyarrow.csv.read_csv(use_threads=False)", best(csv_to_arrow, csv_path, repeat=repeat))
    two = best(kivol_to_arrow, kivol_path, 2, repeat=repeat)
    print(
        f"  kivol_read_arrow threads=2: {two[0]:.3f} s wall {two[1]:.3f} s cpu; "
        f"wall speed-up over threads=1 {one[0] / two[0]:.2f}x (target 1.7x)"
    )
    ref = measure("b.csv_to_arrow(csv_path)", kivol_path, csv_path)
    print_memory("pyarrow.csv.read_csv", ref)
    print_memory("kivol_read_arrow, threads=1", measure("b.kivol_to_arrow(kivol_path, 1)", kivol_path, csv_path), ref)
    print_memory("kivol_read_arrow, threads=2", measure("b.kivol_to_arrow(kivol_path, 2)", kivol_path, csv_path), ref)
    stream = (
        "sum(batch.num_rows for batch in "
        "__import__('pyarrow').RecordBatchReader.from_stream(kn.kivol_read_arrow(kivol_path)))"
    )
    print_memory("RecordBatchReader over kivol_read_arrow", measure(stream, kivol_path, csv_path))


def threads_section(text: str, kivol_size: int, repeat: int) -> None:
    print(f"== one text on 1 and 2 threads ({os.cpu_count()} CPUs; wall time)")
    for name, fn in [("kivol_parse(text)", kn.kivol_parse), ("kivol_to_ndjson(text)", kn.kivol_to_ndjson)]:
        w1, c1 = best(lambda t: fn(t, threads=1), text, repeat=repeat)
        w2, c2 = best(lambda t: fn(t, threads=2), text, repeat=repeat)
        print(
            f"  {name:26s} threads=1 {w1:6.3f} s wall {c1:6.3f} s cpu; threads=2 {w2:6.3f} s wall "
            f"{c2:6.3f} s cpu; speed-up {w1 / w2:4.2f}x"
        )


def memory_section(kivol_path: str, csv_path: str) -> None:
    print("== memory of a list of typed record dicts (fresh processes; target: peak <= 1.2x csv's)")
    ref = measure("b.csv_dictreader(csv_path)", kivol_path, csv_path)
    print_memory("csv.DictReader + type conversion", ref)
    for name, expr in [
        ("kivol_load(path).records", "kn.kivol_load(kivol_path).records"),
        ("kivol_load(path, threads=1).records", "kn.kivol_load(kivol_path, threads=1).records"),
        ("kivol_parse(text).records", "kn.kivol_parse(open(kivol_path, encoding='utf-8').read()).records"),
    ]:
        m = measure(expr, kivol_path, csv_path)
        print_memory(name, m, ref)
        print(f"  {'':44s} {m['wall']:.3f} s wall {m['cpu']:.3f} s cpu (csv {ref['wall']:.3f} s, {ref['cpu']:.3f} s)")


SECTIONS = ["classic", "threads", "memory", "arrow"]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=1_000_000, help="number of records (default 1,000,000)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best is kept")
    ap.add_argument(
        "--dir",
        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"),
        help="where the data files are made and kept (default: bench/data)",
    )
    ap.add_argument(
        "--sections", default=",".join(SECTIONS), help=f"comma-separated sections to run: {', '.join(SECTIONS)}"
    )
    args = ap.parse_args()
    sections = set(args.sections.split(","))
    if orjson is None:
        print("orjson is missing: .venv/bin/pip install -r requirements-bench.txt", file=sys.stderr)
        return 1

    t0 = time.perf_counter()
    kivol_path, csv_path = write_data(args.records, args.dir)
    kivol_size, csv_size = os.path.getsize(kivol_path), os.path.getsize(csv_path)
    with open(kivol_path, encoding="utf-8") as f:
        text = f.read()
    print(
        f"Python {sys.version.split()[0]}; {args.records:,} records; KIVOL {kivol_size / 1e6:.1f} MB, "
        f"CSV {csv_size / 1e6:.1f} MB (generated in {time.perf_counter() - t0:.1f} s); "
        f"best of {args.repeat}; ratio = other/kivo CPU time (>1: kivo_native faster)\n"
    )

    # Both formats must hold the same values, or the comparison means nothing.
    records = kn.kivol_parse(text).records
    assert records == csv_reader(csv_path), "KIVOL and CSV data differ"
    assert kn.kivol_parse(text, threads=1).records == records
    assert kn.kivol_parse(kn.kivol_write(records, FIELD_SPECS)).records == records
    assert kivol_iterate(kivol_path) == args.records
    if "threads" in sections:
        threads_section(text, kivol_size, args.repeat)
    if "memory" in sections:
        del records
        gc.collect()
        memory_section(kivol_path, csv_path)
    if "arrow" in sections:
        arrow_section(kivol_path, csv_path, kivol_size, args.repeat)
    if "classic" not in sections:
        return 0
    records = kn.kivol_parse(text).records

    r = Report()
    print("== load / parse to a list of typed record dicts")
    r.kivo("kivol_load(path).records", best(lambda p: kn.kivol_load(p).records, kivol_path, repeat=args.repeat), kivol_size)
    dict_reader = best(csv_dictreader, csv_path, repeat=args.repeat)
    r.other("csv.DictReader + type conversion", dict_reader)
    r.other("csv.reader + type conversion", best(csv_reader, csv_path, repeat=args.repeat))
    for threads in (1, None):
        parsed = best(lambda s: kn.kivol_parse(s, threads=threads).records, text, repeat=args.repeat)
        r.kivo(f"kivol_parse(text, threads={threads}).records", parsed, kivol_size)
        print(
            f"  {'':44s} csv.DictReader + conversion / this: {dict_reader[1] / parsed[1]:4.2f}x cpu, "
            f"{dict_reader[0] / parsed[0]:4.2f}x wall (target 3x)"
        )
    r.kivo("kivol_parse(text) (document only)", best(kn.kivol_parse, text, repeat=args.repeat), kivol_size)

    print("== NDJSON")
    r.kivo("kivol_to_ndjson(text)", best(kn.kivol_to_ndjson, text, repeat=args.repeat), kivol_size)
    r.other("csv.reader + types + orjson.dumps per row", best(csv_ndjson, csv_path, repeat=args.repeat))
    r.kivo("kivol_to_json(text)", best(kn.kivol_to_json, text, repeat=args.repeat), kivol_size)

    print("== write")
    csv_rows = [dict(rec, tags="|".join(rec["tags"]) if rec["tags"] else "") for rec in records]
    r.kivo("kivol_write(records, fields)", best(kn.kivol_write, records, FIELD_SPECS, repeat=args.repeat), kivol_size)
    r.other("csv.DictWriter.writerows", best(csv_write, csv_rows, repeat=args.repeat))
    del csv_rows, records
    gc.collect()

    print("== streaming iteration over the file")
    r.kivo("for rec in kivol_stream_file(path)", best(kivol_iterate, kivol_path, repeat=args.repeat), kivol_size)
    r.other("for row in csv.reader(file)", best(csv_iterate, csv_path, repeat=args.repeat))
    r.other("for row in csv.reader(file): typed(row)", best(csv_iterate_typed, csv_path, repeat=args.repeat))

    print("== peak memory of kivol_stream_file (fresh process)")
    rss = stream_rss(kivol_path)
    above = (rss["peak_kib"] - rss["base_kib"]) / 1024
    print(
        f"  baseline {rss['base_kib'] / 1024:.1f} MiB, peak {rss['peak_kib'] / 1024:.1f} MiB, "
        f"{above:.1f} MiB above baseline over {rss['records']:,} records "
        f"({'within' if above < 64 else 'OVER'} the 64 MiB target)"
    )

    print("== kivol_to_json on two documents: two threads vs one after the other")
    lines = text.splitlines(keepends=True)
    cut = 2 + (len(lines) - 2) // 2
    while cut < len(lines) and lines[cut].startswith(" "):
        cut += 1  # keep a record and its block together
    docs = ["".join(lines[:cut]), "".join(lines[:2] + lines[cut:])]
    del lines, text
    seq, par = float("inf"), float("inf")
    for _ in range(args.repeat):
        gc.collect()
        t0 = time.perf_counter()
        for d in docs:
            kn.kivol_to_json(d)
        seq = min(seq, time.perf_counter() - t0)
        gc.collect()
        par = min(par, threaded(kn.kivol_to_json, docs))
    print(f"  sequential {seq:.3f} s, two threads {par:.3f} s, speed-up {seq / par:.2f}x on {os.cpu_count()} CPUs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
