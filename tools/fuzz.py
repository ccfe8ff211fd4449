#!/usr/bin/env python3
"""Crash-proof fuzzing of the nig extension.

Random constructor arguments (valid and invalid: a <= 0, |b| > a, scale <= 0,
NaN, +-inf, huge and tiny values, odd types, spline_points 0, 1, 2 and beyond
the limit, and now and then an instance whose __init__ never ran) and random arguments for the four array methods (NaN, +-inf,
subnormals, +-1e308, empty, strided, reversed, unaligned, big-endian, other
dtypes, wrong shapes, non-numeric objects). Every call must either return a
new 1-D C-contiguous float64 array of the input's length, leaving the input
untouched, or raise TypeError, ValueError, OverflowError, RuntimeError or
MemoryError.

The calls run in child processes, a batch per child. The child reports the
start and the end of every case on a pipe, so when a child dies (abort,
segfault) or stops making progress (hang), the parent knows the case, reports
it with a reproducer, shrinks it in fresh children and carries on with the
rest of the batch in a new child.

    python tools/fuzz.py                      # 50000 cases, seed 1
    python tools/fuzz.py --cases 2000 --seed 7 --log crashes.md

Each case is a constructor call and one or two method calls on the object;
cases are generated from (seed, index) alone, so `--replay INDEX` reruns one.
The exit status is 1 if a crash, hang or contract violation was found.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import select
import signal
import subprocess
import sys
import time
from typing import Any

import numpy as np

METHODS = ("pdf", "cdf", "ppf", "nig_values_from_normal_values")
ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, MemoryError)
DBL_MAX = sys.float_info.max
DBL_MIN = sys.float_info.min

# --------------------------------------------------------------------------
# Source text for values: every case is a piece of Python that can be pasted.


def fsrc(v: float) -> str:
    """Python source for a float, NaN and infinities included."""
    if math.isnan(v):
        return "float('nan')"
    if math.isinf(v):
        return "float('inf')" if v > 0 else "-float('inf')"
    return repr(float(v))


def values_src(values: list) -> str:
    parts = []
    for v in values:
        if isinstance(v, float):
            parts.append(fsrc(v))
        elif isinstance(v, complex):
            parts.append(f"complex({fsrc(v.real)}, {fsrc(v.imag)})")
        else:
            parts.append(repr(v))
    return "[" + ", ".join(parts) + "]"


def arg_src(arg_desc: dict) -> str:
    """Python source that builds the method argument described by arg_desc.

    arg_desc["values"] are the elements the method should see; "dtype" and
    "layout" say how they are wrapped; kind "expr" is literal source."""
    kind = arg_desc["kind"]
    if kind == "expr":
        return arg_desc["expr"]
    vals = values_src(arg_desc["values"])
    if kind == "list":
        return vals
    if kind == "tuple":
        return f"tuple({vals})"
    dtype = arg_desc["dtype"]
    base = f"np.array({vals}, dtype={dtype!r})"
    layout = arg_desc.get("layout", "contig")
    if layout == "contig":
        return base
    if layout == "reversed":
        return f"np.array({values_src(arg_desc['values'][::-1])}, dtype={dtype!r})[::-1]"
    if layout.startswith("step"):
        k = int(layout[4:])
        return f"np.repeat({base}, {k})[::{k}]"
    if layout == "column":
        return f"np.stack([{base}, {base}], axis=1)[:, 1]"
    if layout == "unaligned":
        return f"np.frombuffer(b'\\0' + {base}.tobytes(), dtype={dtype!r}, offset=1)"
    if layout == "readonly":
        return f"readonly({base})"
    if layout == "masked":
        return f"np.ma.masked_array({base}, mask=[i % 2 == 0 for i in range({len(arg_desc['values'])})])"
    if layout.startswith("shape"):
        return f"{base}.reshape({layout[5:]})"
    raise ValueError(f"unknown layout {layout}")


def ctor_src(ctor: dict) -> str:
    """Arguments of the NIG call: {"args": [src, ...], "kwargs": {name: src}}."""
    parts = list(ctor.get("args", []))
    parts += [f"{k}={v}" for k, v in ctor.get("kwargs", {}).items()]
    return ", ".join(parts)


def case_src(case: dict) -> str:
    lines = ["import numpy as np", "import nig"]
    if case.get("warnings") == "error":
        lines += ["import warnings", "warnings.simplefilter('error')"]
    if case["ctor"].get("uninitialised"):
        lines.append("obj = nig.NIG.__new__(nig.NIG)")
    else:
        lines.append(f"obj = nig.NIG({ctor_src(case['ctor'])})")
    for call in case["calls"]:
        lines.append(f"obj.{call['method']}({', '.join(call.get('extra', [arg_src(call['arg'])]))})")
    return "\n".join(lines)


# --------------------------------------------------------------------------
# Case generation: a function of (seed, index) only.

SPECIAL = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    math.nan,
    math.inf,
    -math.inf,
    1e308,
    -1e308,
    DBL_MAX,
    -DBL_MAX,
    5e-324,
    -5e-324,
    1e-310,
    DBL_MIN,
    -DBL_MIN,
    1e-300,
    1e300,
    1e-30,
    1e30,
    1e-8,
    1e8,
    4.9e-324 * 3,
    700.0,
    710.0,
    -745.0,
    2.0**53,
    2.0**-1074,
]


class Gen:
    def __init__(self, seed: int, index: int):
        self.r = np.random.default_rng([seed, index])

    def chance(self, p: float) -> bool:
        return bool(self.r.random() < p)

    def pick(self, seq):
        return seq[int(self.r.integers(len(seq)))]

    def logu(self, lo: float, hi: float) -> float:
        return float(10.0 ** self.r.uniform(lo, hi))

    # ---- constructor ----------------------------------------------------
    def valid_params(self):
        a = self.logu(-3, 3) if self.chance(0.97) else self.logu(3, 6)
        b = a * float(self.r.uniform(-1, 1)) if self.chance(0.9) else self.pick([a, -a, 0.0])
        loc = float(self.r.normal() * self.logu(-1, 3)) if self.chance(0.7) else 0.0
        scale = self.logu(-3, 3)
        return [a, b, loc, scale]

    def odd_param_src(self, v: float) -> str:
        """The same value, or an odd object, as the binding's converter sees it."""
        return self.pick(
            [
                fsrc(v),
                f"int({fsrc(v)})" if math.isfinite(v) and abs(v) < 1e18 else fsrc(v),
                f"np.float32({fsrc(v)})",
                f"np.float64({fsrc(v)})",
                f"np.longdouble({fsrc(v)})",
                "True",
                "False",
                "'1.5'",
                "None",
                "complex(1.5, 0)",
                "10 ** 400",
                "-(10 ** 400)",
                "Fraction(1, 3)",
                "Decimal('0.25')",
                "object()",
                "np.int64(3)",
                "[1.5]",
                "np.array(1.5)",
                "np.array([1.5])",
                "FloatRaises()",
            ]
        )

    def spline_points_src(self, valid: bool) -> str | None:
        roll = self.r.random()
        if roll < 0.03:
            return None  # default 200: only with quick parameters, see make_case
        if roll < 0.75:
            return str(self.pick([0, 1, 2, 2, 3, 4, 5, 7, 10, 16]))
        if roll < 0.85:
            # Beyond the spline's limit: rejected before anything is allocated.
            return str(self.pick([2**31, 2**32, 2**40, 2**63, 2**64 - 1]))
        if roll < 0.88 and not valid:
            # Large tables only where every node fails at once (see make_ctor).
            return str(self.pick([10**5, 10**6]))
        return self.pick(
            [
                "-1",
                "2**64",
                "200.0",
                "'5'",
                "None",
                "np.int64(5)",
                "np.uint64(7)",
                "True",
                "np.float64(5)",
                "2.5",
                "Fraction(5, 1)",
                "IndexLike(6)",
                "[]",
            ]
        )

    def make_ctor(self):
        valid = self.chance(0.5)
        vals = self.valid_params()
        if not valid:
            for i in range(4):
                if self.chance(0.4):
                    vals[i] = self.pick(SPECIAL)
            if self.chance(0.3):  # |b| > a
                vals[1] = vals[0] * self.pick([1.0 + 2.0**-52, 1.5, -2.0, 1e300])
            if self.chance(0.2):  # a <= 0 or scale <= 0
                vals[self.pick([0, 3])] = self.pick([0.0, -0.0, -1.0, -1e-300, -math.inf])
        srcs = [fsrc(v) for v in vals]
        odd = self.chance(0.05)
        if odd:
            srcs[int(self.r.integers(4))] = self.odd_param_src(vals[0])
        names = ["a", "b", "loc", "scale", "spline_points"]
        sp = self.spline_points_src(valid and not odd)
        if sp in (str(10**5), str(10**6)):
            # a <= 0 makes the density raise at the first node of every thread,
            # so the large node vectors are allocated and the build fails fast.
            vals[0] = self.pick([0.0, -1.0])
            srcs[0] = fsrc(vals[0])
        all_srcs = srcs + ([sp] if sp is not None else [])
        if sp is None and not (valid and not odd):
            all_srcs.append("5")
        cut = len(all_srcs)
        style = self.r.random()
        if style < 0.4:  # positional
            ctor = {"args": all_srcs[:cut], "kwargs": {}}
        elif style < 0.8:  # keywords
            ctor = {"args": [], "kwargs": dict(zip(names, all_srcs))}
        elif style < 0.97:  # a prefix by position, the rest by keyword
            k = int(self.r.integers(cut + 1))
            ctor = {"args": all_srcs[:k], "kwargs": dict(list(zip(names, all_srcs))[k:])}
        else:  # wrong signatures
            ctor = self.pick(
                [
                    {"args": all_srcs + ["5", "6"], "kwargs": {}},
                    {"args": [], "kwargs": {"alpha": "1.0"}},
                    {"args": ["1.5"], "kwargs": {"a": "1.5"}},
                ]
            )
        valid_numbers = valid and not odd and sp is not None and sp.isdigit() and int(sp) <= 16
        return ctor, vals, valid_numbers

    # ---- method arguments -----------------------------------------------
    def element(self, method: str) -> float:
        roll = self.r.random()
        if roll < 0.2:
            return self.pick(SPECIAL)
        if method == "ppf" and roll < 0.75:
            return self.pick(
                [
                    float(self.r.random()),
                    float(self.r.random()),
                    0.0,
                    1.0,
                    1e-300,
                    5e-324,
                    1.0 - 2.0**-53,
                    1.0 - 1e-12,
                    1e-12,
                    float(self.r.uniform(-1, 0)),
                    float(self.r.uniform(1, 2)),
                    0.5,
                    -0.0,
                ]
            )
        if roll < 0.7:
            return float(self.r.normal() * self.logu(-1, 2))
        if roll < 0.9:
            return float(self.pick([-1, 1]) * self.logu(-320, 308))
        return float(self.r.uniform(-6, 6))

    def size(self, method: str) -> int:
        # cdf and ppf cost up to milliseconds per element: keep them short.
        if method in ("cdf", "ppf"):
            return int(self.pick([0, 1, 1, 2, 3, 4, 5, 8]))
        if self.chance(0.02):
            return int(self.pick([1000, 10000, 100000]))
        return int(self.pick([0, 1, 2, 3, 4, 7, 16, 33, 100]))

    def make_arg(self, method: str) -> dict:
        roll = self.r.random()
        if roll < 0.06:
            return {"kind": "expr", "expr": self.pick(WEIRD_ARGS)}
        n = self.size(method)
        if method in ("pdf", "nig_values_from_normal_values") and n > 1000:
            # Big but cheap: a plain vector of ordinary values.
            return {
                "kind": "expr",
                "expr": f"np.random.default_rng({int(self.r.integers(1 << 30))}).normal(size={n})",
            }
        values = [self.element(method) for _ in range(n)]
        if roll < 0.12:
            return {"kind": self.pick(["list", "tuple"]), "values": values}
        dtype = (
            "<f8"
            if self.chance(0.6)
            else self.pick(
                [">f8", "<f4", ">f4", "<f2", "<g", "<i8", ">i4", "<u8", "|i1", "|b1", "<c16", "O", "<U24"]
            )
        )
        if dtype in ("<i8", ">i4", "<u8", "|i1"):
            info = np.iinfo(np.dtype(dtype))
            values = [
                int(self.r.integers(max(info.min, -(10**6)), min(info.max, 10**6)))
                if self.chance(0.8)
                else int(self.pick([info.min, info.max, 0]))
                for _ in range(n)
            ]
        elif dtype == "|b1":
            values = [bool(self.r.integers(2)) for _ in range(n)]
        elif dtype == "<c16":
            values = [complex(v, self.pick([0.0, 1.0])) for v in values]
        elif dtype == "<U24":
            values = [self.pick([repr(v), "nan", "inf", "-1e308", "abc", ""]) for v in values]
        elif dtype == "O" and n and self.chance(0.3):
            values[int(self.r.integers(n))] = self.pick(["x", None])  # type: ignore[call-overload]
        layout = (
            "contig"
            if self.chance(0.5)
            else self.pick(
                ["reversed", "step2", "step3", "column", "unaligned", "readonly", "masked", "shape2d"]
            )
        )
        if layout == "shape2d":
            layout = self.pick([f"shape(1, {n})", f"shape({n}, 1)", f"shape(1, 1, {n})"])
        if layout == "unaligned" and dtype in ("O", "<U24"):
            layout = "contig"
        return {"kind": "array", "values": values, "dtype": dtype, "layout": layout}

    def make_call(self, method: str) -> dict:
        call: dict[str, Any] = {"method": method, "arg": self.make_arg(method)}
        if self.chance(0.01):
            # Wrong call signatures: no argument, two, or a keyword.
            call["extra"] = self.pick([[], [arg_src(call["arg"]), "None"], [f"x={arg_src(call['arg'])}"]])
        return call


# Objects that are not plain numeric sequences.
WEIRD_ARGS = [
    "None",
    "{}",
    "set()",
    "'abc'",
    "b'abc'",
    "object()",
    "[1.0, 'a']",
    "[[1.0, 2.0], [3.0]]",
    "[[1.0, 2.0], [3.0, 4.0]]",
    "np.float64(1.5)",
    "1.5",
    "7",
    "np.array(1.5)",
    "np.zeros((2, 0))",
    "np.zeros((0, 3))",
    "np.zeros((1, 1, 1))",
    "np.zeros((0,))",
    "[]",
    "()",
    "np.matrix([[1.0, 2.0]])",
    "memoryview(np.arange(3.0))",
    "memoryview(b'abcdefgh')",
    "range(5)",
    "iter([1.0, 2.0])",
    "(x for x in [1.0])",
    "np.array([1 + 2j, 3.0])",
    "np.array(['2020-01-01'], dtype='datetime64[D]')",
    "np.array([1, 2], dtype='timedelta64[s]')",
    "np.zeros(3, dtype=[('x', 'f8'), ('y', 'i4')])",
    "np.array([1.0, None], dtype=object)",
    "np.array([Fraction(1, 3), Decimal('0.5')], dtype=object)",
    "np.arange(5.0)[np.newaxis]",
    "WithArray(np.arange(4.0))",
    "WithArray(np.arange(6.0).reshape(2, 3))",
    "ArrayRaises()",
    "BadSequence()",
    "[10 ** 400]",
    "[float('nan')] * 3",
    "np.arange(10.0)[::-3]",
    "np.arange(24.0).reshape(2, 3, 4)[1, :, 2]",
    "np.arange(24.0).reshape(4, 6).T[2]",
    "np.lib.stride_tricks.as_strided(np.arange(1.0), shape=(5,), strides=(0,))",
    "np.broadcast_to(np.float64(0.25), (7,))",
    "np.empty(0, dtype=object)",
    "[True, False]",
    "np.array([2**63, -1], dtype=object)",
    "np.float32([0.25, 0.5])",
    "Sub(np.arange(3.0))",
]

PRELUDE = """
import numpy as np
from decimal import Decimal
from fractions import Fraction


def readonly(a):
    a.setflags(write=False)
    return a


class WithArray:
    def __init__(self, a):
        self.a = a

    def __array__(self, dtype=None, copy=None):
        return self.a if dtype is None else self.a.astype(dtype)


class ArrayRaises:
    def __array__(self, dtype=None, copy=None):
        raise ZeroDivisionError("no array here")


class BadSequence:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise KeyError(i)


class FloatRaises:
    def __float__(self):
        raise ArithmeticError("no float here")


class IndexLike:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Sub(np.ndarray):
    def __new__(cls, a):
        return np.asarray(a).view(cls)
"""


def make_case(seed: int, index: int) -> dict:
    g = Gen(seed, index)
    ctor, vals, cheap = g.make_ctor()
    # Several calls on one object: later calls see what earlier ones (a
    # failed or finished table build, say) left behind.
    methods = [g.pick(METHODS) for _ in range(g.pick([1, 2, 2, 3, 3, 4]))]
    calls = [g.make_call(m) for m in methods]
    # NumPy's conversion warnings (complex to real, overflow in a cast) as
    # errors take another path through the binding's argument conversion.
    warn = "error" if g.chance(0.2) else "ignore"
    # The default table has 200 nodes: a few hundred quantile solves. Keep it
    # for parameters that are quick to solve, otherwise ask for 5 nodes.
    a = vals[0]
    if "nig_values_from_normal_values" in methods and not cheap:
        sp_given = "spline_points" in ctor["kwargs"] or len(ctor["args"]) >= 5
        slow = not (math.isfinite(a) and 0.1 <= a <= 100)
        if not sp_given and slow:
            ctor["kwargs"]["spline_points"] = "5"
    if g.chance(0.01):
        # An instance whose __init__ never ran: every method must refuse it.
        ctor = {"uninitialised": True}
    return {"seed": seed, "index": index, "ctor": ctor, "calls": calls, "warnings": warn}


# --------------------------------------------------------------------------
# The child: runs cases and checks the contract of every call.


def expected_length(arg) -> int | None:
    """Length of the 1-D float64 array NumPy makes of arg, None if it makes none."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            conv = np.asarray(arg, dtype=np.float64)
        except Exception:  # noqa: BLE001 - NumPy cannot convert it: no expected length
            return None
    return conv.shape[0] if conv.ndim == 1 else None


def snapshot(arg):
    if isinstance(arg, np.ndarray):
        try:
            return arg.copy(order="K"), arg.dtype.hasobject
        except Exception:  # noqa: BLE001 - not copyable: nothing to compare
            return None
    return None


def check_call(obj, call: dict, ns: dict, warn: str = "ignore") -> tuple[str, str | None]:
    """Runs one method call; returns (outcome, violation or None)."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with np.errstate(all="ignore"):
            args, kwargs = [], {}
            try:
                for src in call.get("extra", [arg_src(call["arg"])]):
                    keyword = re.match(r"^([A-Za-z_]\w*)=(.*)$", src, re.S)
                    if keyword:
                        kwargs[keyword.group(1)] = eval(keyword.group(2), ns)
                    else:
                        args.append(eval(src, ns))
            except Exception as exc:  # noqa: BLE001 - NumPy would not build it: not a module call
                return "setup-" + type(exc).__name__, None
    arg = args[0] if args else next(iter(kwargs.values()), None)
    before = snapshot(arg)
    method = getattr(obj, call["method"])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter(warn)
            res = method(*args, **kwargs)
    except ALLOWED as exc:
        msg = str(exc)
        if "unknown exception" in msg or "unknown nested exception" in msg:
            return type(exc).__name__, f"untranslated C++ exception: {type(exc).__name__}: {msg}"
        return type(exc).__name__, None
    except BaseException as exc:  # noqa: BLE001 - every other type is a finding
        return type(exc).__name__, f"undocumented exception {type(exc).__name__}: {exc}"
    if len(args) != 1 or kwargs:
        return "ok", "a call with a wrong signature returned"
    problems = []
    if not isinstance(res, np.ndarray) or type(res) is not np.ndarray:
        problems.append(f"result is {type(res).__name__}, not numpy.ndarray")
    else:
        if res.dtype != np.dtype("=f8"):
            problems.append(f"result dtype {res.dtype}")
        if res.ndim != 1:
            problems.append(f"result ndim {res.ndim}")
        elif (n := expected_length(arg)) is not None and res.shape[0] != n:
            problems.append(f"result length {res.shape[0]} != input length {n}")
        if not res.flags.c_contiguous:
            problems.append("result not C-contiguous")
        if isinstance(arg, np.ndarray) and np.shares_memory(res, arg):
            problems.append("result shares memory with the input")
    if before is not None:
        copy, hasobject = before
        same = (
            (copy.tobytes() == arg.tobytes())
            if not hasobject
            else all(x is y for x, y in zip(copy.ravel(), arg.ravel()))
        )
        if not same:
            problems.append("input was modified")
    return "ok", "; ".join(problems) or None


def run_case(case: dict, ns: dict) -> list[dict]:
    """Returns one record per call (the constructor counts as a call)."""
    import warnings

    import nig

    ns["nig"] = nig
    records = []
    ctor = case["ctor"]
    t0 = time.perf_counter()
    with np.errstate(all="ignore"):
        try:
            args = [eval(s, ns) for s in ctor.get("args", [])]
            kwargs = {k: eval(v, ns) for k, v in ctor.get("kwargs", {}).items()}
        except Exception as exc:  # noqa: BLE001 - the argument itself cannot be built: not a module call
            return [{"call": "NIG", "outcome": "setup-" + type(exc).__name__, "violation": None, "t": 0.0}]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter(case.get("warnings", "ignore"))
            obj = nig.NIG.__new__(nig.NIG) if ctor.get("uninitialised") else nig.NIG(*args, **kwargs)
        outcome, violation = "ok", None
    except ALLOWED as exc:
        obj, outcome = None, type(exc).__name__
        violation = None if isinstance(exc, TypeError) else f"constructor raised {outcome}: {exc}"
    except BaseException as exc:  # noqa: BLE001
        obj, outcome, violation = None, type(exc).__name__, f"constructor raised {type(exc).__name__}: {exc}"
    records.append({"call": "NIG", "outcome": outcome, "violation": violation, "t": time.perf_counter() - t0})
    if obj is None:
        return records
    for call in case["calls"]:
        t0 = time.perf_counter()
        outcome, violation = check_call(obj, call, ns, case.get("warnings", "ignore"))
        records.append(
            {
                "call": call["method"],
                "outcome": outcome,
                "violation": violation,
                "t": time.perf_counter() - t0,
            }
        )
    return records


def child_main(argv: list[str]) -> int:
    """--child SEED FIRST LAST, or --child-json (cases as JSON lines on stdin)."""
    proto = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the constructor's report line goes to fd 1
    ns: dict = {}
    exec(PRELUDE, ns)
    if argv[0] == "--child-json":
        cases = [json.loads(line) for line in sys.stdin if line.strip()]
    else:
        seed, first, last = (int(v) for v in argv[1:4])
        cases = (make_case(seed, i) for i in range(first, last))
    for case in cases:
        proto.write(json.dumps({"start": case["index"]}) + "\n")
        records = run_case(case, ns)
        proto.write(json.dumps({"end": case["index"], "records": records}) + "\n")
    proto.write(json.dumps({"done": True}) + "\n")
    return 0


# --------------------------------------------------------------------------
# The parent: children, timeouts, crash reports and shrinking.


class Child:
    """A child process running cases; reads its progress with a timeout."""

    def __init__(self, argv: list[str], stdin_text: str | None, env: dict | None):
        self.proc = subprocess.Popen(
            [sys.executable, "-P", os.path.abspath(__file__), *argv],
            stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            start_new_session=True,
        )
        if stdin_text is not None:
            self.proc.stdin.write(stdin_text.encode())
            self.proc.stdin.close()
            self.proc.stdin = None
        self.buf = b""
        self.stderr_chunks: list[bytes] = []

    def read_line(self, timeout: float):
        """The next protocol line, 'eof' when the child has closed its pipe,
        or None after timeout seconds without one."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout, self.proc.stderr], [], [], left)
            if self.proc.stderr in ready:
                chunk = os.read(self.proc.stderr.fileno(), 65536)
                if chunk:
                    self.stderr_chunks.append(chunk)
            if self.proc.stdout in ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return "eof"
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.finish()

    def finish(self) -> int:
        try:
            out, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            out, err = self.proc.communicate()
        self.stderr_chunks.append(err or b"")
        return self.proc.returncode

    def stderr_all(self) -> str:
        return b"".join(self.stderr_chunks).decode(errors="replace")

    def stderr_tail(self, n: int = 1500) -> str:
        return b"".join(self.stderr_chunks).decode(errors="replace")[-n:]


def signature(kind: str, exit_text: str, stderr: str) -> str:
    """What distinguishes one crash from another: the first line of a sanitizer
    or fatal-error report (addresses and ids blanked), else the way it ended."""
    for line in stderr.splitlines():
        if any(
            tag in line
            for tag in (
                "runtime error:",
                "ERROR: AddressSanitizer",
                "ThreadSanitizer",
                "Fatal Python error",
                "terminate called",
                "what():",
            )
        ):
            return kind + ": " + re.sub(r"0x[0-9a-f]+|\b\d+\b", "N", line.strip())
    return f"{kind}: {exit_text}"


def describe_exit(code: int | None) -> str:
    if code is None:
        return "still running"
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


CHILD_ENV: dict | None = None


def child_env(wait_policy: str) -> dict | None:
    """The children's environment. With libgomp's default active wait every
    parallel region costs milliseconds when the other cores are busy (the
    master spins while the worker waits for a time slice); a passive wait
    changes how idle threads wait, not what the loops compute."""
    if wait_policy == "default":
        return None
    env = dict(os.environ)
    env["OMP_WAIT_POLICY"] = wait_policy
    return env


def run_cases_in_child(cases: list[dict], call_timeout: float, env: dict | None = None) -> dict:
    """Runs explicit cases in one fresh child; returns what happened to them."""
    env = CHILD_ENV if env is None else env
    child = Child(["--child-json"], "\n".join(json.dumps(c) for c in cases) + "\n", env)
    records, current = [], None
    while True:
        msg = child.read_line(call_timeout)
        if msg is None:
            child.kill()
            return {"status": "hang", "index": current, "records": records, "stderr": child.stderr_tail()}
        if msg == "eof":
            code = child.finish()
            return {
                "status": "crash",
                "index": current,
                "exit": describe_exit(code),
                "records": records,
                "stderr": child.stderr_tail(),
            }
        if "start" in msg:
            current = msg["start"]
        elif "end" in msg:
            records.append(msg)
            current = None
        elif "done" in msg:
            code = child.finish()
            status = "ok" if code == 0 else "crash"
            return {
                "status": status,
                "index": None,
                "exit": describe_exit(code),
                "records": records,
                "stderr": child.stderr_tail(),
            }


def still_fails(case: dict, kind: str, call_timeout: float) -> bool:
    res = run_cases_in_child([case], call_timeout)
    return res["status"] == kind


def shrink(case: dict, kind: str, call_timeout: float, budget: int = 40) -> dict:
    """Greedy reduction of a crashing or hanging case, each try in a fresh child."""
    import copy

    best = copy.deepcopy(case)
    tries = 0

    def attempt(candidate) -> bool:
        nonlocal best, tries
        if tries >= budget:
            return False
        tries += 1
        if still_fails(candidate, kind, call_timeout):
            best = candidate
            return True
        return False

    # Only the last call (the one that failed) may matter.
    if len(best["calls"]) > 1:
        for keep in ([best["calls"][-1]], [best["calls"][0]]):
            cand = copy.deepcopy(best)
            cand["calls"] = keep
            if attempt(cand):
                break
    # Fewer elements: halves, then single elements.
    call = best["calls"][-1]
    if call["arg"]["kind"] != "expr" and not call["arg"].get("layout", "").startswith("shape"):
        changed = True
        while changed and tries < budget:
            changed = False
            vals = best["calls"][-1]["arg"]["values"]
            n = len(vals)
            chunks = [vals[: n // 2], vals[n // 2 :]] if n > 1 else []
            chunks += [vals[:i] + vals[i + 1 :] for i in range(n)] if n <= 8 else []
            for sub in chunks:
                if len(sub) >= n:
                    continue
                cand = copy.deepcopy(best)
                cand["calls"][-1]["arg"]["values"] = sub
                if attempt(cand):
                    changed = True
                    break
        # Plainer wrapping.
        for key, plain in (("layout", "contig"), ("dtype", "<f8")):
            arg = best["calls"][-1]["arg"]
            if arg.get("kind") == "array" and arg.get(key) != plain:
                cand = copy.deepcopy(best)
                cand["calls"][-1]["arg"][key] = plain
                attempt(cand)
    # Constructor arguments back to their defaults, one at a time.
    for name in ("a", "b", "loc", "scale", "spline_points"):
        if name in best["ctor"].get("kwargs", {}):
            cand = copy.deepcopy(best)
            del cand["ctor"]["kwargs"][name]
            attempt(cand)
    best["shrink_tries"] = tries
    return best


def report_finding(kind: str, case: dict, small: dict, res: dict, log_path: str | None) -> str:
    text = (
        f"## {kind}: seed {case['seed']} case {case['index']} ({res.get('exit', 'timeout')})\n\n"
        f"Reproducer (shrunk in {small.get('shrink_tries', 0)} tries):\n\n```python\n{case_src(small)}\n```\n\n"
        f"Original case:\n\n```python\n{case_src(case)}\n```\n\n"
        f"Child stderr (tail):\n\n```\n{res.get('stderr', '').strip()}\n```\n\n"
        f"Case as JSON: `{json.dumps(small)}`\n\n"
    )
    if log_path:
        with open(log_path, "a", encoding="utf-8") as fh:
            fh.write(text)
    return text


def fuzz(
    seed: int,
    n_cases: int,
    batch: int,
    call_timeout: float,
    log_path: str | None,
    first: int = 0,
    quiet: bool = False,
    shrink_budget: int = 40,
    env: dict | None = None,
) -> dict:
    """Runs cases first ... first + n_cases - 1 of seed, batch cases per child."""
    global CHILD_ENV
    if env is not None:
        CHILD_ENV = env
    stats: dict[str, Any] = {
        "calls": 0,
        "method_calls": 0,
        "cases": 0,
        "outcomes": {},
        "crashes": [],
        "hangs": [],
        "violations": [],
        "slowest": [],
        "time": {},
        "signatures": {},
    }
    t_start = time.monotonic()
    next_index = first
    end = first + n_cases
    last_print = 0.0
    while next_index < end:
        stop = min(next_index + batch, end)
        child = Child(["--child", str(seed), str(next_index), str(stop)], None, CHILD_ENV)
        current = None
        while True:
            msg = child.read_line(call_timeout)
            if msg is None or msg == "eof":
                if msg is None:
                    child.kill()
                    kind, exit_text = "hang", f"no progress for {call_timeout:.0f} s"
                else:
                    kind, exit_text = "crash", describe_exit(child.finish())
                if current is None:  # died between cases (start-up or exit)
                    current = next_index
                case = make_case(seed, current)
                res = {"exit": exit_text, "stderr": child.stderr_tail(6000)}
                sig = signature(kind, exit_text, child.stderr_all())
                seen = sig in stats["signatures"]
                stats["signatures"][sig] = stats["signatures"].get(sig, 0) + 1
                if seen:
                    # The same failure again: counted, not shrunk or reported at length.
                    small = case
                    if not quiet:
                        print(f"{kind.upper()} again at case {current}: {sig}", flush=True)
                else:
                    if not quiet:
                        print(
                            f"\n{kind.upper()} at seed {seed} case {current}: {exit_text}; shrinking...",
                            flush=True,
                        )
                    # A hang costs a full timeout per try: shrink it only a little.
                    budget = shrink_budget if kind == "crash" else min(shrink_budget, 4)
                    small = shrink(case, kind, call_timeout, budget) if budget else case
                    text = report_finding(kind.upper(), case, small, res, log_path)
                    if not quiet:
                        print(text, flush=True)
                stats["crashes" if kind == "crash" else "hangs"].append(
                    {"seed": seed, "index": current, "exit": exit_text, "signature": sig, "case": small}
                )
                stats["cases"] += 1
                next_index = current + 1
                break
            if "start" in msg:
                current = msg["start"]
            elif "end" in msg:
                stats["cases"] += 1
                for rec in msg["records"]:
                    stats["calls"] += 1
                    if rec["call"] != "NIG":
                        stats["method_calls"] += 1
                    key = f"{rec['call']}:{rec['outcome']}"
                    stats["outcomes"][key] = stats["outcomes"].get(key, 0) + 1
                    stats["time"][rec["call"]] = stats["time"].get(rec["call"], 0.0) + rec["t"]
                    if rec["violation"]:
                        stats["violations"].append(
                            {
                                "seed": seed,
                                "index": msg["end"],
                                "call": rec["call"],
                                "violation": rec["violation"],
                            }
                        )
                        if not quiet:
                            print(
                                f"\nVIOLATION seed {seed} case {msg['end']}: {rec['violation']}\n"
                                f"{case_src(make_case(seed, msg['end']))}\n",
                                flush=True,
                            )
                    stats["slowest"].append((rec["t"], msg["end"], rec["call"]))
                stats["slowest"] = sorted(stats["slowest"], reverse=True)[:10]
                next_index = msg["end"] + 1
                current = None
            elif "done" in msg:
                code = child.finish()
                if code != 0:
                    stats["crashes"].append(
                        {
                            "seed": seed,
                            "index": None,
                            "exit": describe_exit(code),
                            "case": None,
                            "stderr": child.stderr_tail(),
                        }
                    )
                next_index = stop
                break
        now = time.monotonic()
        if not quiet and now - last_print > 10:
            last_print = now
            rate = stats["calls"] / max(now - t_start, 1e-9)
            print(
                f"[{now - t_start:7.1f} s] cases {stats['cases']}/{n_cases}, calls {stats['calls']} "
                f"(methods {stats['method_calls']}), {rate:.0f} calls/s, crashes {len(stats['crashes'])}, "
                f"hangs {len(stats['hangs'])}, violations {len(stats['violations'])}",
                flush=True,
            )
    stats["seconds"] = time.monotonic() - t_start
    return stats


def summary(stats: dict, seed: int) -> str:
    lines = [
        f"nig fuzz: seed {seed}, {stats['cases']} cases, {stats['calls']} calls "
        f"({stats['method_calls']} method calls) in {stats['seconds']:.0f} s",
        f"crashes: {len(stats['crashes'])}, hangs: {len(stats['hangs'])}, "
        f"contract violations: {len(stats['violations'])}",
        "outcomes:",
    ]
    for key in sorted(stats["outcomes"]):
        lines.append(f"  {key:48s} {stats['outcomes'][key]}")
    lines.append(
        "time spent in calls (s): " + ", ".join(f"{k} {v:.1f}" for k, v in sorted(stats["time"].items()))
    )
    lines.append("slowest calls (s, case, call):")
    for t, idx, call in stats["slowest"]:
        lines.append(f"  {t:8.3f}  case {idx}  {call}")
    for sig, count in stats["signatures"].items():
        lines.append(f"distinct failure ({count}x): {sig}")
    for v in stats["violations"][:20]:
        lines.append(f"violation: case {v['index']} {v['call']}: {v['violation']}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] in ("--child", "--child-json"):
        return child_main(argv)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument(
        "--cases", type=int, default=50_000, help="number of cases (default 50000: about 110000 method calls)"
    )
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0, help="index of the first case")
    ap.add_argument("--batch", type=int, default=2000, help="cases per child process")
    ap.add_argument(
        "--timeout",
        type=float,
        default=120.0,
        help="seconds without progress after which a call counts as hung",
    )
    ap.add_argument("--log", help="append crash and hang reports (markdown) to this file")
    ap.add_argument("--json", help="write the statistics to this file")
    ap.add_argument("--replay", type=int, metavar="INDEX", help="print case INDEX and run it alone")
    ap.add_argument("--no-shrink", action="store_true")
    ap.add_argument(
        "--wait-policy",
        choices=["passive", "active", "default"],
        default="passive",
        help="OMP_WAIT_POLICY of the children (default passive; 'default' inherits)",
    )
    args = ap.parse_args(argv)
    global CHILD_ENV
    CHILD_ENV = child_env(args.wait_policy)
    if args.replay is not None:
        case = make_case(args.seed, args.replay)
        print(case_src(case))
        res = run_cases_in_child([case], args.timeout)
        print(json.dumps(res, indent=1))
        return 0 if res["status"] == "ok" else 1
    stats = fuzz(
        args.seed,
        args.cases,
        args.batch,
        args.timeout,
        args.log,
        args.first,
        shrink_budget=0 if args.no_shrink else 40,
    )
    text = summary(stats, args.seed)
    print(text)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as fh:
            json.dump(stats, fh, indent=1, default=str)
    return 1 if stats["crashes"] or stats["hangs"] or stats["violations"] else 0


if __name__ == "__main__":
    sys.exit(main())
