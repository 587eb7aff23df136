#!/usr/bin/env bash
# Runs every C++ test executable, and every fuzz target over its committed
# corpus (the replay programs), under valgrind's memcheck: invalid reads and
# writes, use of uninitialised memory and leaks (definite and possible) fail
# the run. The build is an ordinary optimised one with debug information, in
# its own directory. Valgrind is installed here when missing (as root); the
# default set-up does not need it.
#
# Left out (SKIP below): tests that push tens or hundreds of megabytes
# through the core, which would take many minutes each under valgrind, and
# the WebAssembly conformance suite, whose int64-to-float32 conversion cases
# valgrind's own floating-point emulation rounds twice (they pass natively and
# under the sanitizers). The sanitizer run (make sanitize) covers them all.
# The time budgets of the tests that stay are stretched through
# KIVO_TEST_TIME_SCALE. scripts/valgrind.supp holds the suppressions.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${MEMCHECK_BUILD:-build/memcheck}")
jobs=${JOBS:-2}

if ! command -v valgrind >/dev/null; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing valgrind"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null
  else
    echo "valgrind is needed (run as root to install it)" >&2
    exit 1
  fi
fi
if [ ! -x .venv/bin/cmake ]; then
  echo "no .venv: run 'make setup' first" >&2
  exit 1
fi

.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
  -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
.venv/bin/cmake --build "$build" -j "$jobs"

# Executable -> gtest negative filter of the tests left out under valgrind.
declare -A SKIP=(
  [kivob_reader_test]="BinaryReader.InflationStopsAtTheLimit"
  [engine_resolve_test]="Resolve.ManyKeysResolveInLinearTime:Resolve.ManyPrivateKeysGoInLinearTime"
  [engine_validate_test]="EngineValidate.DeepTreesAreWalkedWithoutRecursion"
  [formatter_test]="Formatter.LargeInputsStayLinear:Formatter.RandomDocumentsKeepMeaningAndAreStable"
  [kivol_file_stream_test]="KivolFileStream.OversizedRecordsStayBounded"
  [wasm_conformance_test]="WasmConformance.CoreTestSuite"
)
export KIVO_TEST_TIME_SCALE=${KIVO_TEST_TIME_SCALE:-50}
logs=$build/memcheck-logs
mkdir -p "$logs"
rm -f "$logs"/*.log
passed=0
failed=0
skipped=()

# memcheck NAME COUNT-PATTERN COMMAND...: runs COMMAND under valgrind, logs to
# $logs/NAME.log and prints one line; COUNT-PATTERN picks the number of tests
# or inputs from the program's own output.
memcheck() {
  local name=$1 count_pattern=$2
  shift 2
  local log=$logs/$name.log start result
  start=$(date +%s)
  if valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,possible \
      --show-leak-kinds=definite,possible --track-origins=yes --num-callers=30 --suppressions="$root/scripts/valgrind.supp" --log-file="$log.vg" \
      "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    result=ok
  else
    failed=$((failed + 1))
    result=FAILED
  fi
  cat "$log.vg" >>"$log"
  rm -f "$log.vg"
  local count errors
  count=$(grep -oE "$count_pattern" "$log" | grep -oE '[0-9]+' | head -n 1 || echo 0)
  errors=$(grep -oE 'ERROR SUMMARY: [0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1)
  printf '%-28s %-6s %4s runs   %s memcheck errors  %ss\n' "$name" "$result" "${count:-0}" "${errors:-?}" \
    "$(($(date +%s) - start))"
  if [ "$result" = FAILED ]; then
    grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|[0-9,]+ bytes in)|\[  FAILED  \]|failing input' "$log" | head -n 20
  fi
}

for exe in "$build"/core/tests/*_test; do
  name=$(basename "$exe")
  filter=${SKIP[$name]:-}
  args=()
  if [ -n "$filter" ]; then
    args+=("--gtest_filter=-$filter")
    skipped+=("${filter//:/ }")
  fi
  memcheck "$name" '^\[  PASSED  \] [0-9]+' "$exe" "${args[@]}"
done

# The fuzz targets over their committed corpora and regressions.
for exe in "$build"/fuzz/replay_*; do
  name=$(basename "$exe")
  inputs=("fuzz/corpus/${name#replay_}")
  [ -d "fuzz/regressions/${name#replay_}" ] && inputs+=("fuzz/regressions/${name#replay_}")
  memcheck "$name" '^[0-9]+ inputs replayed' "$exe" "${inputs[@]}"
done
[ ${#skipped[@]} -eq 0 ] || echo "left out under valgrind: ${skipped[*]}"
echo "logs in $logs"
echo "memcheck: $passed passed, $failed failed"
[ $failed = 0 ]
