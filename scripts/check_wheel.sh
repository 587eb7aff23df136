#!/usr/bin/env bash
# Checks the wheel that `make wheel` left in dist/ as a user would meet it:
# installs it into a fresh virtual environment, checks with ldd that the
# extension needs nothing outside the wheel but the manylinux allowlist
# (scripts/check_wheel_libs.py), then runs the pytest suite against it from a
# copy of the tests outside the source tree, so only the installed module can
# be imported.
set -euo pipefail
cd "$(dirname "$0")/.."
wheels=(dist/kivo_native-*.whl)
if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
  echo "expected one wheel in dist/ (run make wheel): ${wheels[*]}" >&2
  exit 1
fi
wheel=${wheels[0]}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kivo-wheel-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The fresh environment runs on the interpreter .venv was made from.
.venv/bin/python -m venv "$tmp/venv"
py=$tmp/venv/bin/python
"$py" -m pip install -q --disable-pip-version-check "$wheel" -r requirements-dev.txt

# The tests, with the files they read (the README's and docs' examples, the
# sources the docs and stub tests compare against,
# examples/, the WebAssembly test modules) and the pytest settings.
for path in tests README.md CONTRIBUTING.md ARCHITECTURE.md docs examples core/tests/data pyproject.toml \
  bindings/python/kivo_native bindings/python/src core/src/kivol core/include/kivo/kivol; do
  [ -e "$path" ] && cp -r --parents "$path" "$tmp/"
done
rm -rf "$tmp"/tests/__pycache__

cd "$tmp"
unset PYTHONPATH LD_LIBRARY_PATH
extension=$("$py" -c 'import kivo_native._core; print(kivo_native._core.__file__)')
case "$extension" in
  "$tmp/venv/"*) ;;
  *) echo "kivo_native imported from $extension, not from the fresh environment" >&2; exit 1 ;;
esac
echo "libraries of $(basename "$extension"):"
"$OLDPWD/.venv/bin/python" "$OLDPWD/scripts/check_wheel_libs.py" "$OLDPWD/$wheel" "$extension"
echo "pytest against $(basename "$wheel"):"
"$py" -m pytest tests -p no:cacheprovider
