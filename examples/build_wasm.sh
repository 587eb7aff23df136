#!/bin/sh
# Rebuilds the WebAssembly modules of the example marker packages from their
# text form (needs wat2wasm). The built modules are committed, so running the
# examples does not need this.
set -eu
cd "$(dirname "$0")"
for wat in kivo_packages/*/*/src/*.wat; do
  wat2wasm "$wat" -o "${wat%.wat}.wasm"
done
