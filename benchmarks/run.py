#!/usr/bin/env python3
"""nig against scipy.stats.norminvgauss, its own thread scaling and its floors: one table.

    python benchmarks/run.py                # the full run (a few minutes on 2 cores)
    python benchmarks/run.py --quick        # smaller sizes, to try the harness
    python benchmarks/run.py --write-docs   # the full run, also into docs/performance.md

Needs nig with its test extra and the benchmark-only module _nig_bench
(pip install ./benchmarks/_bench_ext); `make bench` does all three.

Every measurement runs in a child process of its own, one at a time: the thread
count of OpenMP is fixed when a process starts, and nig writes its report line
to file descriptor 1, which the children keep away from the table. A time is
the best of several runs after a warm-up call, divided by the number of
elements; SciPy's quadrature-based methods are timed once on fewer elements.
Every benchmark also checks its answer, and says so in the last column.
measure() gathers the figures, the row functions turn them into table rows,
and render() makes the blocks that are printed and written alike.

A second table times single calls on small arrays, with the default team and
with one thread in turns inside one process (threadpoolctl), first on the idle
machine and then with one busy process per core that the benchmark starts and
stops itself; last comes the time from SIGINT to KeyboardInterrupt in a long
cdf call, idle and busy.
"""

import argparse
import contextlib
import functools
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

import docs_block
import numpy as np
from bench_common import best_time, best_times, best_wall_and_cpu

SETS = {"default": (1.5, 0.5, 0.0, 1.0), "heavy": (1.0, 0.9, 0.0, 1.0), "skewed": (100.0, 80.0, 0.0, 1.0)}
# The pdf at a large a costs about what it costs at the default shape.
LARGE_A = (1000.0, 500.0, 0.0, 1.0)
METHODS = ("pdf", "cdf", "ppf", "map")
NIG_METHOD = {
    "pdf": "pdf",
    "cdf": "cdf",
    "ppf": "ppf",
    "map": "nig_values_from_normal_values",
}
# Elements per timed call. SciPy's cdf integrates with QUADPACK per element and
# its ppf runs a root finder over that cdf (milliseconds per element), so it
# gets the first few elements of the same input.
SIZES = {"pdf": 1_000_000, "cdf": 20_000, "ppf": 2_000, "map": 1_000_000}
SCIPY_SIZES = {"pdf": 100_000, "cdf": 400, "ppf": 40, "map": 40}
QUICK_SIZES = {"pdf": 100_000, "cdf": 2_000, "ppf": 200, "map": 100_000}
QUICK_SCIPY_SIZES = {"pdf": 10_000, "cdf": 40, "ppf": 4, "map": 4}
MAP_MEMORY_SIZE = 10_000_000
EVALUATION_SAMPLE = 2_000  # cdf elements replayed with a density counter
TABLE_POINTS = 200  # spline_points of the map, and the table numpy.interp gets

# Agreement demanded of nig and its peer on the same points (loose: SciPy's
# own quadrature and root finder work to about 1e-8, the map is a spline).
CHECK_TOL = {"pdf": 1e-6, "cdf": 1e-6, "ppf": 1e-6, "map": 1e-3}

# Calls on small arrays: sizes per method (pdf also at the 5,030 daily S&P 500
# returns of examples/fit_returns.py), the seconds each case is timed for, and
# the most a call with the default team may take against one thread when the
# machine is busy (n = 1 and 100, and pdf on 5,030).
SMALL_SIZES = {
    "pdf": (1, 100, 5_030, 10_000),
    "cdf": (1, 100, 10_000),
    "ppf": (1, 100, 10_000),
    "map": (1, 100, 10_000),
    "table": (TABLE_POINTS,),
}
QUICK_SMALL_SIZES = {
    "pdf": (1, 100, 5_030),
    "cdf": (1, 100),
    "ppf": (1, 100),
    "map": (1, 100),
    "table": (TABLE_POINTS,),
}
SMALL_SECONDS = 1.5
QUICK_SMALL_SECONDS = 0.3
SMALL_TARGET = 1.5
INTERRUPT_SIZE = 1_500_000  # cdf elements of the call that SIGINT stops
INTERRUPT_AFTER = 1.0  # seconds into the call
INTERRUPT_TARGET = 0.5  # seconds from the signal to KeyboardInterrupt

TARGETS = {
    "pdf": 15.0,
    "cdf": 190.0,
    "ppf": 1430.0,
    "map": 1e6,
    "k1": 1.5,
    "large_a": 1.5,
    "interp": 1.0,
    "memory": 1.2,
    "threads_per_core": 0.9,  # 1.8x on 2 cores
}


# --------------------------------------------------------------------------
# inputs, the same in every process


def inputs(method, params, n):
    """Representative arguments: draws from the distribution itself for pdf and
    cdf (NIG as a normal variance-mean mixture, x = loc + scale (b W + sqrt(W) Z)
    with W inverse Gaussian of mean 1/gamma and shape 1), uniform probabilities
    for ppf and standard normal values for the map. Fixed seed per method."""
    a, b, loc, scale = params
    # One stream per variate, so that the first k of n draws are the k draws:
    # SciPy's points are the first elements of nig's.
    rng_w, rng_z = (np.random.default_rng([20240601, METHODS.index(method), k]) for k in (0, 1))
    if method in ("pdf", "cdf"):
        gamma = np.sqrt(a * a - b * b)
        w = rng_w.wald(1.0 / gamma, 1.0, n)
        return loc + scale * (b * w + np.sqrt(w) * rng_z.standard_normal(n))
    if method == "ppf":
        return rng_w.uniform(1e-12, 1.0 - 1e-12, n)
    return rng_z.standard_normal(n)


def digest(arr):
    return hashlib.sha256(np.ascontiguousarray(arr, dtype=np.float64).tobytes()).hexdigest()


def max_rel_diff(got, want):
    got, want = np.asarray(got, float), np.asarray(want, float)
    both_inf = np.isinf(got) & np.isinf(want) & (np.sign(got) == np.sign(want))
    diff = np.abs(got - want) / np.maximum(np.abs(want), 1e-300)
    diff = np.where(both_inf, 0.0, diff)
    return float(np.max(diff)) if diff.size else 0.0


def check_close(got, want, tol):
    """(max relative difference, passed) with a floor of tol on the absolute scale."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    both_inf = np.isinf(got) & np.isinf(want) & (np.sign(got) == np.sign(want))
    ok = both_inf | (np.abs(got - want) <= tol * np.maximum(np.abs(want), 1.0))
    return max_rel_diff(got, want), bool(np.all(ok))


# --------------------------------------------------------------------------
# children: each prints one line "RESULT <json>" at the end


def child_nig(sizes, scipy_sizes):
    """Time per element of the four methods on the thread count this process
    was started with; the values on SciPy's points; a digest of every result."""
    import nig

    out = {}
    for name, params in SETS.items():
        dist = nig.NIG(*params, spline_points=TABLE_POINTS)
        for method in METHODS:
            x = inputs(method, params, sizes[method])
            fn = getattr(dist, NIG_METHOD[method])
            entry = {}
            if method == "map":
                t0 = time.perf_counter()
                fn(np.empty(0))  # the first call builds the table
                entry["table_build"] = time.perf_counter() - t0
            entry["seconds"], cpu_seconds = best_wall_and_cpu(lambda: fn(x))
            result = fn(x)
            entry["n"] = len(x)
            entry["per_element"] = entry["seconds"] / len(x)
            entry["cpu_per_element"] = cpu_seconds / len(x)
            entry["digest"] = digest(result)
            entry["check"] = result[: scipy_sizes[method]].tolist()
            out[f"{name}/{method}"] = entry
    return out


def child_scipy(scipy_sizes):
    """SciPy's time per element on the first elements of nig's inputs. Its
    quadrature warnings are silenced: here only its time matters, and the
    values are compared with nig's afterwards."""
    import warnings

    import scipy
    from scipy import stats

    out = {"version": scipy.__version__}
    for name, params in SETS.items():
        a, b, loc, scale = params
        dist = stats.norminvgauss(a, b, loc=loc, scale=scale)
        peer = {
            "pdf": dist.pdf,
            "cdf": dist.cdf,
            "ppf": dist.ppf,
            "map": lambda z: dist.ppf(stats.norm.cdf(z)),
        }
        for method in METHODS:
            n = scipy_sizes[method]
            x = inputs(method, params, n)
            holder = {}

            def run():
                holder["values"] = peer[method](x)

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if method == "pdf":
                    seconds = best_time(run)
                else:
                    seconds = best_time(run, warmup=False, min_runs=1, min_seconds=0.0)
            out[f"{name}/{method}"] = {
                "n": n,
                "seconds": seconds,
                "per_element": seconds / n,
                "values": np.asarray(holder["values"], float).tolist(),
            }
    return out


def child_floors(sizes):
    """On all threads: pdf against bare K1 over the same Bessel arguments, the
    pdf at a large a against the default shape's, and the map against
    numpy.interp over the same table."""
    import _nig_bench

    import nig

    out = {}
    x_default = inputs("pdf", SETS["default"], sizes["pdf"])
    x_large = inputs("pdf", LARGE_A, sizes["pdf"])
    default, large = nig.NIG(*SETS["default"]), nig.NIG(*LARGE_A)
    t_default, t_large = best_times(
        [lambda: default.pdf(x_default), lambda: large.pdf(x_large)], 7, warmup=True
    )
    out["large_a"] = {
        "n": len(x_large),
        "default": t_default / len(x_default),
        "large": t_large / len(x_large),
    }
    for name, params in SETS.items():
        a, b, loc, scale = params
        dist = nig.NIG(*params, spline_points=TABLE_POINTS)

        x = inputs("pdf", params, sizes["pdf"])
        y = (x - loc) * (1.0 / scale)
        s = np.sqrt(y * y + 1.0)
        z = a * s
        t_pdf, t_k1 = best_times([lambda: dist.pdf(x), lambda: _nig_bench.bessel_k1_loop(z)], 7, warmup=True)
        k1 = _nig_bench.bessel_k1_loop(z)
        gamma = np.sqrt(a * a - b * b)
        from_k1 = a / np.pi * k1 / s * np.exp(gamma + b * y) / scale
        out[f"{name}/k1"] = {
            "n": len(x),
            "pdf": t_pdf / len(x),
            "k1": t_k1 / len(x),
            "check": check_close(dist.pdf(x), from_k1, 1e-12),
        }

        zn = inputs("map", params, sizes["map"])
        nodes = np.arange(TABLE_POINTS) * (10.0 / (TABLE_POINTS - 1)) - 5.0
        table = dist.nig_values_from_normal_values(nodes)  # the spline passes through its nodes
        t_map, t_interp = best_times(
            [lambda: dist.nig_values_from_normal_values(zn), lambda: np.interp(zn, nodes, table)],
            7,
            warmup=True,
        )
        spread = float(table[-1] - table[0])
        diff = float(np.max(np.abs(dist.nig_values_from_normal_values(zn) - np.interp(zn, nodes, table))))
        out[f"{name}/interp"] = {
            "n": len(zn),
            "map": t_map / len(zn),
            "interp": t_interp / len(zn),
            # cubic against linear interpolation between the same nodes
            "check": (diff / spread, diff <= 1e-2 * spread),
        }
    return out


def child_evaluations(sizes):
    """One thread: density evaluations per cdf element, counted by replaying the
    integration in _nig_bench, and the time of cdf and of one density."""
    import _nig_bench

    import nig

    out = {}
    for name, params in SETS.items():
        dist = nig.NIG(*params)
        x = inputs("cdf", params, EVALUATION_SAMPLE)
        replayed, evaluations = _nig_bench.cdf_evaluations(*params, x)
        mine = dist.cdf(x)
        xp = inputs("pdf", params, sizes["pdf"])
        t_cdf = best_time(lambda: dist.cdf(x)) / len(x)
        t_pdf = best_time(lambda: dist.pdf(xp)) / len(xp)
        out[name] = {
            "n": len(x),
            "evaluations_mean": float(np.mean(evaluations)),
            "evaluations_max": int(np.max(evaluations)),
            "cdf": t_cdf,
            "pdf": t_pdf,
            "check": bool(np.array_equal(replayed, mine)),
        }
    return out


def read_status(field):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def child_memory():
    """Peak memory of one call mapping 10^7 normal values (all threads).

    The input is made and the table built first. Then the kernel's high-water
    mark of resident memory is reset (writing 5 to /proc/self/clear_refs) and
    the resident size noted; after the call, the high-water mark minus that
    size is what the call added at its peak. Peak memory of the operation =
    input (already resident) + that addition. tracemalloc, which sees NumPy's
    array allocations, gives the same addition from the allocator's side."""
    import tracemalloc

    import nig

    params = SETS["default"]
    dist = nig.NIG(*params, spline_points=TABLE_POINTS)
    z = inputs("map", params, MAP_MEMORY_SIZE)
    dist.nig_values_from_normal_values(z[:1000])  # table and OpenMP threads exist from here on
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")
    baseline = read_status("VmRSS")
    tracemalloc.start()
    t0 = time.perf_counter()
    result = dist.nig_values_from_normal_values(z)
    seconds = time.perf_counter() - t0
    traced_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    added = read_status("VmHWM") - baseline
    sample = dist.nig_values_from_normal_values(z[:1000])
    return {
        "n": len(z),
        "input": z.nbytes,
        "output": result.nbytes,
        "added_rss": added,
        "added_traced": traced_peak,
        "seconds": seconds,
        "check": bool(np.array_equal(result[:1000], sample) and np.all(np.isfinite(result))),
    }


def median_call_times(fn, seconds, min_rounds=5):
    """Median wall time of one call of fn with one thread and with the default
    team, in rounds that take turns (threadpoolctl limits the OpenMP runtime of
    this thread for the one-thread rounds), so that both see the same machine."""
    from threadpoolctl import threadpool_limits

    times = {"one": [], "default": []}
    for limit in ("one", "default"):
        with threadpool_limits(1) if limit == "one" else contextlib.nullcontext():
            fn()
    round_seconds = seconds / (2 * min_rounds * 2)
    end = time.perf_counter() + seconds
    rounds = 0
    while rounds < min_rounds or time.perf_counter() < end:
        for limit in ("one", "default"):
            with threadpool_limits(1) if limit == "one" else contextlib.nullcontext():
                round_end = time.perf_counter() + round_seconds
                while True:
                    t0 = time.perf_counter()
                    fn()
                    times[limit].append(time.perf_counter() - t0)
                    if time.perf_counter() >= round_end:
                        break
        rounds += 1
    return {k: (float(np.median(v)), len(v)) for k, v in times.items()}


def child_small(small_sizes, seconds):
    """Per-call times on small arrays (default set), one thread against the
    default team; the table build on a new object per call."""
    import nig

    params = SETS["default"]
    dist = nig.NIG(*params, spline_points=TABLE_POINTS)
    out = {}
    for method, ns in small_sizes.items():
        for n in ns:
            if method == "table":
                empty = np.empty(0)

                def fn():
                    nig.NIG(*params, spline_points=n).nig_values_from_normal_values(empty)
            else:
                x = inputs(method, params, n)
                fn = functools.partial(getattr(dist, NIG_METHOD[method]), x)
            out[f"{method}/{n}"] = median_call_times(fn, seconds)
    return out


# Run by the parent in a child of its own, which it interrupts with SIGINT.
INTERRUPT_CHILD = """
import json, signal, sys, time
import numpy as np
import nig
signal.signal(signal.SIGINT, signal.default_int_handler)
dist = nig.NIG()
x = np.random.default_rng(7).standard_normal(int(sys.argv[1]))
probe = x[:200]
before = dist.cdf(probe)
t0 = time.perf_counter()
dist.cdf(x[:2000])
per_element = (time.perf_counter() - t0) / 2000
print("START", flush=True)
t0 = time.perf_counter()
try:
    dist.cdf(x)
    out = {"interrupted": False, "seconds": time.perf_counter() - t0}
except KeyboardInterrupt:
    out = {"interrupted": True, "caught": time.monotonic(), "seconds": time.perf_counter() - t0}
out["per_element"] = per_element
out["same_after"] = bool(np.array_equal(dist.cdf(probe), before))
print("RESULT " + json.dumps(out), flush=True)
"""


def measure_interrupt(n, after):
    """Seconds from SIGINT to KeyboardInterrupt in a cdf call of n elements,
    `after` seconds into the call; both processes read CLOCK_MONOTONIC."""
    proc = subprocess.Popen(
        [sys.executable, "-c", INTERRUPT_CHILD, str(n)], stdout=subprocess.PIPE, text=True
    )
    for line in proc.stdout:
        if line.startswith("START"):
            break
    time.sleep(after)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out = {}
    for line in proc.stdout:
        if line.startswith("RESULT "):
            out = json.loads(line.removeprefix("RESULT "))
    if proc.wait() != 0 or not out:
        sys.exit("the interrupted cdf child failed")
    out["latency"] = out["caught"] - sent if out["interrupted"] else float("nan")
    return out


@contextlib.contextmanager
def busy_cores(count):
    """One process per core that spins in a Python loop, stopped on exit."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(0.5)  # let them reach their loops
        yield
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()


CHILDREN = {
    "nig": child_nig,
    "scipy": child_scipy,
    "floors": child_floors,
    "evaluations": child_evaluations,
    "memory": child_memory,
    "small": child_small,
}


def run_child(kind, args, threads=None):
    """Runs a child; with `threads`, under OMP_NUM_THREADS and checking that
    every object reported that count."""
    env = dict(os.environ)
    if threads is None:
        env.pop("OMP_NUM_THREADS", None)
    else:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", kind, json.dumps(args)],
        env=env,
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        sys.exit(f"benchmark child {kind!r} failed:\n{proc.stdout}\n{proc.stderr}")
    lines = proc.stdout.splitlines()
    result = json.loads(lines[-1].removeprefix("RESULT "))
    used = {
        int(m.group(1))
        for m in map(re.compile(r"NIG is using: \d+ Processors and (\d+) Threads\.").match, lines)
        if m
    }
    if threads is not None and used and used != {threads}:
        sys.exit(f"benchmark child {kind!r} ran on {used} threads, not {threads}")
    return result


def best_of(kept, new):
    """Per method and set, the round with the shorter time."""
    if kept is None:
        return new
    return {k: new[k] if new[k]["per_element"] < kept[k]["per_element"] else kept[k] for k in kept}


# --------------------------------------------------------------------------
# the table


def fmt_time(seconds):
    for unit, factor in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= factor or unit == "ns":
            return f"{seconds / factor:.3g} {unit}"
    raise AssertionError


def fmt_ratio(r):
    return f"{r:.3g}x" if r < 1e4 else f"{r:.2e}x"


def fmt_count(n):
    return f"1e{int(np.log10(n))}" if n >= 1e4 and n == 10 ** int(np.log10(n)) else f"{n:,}"


def verdict(value, target, at_least=True):
    return "met" if (value >= target if at_least else value <= target) else "missed"


def measure(quick, rounds):
    """Every figure of the two tables, each from its own child process: nig on
    one thread and on all in turns (the best of `rounds` each), SciPy, the
    floors, the cdf's densities, the map's memory; then small arrays and
    interrupts, idle and with every core busy."""
    sizes = QUICK_SIZES if quick else SIZES
    scipy_sizes = QUICK_SCIPY_SIZES if quick else SCIPY_SIZES
    small_sizes = QUICK_SMALL_SIZES if quick else SMALL_SIZES
    small_seconds = QUICK_SMALL_SECONDS if quick else SMALL_SECONDS
    all_threads = len(os.sched_getaffinity(0))
    r = {"quick": quick, "rounds": rounds, "scipy_sizes": scipy_sizes, "small_seconds": small_seconds}
    r["threads"] = all_threads
    r["load_at_start"] = os.getloadavg()[0]
    # One thread and all threads in turns, keeping each entry's best round, so
    # that a busy spell of the machine does not decide the scaling alone.
    one, full = None, None
    for _ in range(rounds):
        one = best_of(one, run_child("nig", [sizes, scipy_sizes], 1))
        full = best_of(full, run_child("nig", [sizes, scipy_sizes], all_threads))
    r["one"], r["full"] = one, full
    r["scipy"] = run_child("scipy", [scipy_sizes], 1)
    r["floors"] = run_child("floors", [sizes], all_threads)
    r["evaluations"] = run_child("evaluations", [sizes], 1)
    r["memory"] = run_child("memory", [], all_threads)
    # The load average before each state says how idle "idle" was on a shared machine.
    r["load"] = {"idle": os.getloadavg()[0]}
    r["small"] = {"idle": run_child("small", [small_sizes, small_seconds])}
    r["stops"] = {"idle": measure_interrupt(INTERRUPT_SIZE, INTERRUPT_AFTER)}
    with busy_cores(all_threads):
        r["load"]["busy"] = os.getloadavg()[0]
        r["small"]["busy"] = run_child("small", [small_sizes, small_seconds])
        r["stops"]["busy"] = measure_interrupt(INTERRUPT_SIZE, INTERRUPT_AFTER)
    return r


# --------------------------------------------------------------------------
# rows: the main table


MAIN_HEADER = ("benchmark", "set", "nig [n]", "peer [n]", "ratio", "target", "check")


def row(what, name, mine, peer, ratio, target, status, check):
    """A row of the main table; status "-" leaves the target without a verdict."""
    return (what, name, mine, peer, ratio, target if status == "-" else f"{target} {status}", check)


def check_text(rel, ok):
    return f"{'ok' if ok else 'FAILED'} {rel:.0e}"


def scipy_rows(r):
    """nig on one thread against SciPy (which runs on one)."""
    rows = []
    for method in METHODS:
        for name in SETS:
            m, s = r["one"][f"{name}/{method}"], r["scipy"][f"{name}/{method}"]
            rel, ok = check_close(m["check"], s["values"], CHECK_TOL[method])
            ratio = s["per_element"] / m["per_element"]
            rows.append(
                row(
                    f"{method}: nig vs SciPy" + (" ppf(norm.cdf)" if method == "map" else ""),
                    name,
                    f"{fmt_time(m['per_element'])} [{fmt_count(m['n'])}]",
                    f"{fmt_time(s['per_element'])} [{fmt_count(s['n'])}]",
                    fmt_ratio(ratio),
                    f">= {TARGETS[method]:g}x",
                    verdict(ratio, TARGETS[method]),
                    check_text(rel, ok),
                )
            )
    return rows


def thread_rows(r):
    """All threads against one, with the results compared bit for bit."""
    threads = r["threads"]
    target = TARGETS["threads_per_core"] * threads
    rows = []
    for method in METHODS:
        for name in SETS:
            one, full = r["one"][f"{name}/{method}"], r["full"][f"{name}/{method}"]
            ratio = one["per_element"] / full["per_element"]
            rows.append(
                row(
                    f"{method}: {threads} threads vs 1",
                    name,
                    f"{fmt_time(full['per_element'])} cpu {fmt_time(full['cpu_per_element'])}",
                    f"{fmt_time(one['per_element'])} cpu {fmt_time(one['cpu_per_element'])}",
                    fmt_ratio(ratio),
                    f">= {target:.2g}x" if threads > 1 else "-",
                    verdict(ratio, target) if threads > 1 else "-",
                    "ok equal" if one["digest"] == full["digest"] else "FAILED differ",
                )
            )
    return rows


def floor_rows(r):
    """The density against a bare K1 loop and at a large a, the map against numpy.interp and its peak memory."""
    rows = []
    f = r["floors"]["large_a"]
    ratio = f["large"] / f["default"]
    rows.append(
        row(
            f"pdf at a = {LARGE_A[0]:g} vs default",
            f"b = {LARGE_A[1]:g}",
            fmt_time(f["large"]),
            fmt_time(f["default"]),
            fmt_ratio(ratio),
            f"<= {TARGETS['large_a']:g}x",
            verdict(ratio, TARGETS["large_a"], at_least=False),
            "-",
        )
    )
    for name in SETS:
        f = r["floors"][f"{name}/k1"]
        ratio = f["k1"] / f["pdf"]
        rows.append(
            row(
                "pdf vs bare K1 loop",
                name,
                fmt_time(f["pdf"]),
                fmt_time(f["k1"]),
                fmt_ratio(ratio),
                f">= {TARGETS['k1']:g}x",
                verdict(ratio, TARGETS["k1"]),
                check_text(*f["check"]),
            )
        )
    for name in SETS:
        f = r["floors"][f"{name}/interp"]
        ratio = f["interp"] / f["map"]
        rows.append(
            row(
                f"map vs numpy.interp ({TABLE_POINTS} pts)",
                name,
                fmt_time(f["map"]),
                fmt_time(f["interp"]),
                fmt_ratio(ratio),
                f">= {TARGETS['interp']:g}x",
                verdict(ratio, TARGETS["interp"]),
                check_text(*f["check"]),
            )
        )
    memory = r["memory"]
    in_out = memory["input"] + memory["output"]
    peak = memory["input"] + memory["added_rss"]
    rows.append(
        row(
            f"map peak memory, {fmt_count(memory['n'])} el.",
            "default",
            f"{peak / 1e6:.1f} MB",
            f"{in_out / 1e6:.1f} MB in+out",
            f"{peak / in_out:.3f}x",
            f"<= {TARGETS['memory']:g}x",
            verdict(peak / in_out, TARGETS["memory"], at_least=False),
            "ok" if memory["check"] else "FAILED",
        )
    )
    return rows


def evaluation_rows(r):
    """The cdf's cost in density evaluations, on one thread."""
    rows = []
    for name in SETS:
        e = r["evaluations"][name]
        floor = e["evaluations_mean"] * e["pdf"]
        rows.append(
            row(
                f"cdf: {e['evaluations_mean']:.0f} densities/el, 1 thread",
                name,
                fmt_time(e["cdf"]),
                f"{fmt_time(floor)} floor",
                f"{floor / e['cdf']:.3g}x",
                "-",
                "-",
                "ok replay" if e["check"] else "FAILED replay",
            )
        )
    return rows


def main_rows(r):
    return scipy_rows(r) + thread_rows(r) + floor_rows(r) + evaluation_rows(r)


def main_notes(r):
    threads, scipy_sizes, memory, evals = r["threads"], r["scipy_sizes"], r["memory"], r["evaluations"]
    return [
        "Times are per element, best of several runs after a warm-up (nig: in each of "
        f"{r['rounds']} child processes per thread count, run in turns); [n] = elements per call. "
        f"nig runs on one thread against SciPy and on all {threads} threads elsewhere, except where a "
        "row says otherwise. "
        f"SciPy's cdf, ppf and map run once on the first "
        f"{scipy_sizes['cdf']}/{scipy_sizes['ppf']}/{scipy_sizes['map']} elements of nig's input "
        "(milliseconds per element); its pdf on the first "
        f"{fmt_count(scipy_sizes['pdf'])}.",
        "Inputs: pdf and cdf at draws from the distribution, ppf at uniform q, "
        "the map at standard normal draws (fixed seeds).",
        "ratio: peer time / nig time (x threads: 1-thread time / all-thread time; K1 and interp: "
        "their time / nig's; memory: nig's peak / (input + output)). "
        "check: largest relative difference from the peer on the same points "
        "(threads: results bitwise equal).",
        "threads: nig on all threads (nig column) and on one (peer column); cpu = CPU time of "
        "all the process's threads per element (getrusage). With the cores free, cpu stays about "
        "the same on one and on all threads and the wall time divides by the thread count; when "
        "other work holds a core, the thread that finishes its block first waits for the one the "
        "system has not scheduled, which shows as wall time above the one-thread figures.",
        "pdf vs bare K1: Boost's K1(a sqrt(1 + y^2)) alone over the same arguments, in nig's "
        "parallel loop (_nig_bench), checked by rebuilding the density from it; nig's density "
        "runs its own K1 kernel, four lanes at a time where the processor has AVX2 + FMA.",
        f"pdf at a = {LARGE_A[0]:g}: the pdf of NIG{LARGE_A[:2]} at draws from it against the "
        "default shape's, time per element (ratio: its time / the default's).",
        f"map vs numpy.interp: linear interpolation in the same {TABLE_POINTS}-point table "
        "(the spline's nodes), one thread as NumPy runs it.",
        f"Memory: in a child process, after the input ({memory['input'] / 1e6:.0f} MB) exists, "
        "the kernel's resident high-water mark is reset (/proc/self/clear_refs); peak = input + "
        f"(high-water mark after the call - resident size before) = "
        f"{memory['input'] / 1e6:.1f} + {memory['added_rss'] / 1e6:.1f} MB; tracemalloc saw "
        f"{memory['added_traced'] / 1e6:.1f} MB allocated by the call. "
        f"The call took {fmt_time(memory['seconds'])}.",
        "cdf densities/el: density evaluations per element, counted by replaying the same "
        f"integration with a counter, on {EVALUATION_SAMPLE} elements "
        f"(max evaluations "
        f"{evals['default']['evaluations_max']}/{evals['heavy']['evaluations_max']}); "
        "floor = evaluations x time of one pdf element; ratio = floor / cdf time.",
        "The map's first call builds its table (not in the times above): "
        f"{fmt_time(r['full']['default/map']['table_build'])} default, "
        f"{fmt_time(r['full']['heavy/map']['table_build'])} heavy, on all threads.",
    ]


# --------------------------------------------------------------------------
# rows: small arrays and Ctrl-C


SMALL_HEADER = (
    "method",
    "n",
    "idle: default",
    "1 thread",
    "ratio",
    "busy: default",
    "1 thread",
    "ratio",
    "target (busy)",
)


def small_cases(r):
    """(key, method, n, busy ratio, target verdict or None) per case of the small arrays."""
    for key, busy in r["small"]["busy"].items():
        method, n = key.split("/")
        n = int(n)
        ratio = busy["default"][0] / busy["one"][0]
        # The busy target holds for n = 1 and 100 of every method, and pdf on 5,030.
        targeted = method != "table" and (n in (1, 100) or (method == "pdf" and n == 5_030))
        yield key, method, n, verdict(ratio, SMALL_TARGET, at_least=False) if targeted else None


def small_rows(r):
    """One row per method and size: default team and one thread, idle and busy."""
    rows = []
    for key, method, n, status in small_cases(r):
        cells = [
            method if method != "table" else "map table",
            f"{n:,}" if method != "table" else f"{n} nodes",
        ]
        for state in ("idle", "busy"):
            m = r["small"][state][key]
            cells += [
                fmt_time(m["default"][0]),
                fmt_time(m["one"][0]),
                f"{m['default'][0] / m['one'][0]:.2f}x",
            ]
        cells.append(f"<= {SMALL_TARGET:g}x {status}" if status else "-")
        rows.append(cells)
    return rows


def interrupt_note(state, stop):
    if stop["interrupted"]:
        status = verdict(stop["latency"], INTERRUPT_TARGET, at_least=False)
        what = (
            f"KeyboardInterrupt {fmt_time(stop['latency'])} after SIGINT "
            f"(target <= {INTERRUPT_TARGET:g} s {status})"
        )
    else:
        what = f"NOT interrupted: the call ran to its end in {stop['seconds']:.1f} s (target missed)"
    return (
        f"SIGINT {INTERRUPT_AFTER:g} s into cdf of {INTERRUPT_SIZE:,} elements, {state}: {what}; "
        f"the whole call would take about {stop['per_element'] * INTERRUPT_SIZE:.1f} s (at the rate of "
        f"a 2,000-element call just before); "
        f"the same object afterwards: {'same values' if stop['same_after'] else 'VALUES DIFFER'}."
    )


def small_notes(r):
    counts = [m["default"][1] + m["one"][1] for state in r["small"].values() for m in state.values()]
    met_all = all(status in (None, "met") for *_, status in small_cases(r))
    return [
        f"ratio: default team / one thread (below 1: the team pays). The two run in turns in one "
        f"process (threadpoolctl limits the one-thread turns), about {r['small_seconds']:g} s per case "
        f"and state, {min(counts)} to {max(counts)} calls per case. "
        "map table: a new object's first call (the table build).",
        "Targets (busy, n = 1 and 100 of every method, and pdf on 5,030): "
        + ("all met." if met_all else "NOT all met."),
        *(interrupt_note(state, stop) for state, stop in r["stops"].items()),
    ]


# --------------------------------------------------------------------------
# render: the two blocks, printed and written into docs/performance.md alike


def bullets(notes):
    return "\n".join(f"- {text}" for text in notes)


def render(r, command):
    """{block name: text} of docs/performance.md, each block starting with its stamp."""
    from importlib.metadata import version

    versions = (
        f"nig {version('nig')}, SciPy {r['scipy']['version']} (scipy.stats.norminvgauss), "
        f"NumPy {np.__version__}"
    )
    main = [
        f"Load average at the start: {r['load_at_start']:.2f}. Sets: default (a, b, loc, scale) = "
        "(1.5, 0.5, 0, 1); heavy = (1, 0.9, 0, 1)." + (" Quick sizes (--quick)." if r["quick"] else ""),
        docs_block.table(MAIN_HEADER, main_rows(r)),
        bullets(main_notes(r)),
    ]
    small = [
        f"Calls on small arrays (default set): median time of one call with the default team "
        f"({r['threads']} threads) and with one thread; busy = one busy process per core "
        f"({r['threads']}), started and stopped by the benchmark; 1-minute load average before "
        f"each: idle {r['load']['idle']:.2f}, busy {r['load']['busy']:.2f}.",
        docs_block.table(SMALL_HEADER, small_rows(r), "llrrrrrrl"),
        bullets(small_notes(r)),
    ]
    return {
        "bench:main": docs_block.block(command, main, versions),
        "bench:small": docs_block.block(command, small, versions),
    }


def check_installed():
    import importlib.util

    for module, hint in (
        ("nig", 'pip install ".[test]"'),
        ("scipy", 'pip install ".[test]"'),
        ("_nig_bench", "pip install ./benchmarks/_bench_ext"),
        ("threadpoolctl", "pip install ./benchmarks/_bench_ext"),
    ):
        if importlib.util.find_spec(module) is None:
            sys.exit(f"{module} is not installed: {hint} (or run `make bench`)")


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller sizes, to try the harness")
    ap.add_argument(
        "--rounds", type=int, default=2, help="child processes per thread count for the nig times (default 2)"
    )
    ap.add_argument(
        "--write-docs",
        action="store_true",
        help="also write the tables into docs/performance.md (what make bench does)",
    )
    ap.add_argument("--child", nargs=2, metavar=("KIND", "ARGS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.write_docs and args.quick:
        sys.exit("--write-docs takes the full run, not --quick")
    return args


def main():
    args = parse_args()
    if args.child:
        kind, payload = args.child
        result = CHILDREN[kind](*json.loads(payload))
        sys.stdout.flush()
        print("RESULT " + json.dumps(result), flush=True)
        return
    check_installed()
    started = time.perf_counter()
    results = measure(args.quick, args.rounds)
    command = "make bench" if args.write_docs else "benchmarks/run.py" + (" --quick" if args.quick else "")
    blocks = render(results, command)
    print("\n\n".join(blocks.values()))
    if args.write_docs:
        for name, text in blocks.items():
            docs_block.write("performance.md", name, text)
    print(f"Whole run: {time.perf_counter() - started:.0f} s.")


if __name__ == "__main__":
    main()
