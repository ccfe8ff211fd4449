#!/usr/bin/env bash
# Sanitizer builds of the extension, each in its own virtual environment and
# build tree (default build/sanitize/<kind>; NIG_SANITIZE_DIR overrides).
#
#   bash tools/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (GCC):
#                                 the whole test suite, then a short fuzz run
#   bash tools/sanitize.sh tsan   ThreadSanitizer (clang with LLVM's OpenMP runtime and
#                                 its TSan annotations): the parallel loops, the shared
#                                 integrator, the table build, several Python threads
#
# The interpreter is not instrumented, so the sanitizer runtime has to be loaded
# before everything else with LD_PRELOAD; only the test processes get it, never
# pip or the compiler. A sanitizer stops the process at its first report; the
# whole output is kept in <dir>/run.log and its reports are listed at the end.
set -euo pipefail

kind=${1:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
PYTHON=${PYTHON:-$(command -v python3.13 >/dev/null 2>&1 && echo python3.13 || echo python3)}
root=${NIG_SANITIZE_DIR:-$here/build/sanitize}/$kind
venv=$root/venv
log=$root/run.log
status=0

make_venv() {
    if [[ ! -x $venv/bin/python ]]; then
        "$PYTHON" -m venv "$venv"
        "$venv/bin/python" -m pip install --quiet --upgrade pip
    fi
}

# Runs a command with its output also appended to the log; remembers a failure.
run() {
    local start rc=0
    start=$(date +%s)
    "$@" 2>&1 | tee -a "$log" || rc=$?
    echo "[$(($(date +%s) - start)) s, exit status $rc] ${*: -3}" | tee -a "$log"
    if ((rc != 0)); then status=$rc; fi
}

summarise() {
    local reports
    reports=$(grep -hoE 'ERROR: AddressSanitizer: [a-z-]+|runtime error: [^0-9]*|WARNING: ThreadSanitizer: [a-z -]+' \
        "$log" | sort | uniq -c || true)
    if [[ -n $reports ]]; then
        echo "$kind: sanitizer reports (see $log):"
        echo "$reports"
        status=1
    else
        echo "$kind: no sanitizer reports"
    fi
    exit "$status"
}

case $kind in
asan)
    make_venv
    mkdir -p "$root" && : >"$log"
    start=$(date +%s)
    "$venv/bin/python" -m pip install --quiet -C build-dir="$root/build" \
        -C cmake.define.NIG_SANITIZE=address,undefined -C cmake.build-type=RelWithDebInfo ".[test]"
    "$venv/bin/python" -m pip install --quiet ./tests/_spline_ext ./tests/_loop_ext ./tests/_numerics_ext
    echo "asan build: $(($(date +%s) - start)) s" | tee -a "$log"
    # libstdc++ is preloaded too: the interpreter does not link it, and ASan's
    # interceptor of __cxa_throw must find the real one when ASan starts, or the
    # first C++ exception aborts ("real___cxa_throw != 0").
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    # detect_leaks=0: CPython keeps much of what it allocates until exit (interned
    # objects, module state), which LeakSanitizer would list as leaks; leaks of the
    # extension are checked by tests/test_memory.py instead.
    # allocator_may_return_null=1: an impossible allocation raises MemoryError, as
    # it does without ASan, instead of aborting the process.
    # PYTHONMALLOC=malloc: Python objects go through the instrumented malloc too,
    # so a reference-count slip in the binding shows as a use after free.
    export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=1"
    # NIG_UBSAN_EXTRA adds options, e.g. suppressions=FILE while a known report is being fixed.
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${NIG_UBSAN_EXTRA:+:$NIG_UBSAN_EXTRA}"
    export PYTHONMALLOC=malloc
    # Resident-memory bounds mean nothing under ASan (redzones, quarantine):
    # tests/test_memory.py skips them when this is set.
    export NIG_UNDER_SANITIZER=asan
    run env LD_PRELOAD="$preload" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
    run env LD_PRELOAD="$preload" "$venv/bin/python" tools/fuzz.py --no-shrink --batch 1000 \
        --seed 11 --cases "${NIG_ASAN_FUZZ_CASES:-5000}"
    summarise
    ;;
tsan)
    # GCC's libgomp is not built with TSan, so TSan cannot see the happens-before
    # edges of its barriers and reports every write of a worker before the
    # region's closing barrier as racing with the caller's read after it
    # (tools/tsan_probe.cpp shows it). LLVM's OpenMP runtime ships the Archer
    # tool, which tells TSan about those edges (barriers, critical sections,
    # reductions); TSan is told to ignore the runtime's own uninstrumented code
    # (ignore_noninstrumented_modules, as Archer asks). So the module is built
    # with clang against libomp for this run. The TSan runtime itself is GCC's
    # libtsan: clang 14's shared runtime crashes at start-up when preloaded here.
    llvm=${NIG_LLVM_DIR:-/usr/lib/llvm-14}
    if [[ ! -x $llvm/bin/clang++ || ! -e $llvm/lib/libarcher.so ]]; then
        echo "tsan needs clang and LLVM's OpenMP runtime with Archer:" >&2
        echo "  apt-get install clang-14 libomp-14-dev   (or set NIG_LLVM_DIR)" >&2
        exit 2
    fi
    tsan_rt=$(g++ -print-file-name=libtsan.so)
    make_venv
    mkdir -p "$root" && : >"$log"
    start=$(date +%s)
    CC=$llvm/bin/clang CXX=$llvm/bin/clang++ "$venv/bin/python" -m pip install --quiet \
        -C build-dir="$root/build" -C cmake.define.NIG_SANITIZE=thread \
        -C cmake.define.OpenMP_ROOT="$llvm" -C cmake.build-type=RelWithDebInfo ".[test]"
    "$llvm/bin/clang++" -fsanitize=thread -fopenmp=libomp -g -O1 -shared -fPIC \
        tools/tsan_probe.cpp -o "$root/tsan_probe.so"
    echo "tsan build: $(($(date +%s) - start)) s" | tee -a "$log"
    # The module must use LLVM's runtime, not libgomp.
    libs=$(ldd "$venv"/lib/python*/site-packages/nig*.so)
    if [[ $libs != *libomp* || $libs == *libgomp* ]]; then
        echo "the tsan build is not linked against LLVM's libomp" >&2
        exit 1
    fi
    # setarch -R: TSan's fixed shadow layout does not fit every randomised address
    # space of newer kernels ("unexpected memory mapping"). Four OpenMP threads on
    # two cores interleave more than two.
    export OMP_TOOL_LIBRARIES=$llvm/lib/libarcher.so OMP_NUM_THREADS=${OMP_NUM_THREADS:-4}
    tsan_python() {
        env LD_PRELOAD="$tsan_rt" setarch "$(uname -m)" -R "$venv/bin/python" "$@"
    }
    probe() {
        TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=0" tsan_python -c \
            "import ctypes; f = getattr(ctypes.CDLL('$root/tsan_probe.so'), '$1'); f(1000); f(1000)" 2>&1
    }
    # The controls: a race must be seen, a race-free loop must not be flagged.
    racy_out=$(probe racy || true)
    fill_out=$(probe fill || true)
    if [[ $racy_out != *"WARNING: ThreadSanitizer: data race"* ]]; then
        echo "tsan set-up does not see the deliberate race of tools/tsan_probe.cpp" >&2
        exit 1
    fi
    if [[ $fill_out == *"WARNING: ThreadSanitizer"* ]]; then
        echo "tsan set-up flags the race-free loop of tools/tsan_probe.cpp" >&2
        exit 1
    fi
    echo "tsan controls: deliberate race reported, race-free loop clean" | tee -a "$log"
    export TSAN_OPTIONS="ignore_noninstrumented_modules=1:halt_on_error=1:second_deadlock_stack=1"
    run tsan_python tools/tsan_driver.py
    summarise
    ;;
*)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac
