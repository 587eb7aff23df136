#!/usr/bin/env bash
# Prepares a clean machine: system packages (when run as root; wabt gives the
# WebAssembly conformance test its wast2json; with KIVO_BENCH=1 also the
# clang and wasm-ld the compiled-module benchmark needs), a virtual environment on
# CPython 3.13+ in .venv, and the Python tools the build, the tests and
# `make format`/`make lint` use.
set -euo pipefail
cd "$(dirname "$0")/.."

need=(g++ make pkg-config libre2-dev libgtest-dev zlib1g-dev wabt)
# Only for bench/bench_wasm_real.py, which compiles its modules from C.
if [ "${KIVO_BENCH:-0}" = 1 ]; then
  need+=(clang-19 lld-19)
fi
if ! scripts/find-python.sh >/dev/null 2>&1; then
  need+=(python3.13 python3.13-dev python3.13-venv)
fi
py=$(scripts/find-python.sh 2>/dev/null || true)
if [ -n "$py" ] && [ "${py#/usr/bin/}" != "$py" ]; then
  v=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  need+=("python$v-dev" "python$v-venv")
fi

missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing system packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # Debian 12 has no python3.13 packages: the packages apt does not know are
    # left out, so the others install and find-python.sh below says where
    # CPython 3.13 comes from.
    known=()
    for p in "${missing[@]}"; do
      if apt-cache show "$p" >/dev/null 2>&1; then known+=("$p")
      else echo "no Debian package $p here" >&2; fi
    done
    if [ ${#known[@]} -gt 0 ]; then apt-get install -y -qq "${known[@]}" >/dev/null; fi
  else
    echo "missing system packages (run as root to install them): ${missing[*]}" >&2
  fi
fi

py=$(scripts/find-python.sh)
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)'; then
  rm -rf .venv
  "$py" -m venv .venv
fi
if ! cmp -s requirements-dev.txt .venv/.requirements-installed 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt .venv/.requirements-installed
fi
