#!/bin/sh
# Builds the benchmark marker modules from their C sources: each as a
# wasm32 module (clang's wasm32 target, no libc, linked by wasm-ld) and as a
# native program for the reference results and times (native_main.c).
# The data tables are written first by gen_tables.py, with the Python that
# runs the benchmark.
#   bench/wasm_modules/build.sh [OUTDIR]   (default: build/wasm_modules)
# Needs clang-19 and wasm-ld-19 (Debian: apt-get install clang-19 lld-19).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build/wasm_modules}
mkdir -p "$out"
out=$(cd "$out" && pwd)
CLANG=${CLANG:-clang-19}
PYTHON=${PYTHON:-python3}
# clang's driver runs "wasm-ld" from its own directory or PATH.
if ! command -v wasm-ld >/dev/null 2>&1 && [ -x /usr/lib/llvm-19/bin/wasm-ld ]; then
  PATH=/usr/lib/llvm-19/bin:$PATH
fi
"$PYTHON" "$here/gen_tables.py" "$out"
for name in sha256 blake2b lz markdown normalize expr; do
  "$CLANG" --target=wasm32 -nostdlib -O2 -mbulk-memory -I"$out" -o "$out/$name.wasm" "$here/$name.c" \
    -Wl,--no-entry -Wl,--strip-all -Wl,--export=kivo_alloc -Wl,--export=kivo_apply -Wl,--export=kivo_markers
  "$CLANG" -O2 -no-pie -I"$out" -o "$out/$name-native" "$here/$name.c" "$here/native_main.c"
done
ls -l "$out"/*.wasm
