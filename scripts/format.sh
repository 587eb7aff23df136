#!/usr/bin/env bash
# Applies .clang-format to the C++ sources, or checks them against it.
#
#   scripts/format.sh --fix    rewrites them in place (make format)
#   scripts/format.sh --check  changes nothing; names each file that would
#                              change, with its first difference, and exits 1
#                              when there is one (make lint)
#
# The sources are the tracked *.cpp, *.hpp, *.h, *.inc and *.def files under
# core/, bindings/, fuzz/ and bench/; .clang-format-ignore names the generated
# ones that stay as their generator writes them. The formatter is the one
# requirements-dev.txt pins (.venv/bin/clang-format, installed by make setup):
# another version may format differently. CLANG_FORMAT overrides it.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
if [ "$mode" != --fix ] && [ "$mode" != --check ]; then
  echo "usage: $0 --fix | --check" >&2
  exit 2
fi
clang_format=${CLANG_FORMAT:-.venv/bin/clang-format}
if [ ! -x "$clang_format" ] && ! command -v "$clang_format" >/dev/null; then
  echo "no $clang_format: run 'make setup' first" >&2
  exit 1
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "the sources to format are the files git tracks: run this in a git checkout" >&2
  exit 1
fi

files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")  # a deleted file that is still tracked is skipped
done < <(git ls-files -z -- core bindings fuzz bench | grep -zE '\.(cpp|hpp|h|inc|def)$')
if [ ${#files[@]} -eq 0 ]; then
  echo "no sources found" >&2
  exit 1
fi

if [ "$mode" = --fix ]; then
  "$clang_format" -i "${files[@]}"
  echo "format: ${#files[@]} files formatted with $("$clang_format" --version)"
  exit 0
fi

# One diagnostic per file (its first difference) keeps the report short.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
rc=0
"$clang_format" --dry-run -Werror --ferror-limit=1 "${files[@]}" 2>"$report" || rc=$?
violation='^[^:]+:[0-9]+:[0-9]+: error: code should be clang-formatted'
bad=$({ grep -E "$violation" "$report" || true; } | cut -d: -f1 | sort -u | wc -l)
if [ "$bad" -ne 0 ]; then
  grep -E "$violation" "$report" >&2
  echo "lint: $bad of ${#files[@]} files are not formatted; 'make format' formats them" >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  head -n 20 "$report" >&2
  echo "lint: $clang_format failed (exit $rc)" >&2
  exit 1
fi
echo "lint: ${#files[@]} files formatted as .clang-format says"
