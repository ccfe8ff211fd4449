#!/usr/bin/env python3
"""The child process of the crash fuzzer (tools/fuzz.py): runs cases and checks
the contract of every call.

    python tools/fuzz_child.py --child SEED FIRST LAST   # cases FIRST .. LAST - 1 of SEED
    python tools/fuzz_child.py --child-json              # cases as JSON lines on standard input

It reports the start and the end of every case (with one record per call) as
JSON lines on file descriptor 1, and a last line {"done": true}; nig's report
line, which also goes to file descriptor 1, is sent to /dev/null. The parent
reads the lines with a timeout, so a case that crashes or hangs the child is
known by its start without an end.
"""

from __future__ import annotations

import json
import os
import re
import sys
import time

import numpy as np
from fuzz_cases import PRELUDE, arg_src, make_case

# What a call may raise; anything else is a contract violation.
ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, MemoryError)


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


if __name__ == "__main__":
    sys.exit(child_main(sys.argv[1:]))
