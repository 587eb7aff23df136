#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS seconds, one
# after the other.
#
#   FUZZ_TARGETS  targets to run (default: all of fuzz/CMakeLists.txt)
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_LOG      when set, one line per target is appended to this file:
#                 date target seconds execs cov ft result
#
# Seeds come from fuzz/corpus/<name> (target fuzz_<name>), a dictionary from
# fuzz/<name>.dict when it exists. New inputs go to build/fuzz-corpus/<name>;
# the committed seeds stay as they are. The WebAssembly targets also read the
# conformance suite: its scripts (core/tests/wasm/testsuite) and the modules
# wast2json makes of them (build/fuzz/fuzz/wasm-testsuite, target
# wasm_testsuite_modules), and every target reruns fuzz/regressions/<name>
# (inputs that once failed). Crash, leak and timeout inputs land in
# build/fuzz/artifacts/<name>/.
# fuzz/pending/<name> keeps inputs that still fail, until they are fixed and
# move to fuzz/regressions/<name> (neither this script nor ctest reads them).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
all_targets="fuzz_parse fuzz_json fuzz_resolve fuzz_calc fuzz_kivob fuzz_kivol fuzz_write fuzz_wasm_decode fuzz_wasm_exec"
targets=${FUZZ_TARGETS:-$all_targets}

cxx=$(command -v clang++-19 || command -v clang++-18 || command -v clang++-17 || true)
if [ -z "$cxx" ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
    cxx=clang++-19
  else
    echo "clang 17 or later is needed (std::expected)" >&2
    exit 1
  fi
fi
cc=${cxx/clang++/clang}
CC=$cc CXX=$cxx .venv/bin/cmake -S . -B build/fuzz -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DKIVO_FUZZ=ON -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_targets=$targets
wasm_modules=
if [[ " $targets " == *" fuzz_wasm_"* ]]; then
  if command -v wast2json >/dev/null; then
    build_targets+=" wasm_testsuite_modules"
    wasm_modules=build/fuzz/fuzz/wasm-testsuite
  else
    echo "wast2json not found (Debian package wabt): the WebAssembly targets run without the" \
      "conformance suite's modules" >&2
  fi
fi
# shellcheck disable=SC2086
.venv/bin/cmake --build build/fuzz --target $build_targets

# Number after `key:` in a libFuzzer status line ("cov: 123").
field() { sed -n "s/.*[[:space:]]$1: *\([0-9][0-9]*\).*/\1/p" <<<"$2"; }

status=0
for target in $targets; do
  name=${target#fuzz_}
  seeds=fuzz/corpus/$name
  work=build/fuzz-corpus/$name
  artifacts=build/fuzz/artifacts/$name/
  log=build/fuzz/$target.log
  mkdir -p "$work" "$artifacts"
  max_len=8192
  [[ $name == wasm_* ]] && max_len=65536
  args=(-max_total_time="$seconds" -max_len=$max_len -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  dirs=("$work" "$seeds")
  # Inputs that once failed run again every time.
  [ -d "fuzz/regressions/$name" ] && dirs+=("fuzz/regressions/$name")
  if [[ $name == wasm_* ]]; then
    dirs+=(core/tests/wasm/testsuite)
    [ -n "$wasm_modules" ] && dirs+=("$wasm_modules")
  fi
  echo "== $target for ${seconds}s (log: $log)"
  marker=$(mktemp)
  start=$(date +%s)
  rc=0
  "build/fuzz/fuzz/$target" "${args[@]}" "${dirs[@]}" >"$log" 2>&1 || rc=$?
  took=$(($(date +%s) - start))

  # The final "DONE" line, or the last status line when the run stopped early.
  last=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n1 || true)
  [ -n "$last" ] || last=$(grep -E '^#[0-9]+[[:space:]]' "$log" | tail -n1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' <<<"$last")
  cov=$(field cov "$last")
  ft=$(field ft "$last")
  # What this run left in the artifact folder (crash-, leak-, timeout-, oom-...).
  new_artifacts=$(find "$artifacts" -maxdepth 1 -type f -newer "$marker")
  rm -f "$marker"
  found=$(grep -c . <<<"$new_artifacts" || true)
  result=ok
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    kind=$(head -n1 <<<"$new_artifacts" | xargs -r basename | cut -d- -f1)
    result=${kind:-failed}
    status=1
  fi
  grep -E '^(SUMMARY|==[0-9]+==ERROR)' "$log" | head -n3 || true
  summary="$target: ${execs:-0} execs in ${took}s, cov ${cov:-?} ft ${ft:-?}, crashes $found, $result"
  echo "$summary"
  if [ -n "${FUZZ_LOG:-}" ]; then
    echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) $target $took ${execs:-0} ${cov:-?} ${ft:-?} $result" >>"$FUZZ_LOG"
  fi
  if [ "$rc" -ne 0 ]; then
    echo "$target failed (exit $rc); see $log and $artifacts" >&2
  fi
done
exit $status
