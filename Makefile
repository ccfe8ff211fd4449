# make demo        build, install into .venv and run the demo
# make test        build, install with the test extra into .venv and run the tests
# make test-clang  the same, built with clang and LLVM's OpenMP runtime (in build/clang)
# make test-baseline  the tests again with the density's lanes on the plain x86-64 build (no AVX2)
# make bench       the performance tables, written into docs/performance.md
# make accuracy    the accuracy table, written into docs/accuracy.md
# make workloads   the two example workloads, their output written into docs/workloads.md
# make wheel       sdist and manylinux wheel in dist/, each installed and tested (tools/wheel.sh)
# make lint        ruff check, the formatting and the docs' relative links checked; make format runs
#                  ruff format and clang-format

SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
# WERROR=ON makes compiler warnings errors.
WERROR ?= OFF
# Development builds: the build requirements are installed once into the venv and
# reused (--no-build-isolation), and the CMake build tree is kept in build/, so a
# rebuild compiles only what changed. `pip install .` and `make wheel` build in an
# isolated environment and a temporary directory instead; that path is what CI tests.
BUILD_DIR ?= build/{wheel_tag}
PIP_ARGS ?= --no-build-isolation -C build-dir=$(BUILD_DIR) -C cmake.define.NIG_WERROR=$(WERROR)
# Helper extensions of the tests and benchmarks keep their own build trees.
HELPER_PIP_ARGS := --no-build-isolation
# python3 resolves to 3.13 here through .python-version (pyenv); python3.13 wins where it is on PATH.
PYTHON ?= $(shell command -v python3.13 >/dev/null 2>&1 && echo python3.13 || echo python3)
BUILD_REQUIRES := $(VENV)/.build-requires

.PHONY: demo test test-clang test-baseline wheel bench accuracy workloads fuzz asan tsan venv install install-test \
	lint format clean

$(PY):
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else "nig needs Python 3.13; found " + sys.version.split()[0])'
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

venv: $(PY)

# The build requirements of pyproject.toml, then whatever scikit-build-core asks for on
# top (CMake or Ninja from PyPI where the system has none or too old a one).
$(BUILD_REQUIRES): pyproject.toml | $(PY)
	$(PY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")' >$@.txt
	$(PY) -m pip install --quiet -r $@.txt
	$(PY) -c 'from scikit_build_core.build import get_requires_for_build_wheel as r; print(*r(), sep="\n")' >$@.txt
	if [[ -s $@.txt ]]; then $(PY) -m pip install --quiet -r $@.txt; fi
	rm -f $@.txt
	touch $@

install: $(BUILD_REQUIRES)
	$(PY) -m pip install --quiet $(PIP_ARGS) .

install-test: $(BUILD_REQUIRES)
	$(PY) -m pip install --quiet $(PIP_ARGS) ".[test]"
	$(PY) -m pip install --quiet $(HELPER_PIP_ARGS) ./tests/_spline_ext ./tests/_loop_ext ./tests/_numerics_ext

demo: install
	$(PY) examples/demo.py

test: install-test
	$(PY) -m pytest

# The module chooses its AVX2 + FMA build where the processor has both; NIG_TEST_BASELINE=1 (read by the
# module for tests only) runs the plain x86-64 build, child processes included.
test-baseline: install-test
	NIG_TEST_BASELINE=1 $(PY) -m pytest

# clang and LLVM's OpenMP runtime: apt-get install clang libomp-dev on Debian.
test-clang:
	@command -v clang++ >/dev/null || { echo "make test-clang: clang++ is not installed (Debian: apt-get install clang libomp-dev)" >&2; exit 2; }
	@echo 'int main() {}' | clang++ -fopenmp -x c++ - -o /dev/null 2>/dev/null || { echo "make test-clang: clang++ has no OpenMP runtime (Debian: apt-get install libomp-dev)" >&2; exit 2; }
	CC=clang CXX=clang++ $(MAKE) test VENV=build/clang/venv BUILD_DIR="build/clang/{wheel_tag}"

wheel:
	bash tools/wheel.sh

bench: install-test
	$(PY) -m pip install --quiet $(HELPER_PIP_ARGS) ./benchmarks/_bench_ext
	$(PY) benchmarks/run.py --write-docs
	$(PY) benchmarks/cdf_cost.py --write-docs
	$(PY) benchmarks/ppf_cost.py --write-docs

accuracy: install-test
	$(PY) benchmarks/accuracy.py --write-docs

workloads: install-test
	$(PY) -m pip install --quiet $(PIP_ARGS) ".[test,plot]"
	$(PY) benchmarks/workloads.py

fuzz: install-test
	$(PY) tools/fuzz.py

# Sanitizer builds in their own virtual environments (see tools/sanitize.sh).
asan:
	bash tools/sanitize.sh asan

tsan:
	bash tools/sanitize.sh tsan

# The linters of pyproject.toml's lint group (pip 25.1 or later reads dependency groups).
LINT_STAMP := $(VENV)/.lint-tools
$(LINT_STAMP): pyproject.toml | $(PY)
	$(PY) -m pip install --quiet --group lint
	touch $@

# Lint, check that the sources are formatted as `make format` leaves them, and that
# the relative links of the Markdown pages resolve.
lint: $(LINT_STAMP)
	$(PY) -m ruff check .
	$(PY) -m ruff format --check .
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(PY) tools/check_links.py

# Formats the Python and C++ sources in place.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp')
format: $(LINT_STAMP)
	$(PY) -m ruff format .
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

clean:
	rm -rf $(VENV) build dist tests/_spline_ext/build tests/_loop_ext/build tests/_numerics_ext/build \
		benchmarks/_bench_ext/build
