#!/usr/bin/env bash
# Builds the core, the C++ tests and the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer (undefined behaviour aborts, it is not only
# printed), runs ctest, then the whole pytest suite against the sanitized
# extension. Any sanitizer report fails the run. Run `make setup` first; the
# extension is loaded from the build directory, nothing is installed into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath -m "${SANITIZE_BUILD:-build/sanitize}")
jobs=${JOBS:-2}
cxx=${CXX:-g++}
py=$root/.venv/bin/python
if [ ! -x "$py" ]; then
  echo "no .venv: run 'make setup' first" >&2
  exit 1
fi

.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
  -DCMAKE_CXX_COMPILER="$cxx" -DKIVO_SANITIZE=ON -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
.venv/bin/cmake --build "$build" -j "$jobs"

logs=$build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Leak checking stays on in both runs. CPython leaves some of its str objects
# unfreed at exit; scripts/lsan-python.supp names those reports.
asan_common=abort_on_error=0:detect_leaks=1:strict_string_checks=1:check_initialization_order=1
asan_common+=:detect_stack_use_after_return=1

echo "== ctest (AddressSanitizer + UndefinedBehaviorSanitizer)"
status=0
ctest_rc=0
(cd "$build" && ASAN_OPTIONS=$asan_common "$root/.venv/bin/ctest" --output-on-failure -j "$jobs") \
  >"$logs/ctest.log" 2>&1 || ctest_rc=$?
if [ $ctest_rc = 0 ]; then tail -n 3 "$logs/ctest.log"; else tail -n 60 "$logs/ctest.log"; status=1; fi

echo "== pytest against $build/bindings/python"
asan_lib=$("$cxx" -print-file-name=libasan.so)
ubsan_lib=$("$cxx" -print-file-name=libubsan.so)
for lib in "$asan_lib" "$ubsan_lib"; do
  if [ ! -e "$lib" ]; then
    echo "sanitizer runtime not found: $lib" >&2
    exit 1
  fi
done
# The sanitized module must be the one under test, not one installed in .venv.
export PYTHONPATH=$build/bindings/python${PYTHONPATH:+:$PYTHONPATH}
export PYTHONMALLOC=malloc  # every Python object goes through the checked allocator
export ASAN_OPTIONS=$asan_common
export LSAN_OPTIONS=suppressions=$root/scripts/lsan-python.supp:print_suppressions=0
py_rc=0
LD_PRELOAD="$asan_lib $ubsan_lib" "$py" -c '
import sys, kivo_native
expected = sys.argv[1]
if not kivo_native.__file__.startswith(expected):
    sys.exit(f"kivo_native loaded from {kivo_native.__file__}, not from {expected}")
' "$build/bindings/python/" || exit 1
LD_PRELOAD="$asan_lib $ubsan_lib" "$py" -m pytest -p no:cacheprovider -o addopts= -q tests \
  "$@" >"$logs/pytest.log" 2>&1 || py_rc=$?
tail -n 5 "$logs/pytest.log"
[ $py_rc = 0 ] || status=1

# One line per report: AddressSanitizer and LeakSanitizer open theirs with
# an ERROR line, UndefinedBehaviorSanitizer names the check that failed.
reports=$(cat "$logs"/*.log | grep -cE '^==[0-9]+==ERROR: (Address|Leak)Sanitizer|runtime error:' || true)
echo "sanitizer reports: $reports (logs in $logs)"
[ "$reports" = 0 ] || status=1
exit $status
