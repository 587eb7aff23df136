#!/usr/bin/env bash
# Checks the sdist that `make sdist` left in dist/:
# - it leaves out the fuzz corpora, the conformance scripts and local trees;
# - without RE2, configuring it fails with one line naming the package;
# - pip builds and installs it in a fresh virtual environment (with the build
#   tools pip fetches itself, as a user's pip does) and a part of the pytest
#   suite passes from the unpacked tree: the tests that read its data files
#   (README, examples, WebAssembly modules) and those of each file format.
set -euo pipefail
cd "$(dirname "$0")/.."
sdists=(dist/kivo_native-*.tar.gz)
if [ ${#sdists[@]} -ne 1 ] || [ ! -f "${sdists[0]}" ]; then
  echo "expected one sdist in dist/ (run make sdist): ${sdists[*]}" >&2
  exit 1
fi
sdist=$PWD/${sdists[0]}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivo-sdist-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

left_out='fuzz/(corpus|pending|regressions|out)|core/tests/wasm/testsuite|build|dist|\.venv'
left_in=$(tar tzf "$sdist" | grep -E "^[^/]+/($left_out)/" || true)
if [ -n "$left_in" ]; then
  echo "the sdist carries files it should leave out:" >&2
  echo "$left_in" | head -20 >&2
  exit 1
fi
echo "$(basename "$sdist"): $(tar tzf "$sdist" | grep -vc '/$') files, $(du -k "$sdist" | cut -f1) KB"

tar xzf "$sdist" -C "$tmp"
src=$(echo "$tmp"/kivo_native-*)

echo "configure without RE2:"
out=$(PKG_CONFIG_LIBDIR="$tmp/no-pkgconfig" .venv/bin/cmake -S "$src" -B "$tmp/no-re2" -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DKIVO_BUILD_TESTS=OFF -DKIVO_BUILD_PYTHON=OFF 2>&1) && {
  echo "configured without RE2" >&2
  exit 1
}
line=$(grep -x '  RE2 not found: install libre2-dev (Debian/Ubuntu) or re2-devel (Fedora)' <<<"$out") || {
  echo "$out" >&2
  echo "no line naming the RE2 package" >&2
  exit 1
}
echo "$line"

.venv/bin/python -m venv "$tmp/venv"
py=$tmp/venv/bin/python
echo "building the sdist in a fresh environment (a full build: about 2 to 5 minutes on 2 cores)"
"$py" -m pip install -q --disable-pip-version-check "$sdist" -r requirements-dev.txt
cd "$src"
unset PYTHONPATH
"$py" -m pytest -p no:cacheprovider tests/test_module.py tests/test_readme.py tests/test_check.py \
  tests/test_wasm_markers.py tests/test_active.py tests/test_kivol.py tests/test_binary.py
