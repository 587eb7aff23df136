# Set-up, build and test entry points. `make demo` and `make test` work from a
# clean clone: they install what is missing, then build and run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CPP_BUILD := build/cpp
JOBS ?= 2

.PHONY: setup build demo test cpp-test py-test bench fuzz sanitize memcheck format lint clean

setup:
	@scripts/setup.sh

build: setup
	$(PY) -m pip install -q --no-build-isolation .

demo: build
	$(PY) examples/demo.py examples/service.kivo

cpp-test: setup
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DKIVO_BUILD_PYTHON=OFF -DKIVO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(VENV)/bin/cmake --build $(CPP_BUILD) -j $(JOBS)
	cd $(CPP_BUILD) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

py-test: build
	$(PY) -m pytest tests

test: lint cpp-test py-test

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
	rm -rf build .venv
