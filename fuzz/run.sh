#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for FUZZ_SECONDS seconds.
# New inputs go to build/fuzz-corpus/<target>; the committed seeds stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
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
.venv/bin/cmake --build build/fuzz
status=0
for target in ${FUZZ_TARGETS:-fuzz_parse fuzz_json fuzz_kivob fuzz_kivol}; do
  seeds=fuzz/corpus/${target#fuzz_}
  work=build/fuzz-corpus/${target#fuzz_}
  log=build/fuzz/$target.log
  mkdir -p "$work"
  echo "== $target for ${seconds}s (log: $log)"
  rc=0
  build/fuzz/fuzz/$target -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix=build/fuzz/ "$work" "$seeds" >"$log" 2>&1 || rc=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|SUMMARY)' "$log" || true
  if [ $rc -ne 0 ]; then
    echo "$target failed (exit $rc); see $log" >&2
    status=1
  fi
done
exit $status
