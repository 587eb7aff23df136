# Set-up, build and test entry points. `make demo` and `make test` work from a
# clean clone: they install what is missing, then build and run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
JOBS ?= 2

.PHONY: setup build demo test cpp-test py-test wheel wheel-test sdist sdist-test bench fuzz sanitize \
  memcheck format lint clean

setup:
	@scripts/setup.sh

# Installs the module into .venv, one line per build step (scripts/build.sh):
# the first build takes about 2 to 5 minutes on 2 cores.
build: setup
	@scripts/build.sh install

demo: build
	$(PY) examples/demo.py

cpp-test: setup
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DKIVO_BUILD_PYTHON=OFF -DKIVO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)
	cd $(CPP_BUILD) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

# The module and its pytest suite only: what checks the module without the
# C++ tests.
py-test: build
	$(PY) -m pytest tests

# A manylinux wheel in dist/, with RE2 vendored by auditwheel (scripts/wheel.sh).
# It reuses the build tree of `make build`, so after it only the packaging runs.
wheel: setup
	@scripts/wheel.sh

# That wheel installed into a fresh environment: its libraries checked with
# ldd, the pytest suite run against it (scripts/check_wheel.sh).
wheel-test: wheel
	@scripts/check_wheel.sh

# The sdist in dist/ (without the fuzz corpora), and its check: contents, the
# message without RE2, a build from it in a fresh environment and part of the
# pytest suite (scripts/check_sdist.sh; a full second build, so not in `test`).
sdist: setup
	rm -f dist/kivo_native-*.tar.gz
	$(PY) -m build --sdist --no-isolation --outdir dist .

sdist-test: sdist
	@scripts/check_sdist.sh

test: lint cpp-test py-test wheel-test

bench: build
	$(PY) -m pip install -q -r requirements-bench.txt
	$(PY) bench/bench_parse.py

fuzz: setup
	fuzz/run.sh

# The C++ tests and the pytest suite against AddressSanitizer and
# UndefinedBehaviorSanitizer builds (build/sanitize).
sanitize: setup
	scripts/sanitize.sh

# The C++ tests under valgrind's memcheck (build/memcheck); installs valgrind
# when missing.
memcheck: setup
	scripts/memcheck.sh

# The C++ sources against .clang-format: `format` rewrites them, `lint`
# changes nothing and fails when a file would change (scripts/format.sh).
format: setup
	scripts/format.sh --fix

lint: setup
	scripts/format.sh --check

clean:
	rm -rf build .venv dist
