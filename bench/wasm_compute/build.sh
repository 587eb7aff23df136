#!/bin/sh
# Rebuilds the compute-heavy benchmark modules from their C sources (needs
# clang with the wasm32 target and wasm-ld; the .wasm files are committed).
set -eu
cd "$(dirname "$0")"
CLANG=${CLANG:-$(command -v clang || command -v clang-19)}
for src in *.c; do
  "$CLANG" --target=wasm32 -O2 -nostdlib -fno-builtin -Wl,--no-entry \
    -o "${src%.c}.wasm" "$src"
done
