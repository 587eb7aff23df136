"""The .kivob image: speed and size of compile and decompile.

On the same generated documents as bench_parse.py (about 1 MB and 16 MB of
KIVO text), reports in one run:

  compile and decompile throughput (MB of KIVO text per second);
  image size against the text and against zlib.compress(text, 9);
  the share of compile time spent outside DEFLATE: the payload is inflated
    back out of the image and compressed again alone with the same settings
    (raw DEFLATE, level 9), and that time is taken from the compile time;
  decompile + parse against pickle.loads and msgpack.unpackb of the same data.

Run: .venv/bin/python bench/bench_binary.py [--quick] [--budget SECONDS]
"""

from __future__ import annotations

import argparse
import pickle
import sys
import zlib

import kivo_native
from bench_parse import best_time, fmt_size, make_documents

try:
    import msgpack
except ImportError:  # pragma: no cover - optional competitor
    msgpack = None


def payload_of(image: bytes) -> bytes:
    return zlib.decompressobj(-15).decompress(image[11:])


def deflate_raw(payload: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    return c.compress(payload) + c.flush()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="skip the 16 MB document")
    ap.add_argument("--budget", type=float, default=2.0, help="seconds per measurement")
    args = ap.parse_args()

    sizes = [("1 MB", 1_000_000)] + ([] if args.quick else [("16 MB", 16_000_000)])
    print(f"Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION}\n")
    for label, target in sizes:
        data, text = make_documents(target)
        budget = args.budget if target < 10_000_000 else args.budget * 2
        mb = len(text.encode()) / 1e6
        image = kivo_native.compile(text)
        payload = payload_of(image)
        assert kivo_native.parse(kivo_native.decompile(image)) == data, "round trip changed the data"

        t_compile = best_time(kivo_native.compile, text, budget)
        t_decompile = best_time(kivo_native.decompile, image, budget)
        t_deflate = best_time(deflate_raw, payload, budget)
        t_parse = best_time(kivo_native.parse, text, budget)
        zipped = zlib.compress(text.encode(), 9)

        print(f"== {label}: KIVO text {fmt_size(len(text))}, payload {fmt_size(len(payload))}")
        print(f"  {'compile':30s} {mb / t_compile:8.1f} MB/s  {t_compile * 1e3:9.2f} ms")
        print(f"  {'decompile':30s} {mb / t_decompile:8.1f} MB/s  {t_decompile * 1e3:9.2f} ms")
        print(f"  {'image size':30s} {fmt_size(len(image)):>10s}  {len(image) / len(text):6.1%} of the text")
        print(
            f"  {'zlib.compress(text, 9)':30s} {fmt_size(len(zipped)):>10s}  {len(zipped) / len(text):6.1%} of the text"
            f"   image/zlib {len(image) / len(zipped):.2f}"
        )
        outside = t_compile - t_deflate
        print(
            f"  {'DEFLATE of the payload alone':30s} {t_deflate * 1e3:9.2f} ms; compile outside DEFLATE "
            f"{outside * 1e3:.2f} ms = {outside / t_compile:.1%} (parse alone {t_parse * 1e3:.2f} ms)"
        )

        def kivob_load(img):
            return kivo_native.parse(kivo_native.decompile(img))

        t_kivob = best_time(kivob_load, image, budget)
        print(f"  {'decompile + parse':30s} {t_kivob * 1e3:9.2f} ms  (image {fmt_size(len(image))})")
        blob = pickle.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)
        t = best_time(pickle.loads, blob, budget)
        print(f"  {'pickle.loads':30s} {t * 1e3:9.2f} ms  ratio {t / t_kivob:5.2f}x  (blob {fmt_size(len(blob))})")
        if msgpack:
            packed = msgpack.packb(data)
            t = best_time(msgpack.unpackb, packed, budget)
            print(f"  {'msgpack.unpackb':30s} {t * 1e3:9.2f} ms  ratio {t / t_kivob:5.2f}x  (blob {fmt_size(len(packed))})")
        print()
    print("ratios are other/kivo time (>1: kivo faster)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
