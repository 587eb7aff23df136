#!/bin/sh
# Rebuilds the WebAssembly seeds of the fuzz corpora from their text form
# (needs wat2wasm). The fuzzers read only the .wasm files.
set -eu
cd "$(dirname "$0")"
for wat in *.wat; do
  name=${wat%.wat}
  wat2wasm "$wat" -o "../corpus/wasm_decode/$name.wasm"
  cp "../corpus/wasm_decode/$name.wasm" "../corpus/wasm_exec/$name.wasm"
done
