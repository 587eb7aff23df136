#!/usr/bin/env bash
# Prints the path of a CPython 3.13 or later interpreter, or fails.
set -u
ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) and sys.implementation.name == "cpython" else 1)' >/dev/null 2>&1; }
candidates=()
[ -n "${PYTHON:-}" ] && candidates+=("$PYTHON")
for v in 3.15 3.14 3.13; do
  command -v "python$v" >/dev/null 2>&1 && candidates+=("$(command -v python$v)")
  [ -x "/usr/bin/python$v" ] && candidates+=("/usr/bin/python$v")
  [ -x "/usr/local/bin/python$v" ] && candidates+=("/usr/local/bin/python$v")
done
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for p in $(ls -d "$root"/versions/3.1[3-9]*/bin/python3.1[3-9] 2>/dev/null | sort -rV); do candidates+=("$p"); done
command -v python3 >/dev/null 2>&1 && candidates+=("$(command -v python3)")
for c in "${candidates[@]}"; do
  if ok "$c"; then echo "$c"; exit 0; fi
done
echo "no CPython 3.13 or later found: on Debian 13 install python3.13-dev and python3.13-venv (make setup does" \
  "as root); Debian 12 has no CPython 3.13 package, build one with pyenv (pyenv install 3.13) or set" \
  "PYTHON=/path/to/python3.13" >&2
exit 1
