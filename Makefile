# make demo   build, install into .venv and run the demo
# make test   build, install with the test extra into .venv and run the tests
# make test-clang   the same, built with clang and LLVM's OpenMP runtime (in build/clang)
# make bench / make accuracy   the performance and accuracy tables
# make wheel  sdist and manylinux wheel in dist/, each installed and tested (tools/wheel.sh)

SHELL := /bin/bash
VENV ?= .venv
PY := $(VENV)/bin/python
# WERROR=ON makes compiler warnings errors.
WERROR ?= OFF
# pip options of the development builds: a build tree kept in build/ makes rebuilds
# incremental (plain `pip install .` builds in a temporary directory instead).
PIP_ARGS ?= -C build-dir=build/{wheel_tag} -C cmake.define.NIG_WERROR=$(WERROR)
# python3 resolves to 3.13 here through .python-version (pyenv); python3.13 wins where it is on PATH.
PYTHON ?= $(shell command -v python3.13 >/dev/null 2>&1 && echo python3.13 || echo python3)

.PHONY: demo test test-clang wheel bench accuracy fuzz asan tsan venv install install-test clean

$(PY):
	@$(PYTHON) -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else "nig needs Python 3.13; found " + sys.version.split()[0])'
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

venv: $(PY)

install: $(PY)
	$(PY) -m pip install --quiet $(PIP_ARGS) .

install-test: $(PY)
	$(PY) -m pip install --quiet $(PIP_ARGS) ".[test,examples]"
	$(PY) -m pip install --quiet ./tests/_spline_ext
	$(PY) -m pip install --quiet ./tests/_loop_ext

demo: install
	$(PY) examples/demo.py

test: install-test
	$(PY) -m pytest

# clang and LLVM's OpenMP runtime: apt-get install clang libomp-dev on Debian.
test-clang:
	CC=clang CXX=clang++ $(MAKE) test VENV=build/clang/venv \
		PIP_ARGS="-C build-dir=build/clang/{wheel_tag} -C cmake.define.NIG_WERROR=$(WERROR)"

wheel:
	bash tools/wheel.sh

bench: install-test
	$(PY) -m pip install --quiet ./benchmarks/_bench_ext
	$(PY) benchmarks/run.py
	$(PY) benchmarks/ppf_cost.py

accuracy: install-test
	$(PY) benchmarks/accuracy.py

fuzz: install-test
	$(PY) tools/fuzz.py

# Sanitizer builds in their own virtual environments (see tools/sanitize.sh).
asan:
	bash tools/sanitize.sh asan

tsan:
	bash tools/sanitize.sh tsan

clean:
	rm -rf $(VENV) build dist tests/_spline_ext/build tests/_loop_ext/build benchmarks/_bench_ext/build
