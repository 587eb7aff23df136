#!/bin/sh
# Rebuilds the binary test modules from their text form (needs wat2wasm).
set -eu
cd "$(dirname "$0")"
for wat in *.wat; do
  wat2wasm --enable-all "$wat" -o "${wat%.wat}.wasm"
done
