"""The cases of the crash fuzzer (tools/fuzz.py): generated from (seed, index)
alone, and written out as Python source that can be pasted to reproduce one.

A case is a dict: a constructor call ("ctor": positional and keyword
arguments as source text, or an instance whose __init__ never ran), one to
four method calls with their arguments ("calls"), and whether NumPy's
warnings are errors ("warnings"). PRELUDE defines the helper objects the
source text refers to (readonly, WithArray, ...).
"""

from __future__ import annotations

import math
import sys
from typing import Any

import numpy as np

METHODS = ("pdf", "cdf", "ppf", "nig_values_from_normal_values")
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
