#!/usr/bin/env bash
# Builds the extension with pip and scikit-build-core from .venv, without
# build isolation (the build tools come from requirements-dev.txt):
#   scripts/build.sh install     installs the module into .venv
#   scripts/build.sh wheel DIR   writes a wheel into DIR
# The compiler's output goes to build/pip-build.log; the terminal shows one
# line per build step, so the first build (about 90 steps) shows its progress
# instead of minutes of silence. On a failure the end of the log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  install) args=(install --no-build-isolation .) ;;
  wheel) args=(wheel --no-build-isolation --no-deps --wheel-dir "$2" .) ;;
  *) echo "usage: $0 install | wheel DIR" >&2; exit 2 ;;
esac
mkdir -p build
log=build/pip-build.log
# About 3 minutes of compiler time in all: 2 minutes on two free cores,
# 5 when they are shared; a rebuild compiles only what changed.
echo "building the extension (the first build takes about 2 to 5 minutes on 2 cores; log in $log)"
start=$SECONDS
if ! .venv/bin/python -m pip -v "${args[@]}" 2>&1 | tee "$log" |
  awk '/^ *\[[0-9]+\/[0-9]+\] / || /ninja: no work to do/ { sub(/^ +/, ""); print "  " $0; fflush() }'; then
  echo "build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo "built in $((SECONDS - start)) s"
