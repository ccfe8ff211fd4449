#!/usr/bin/env python3
"""Crash-proof fuzzing of the nig extension.

Random constructor arguments (valid and invalid: a <= 0, |b| > a, scale <= 0,
NaN, +-inf, huge and tiny values, odd types, spline_points 0, 1, 2 and beyond
the limit, and now and then an instance whose __init__ never ran) and random
arguments for the four array methods (NaN, +-inf, subnormals, +-1e308, empty,
strided, reversed, unaligned, big-endian, other dtypes, wrong shapes,
non-numeric objects). Every call must either return a
new 1-D C-contiguous float64 array of the input's length, leaving the input
untouched, or raise TypeError, ValueError, OverflowError, RuntimeError or
MemoryError.

The calls run in child processes (tools/fuzz_child.py), a batch per child,
on cases that tools/fuzz_cases.py generates. The child reports the
start and the end of every case on a pipe, so when a child dies (abort,
segfault) or stops making progress (hang), the parent knows the case, reports
it with a reproducer, shrinks it in fresh children and carries on with the
rest of the batch in a new child.

    python tools/fuzz.py                      # 50000 cases, seed 1
    python tools/fuzz.py --cases 2000 --seed 7 --log crashes.md

Each case is a constructor call and one to four method calls on the object;
cases are generated from (seed, index) alone, so `--replay INDEX` reruns one.
The exit status is 1 if a crash, hang or contract violation was found.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

TOOLS = Path(__file__).resolve().parent
CHILD_SCRIPT = TOOLS / "fuzz_child.py"
# The cases' module lies beside this file; tests/test_fuzz.py loads this file by its path.
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from fuzz_cases import case_src, make_case  # noqa: E402

# --------------------------------------------------------------------------
# Children: their progress with a timeout, how they ended, crash reports and shrinking.


class Child:
    """A child process running cases; reads its progress with a timeout."""

    def __init__(self, argv: list[str], stdin_text: str | None, env: dict | None):
        """Starts tools/fuzz_child.py with argv, in the environment env (None:
        this process's own), writing stdin_text to it if given."""
        self.proc = subprocess.Popen(
            [sys.executable, str(CHILD_SCRIPT), *argv],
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


def child_env(wait_policy: str) -> dict | None:
    """The children's environment: this process's, with OMP_WAIT_POLICY set
    unless wait_policy is "default" (then None: the children inherit it).
    With libgomp's default active wait every parallel region costs
    milliseconds when the other cores are busy (the master spins while the
    worker waits for a time slice); a passive wait changes how idle threads
    wait, not what the loops compute."""
    if wait_policy == "default":
        return None
    env = dict(os.environ)
    env["OMP_WAIT_POLICY"] = wait_policy
    return env


def run_cases_in_child(cases: list[dict], call_timeout: float, env: dict | None = None) -> dict:
    """Runs explicit cases in one fresh child with the environment env (None:
    this process's); returns what happened to them."""
    child = Child(["--child-json"], "\n".join(json.dumps(c) for c in cases) + "\n", env)
    records, current = [], None
    while True:
        msg = child.read_line(call_timeout)
        if msg is None:
            child.kill()
            return {"status": "hang", "index": current, "records": records, "stderr": child.stderr_tail()}
        if msg == "eof" or "done" in msg:
            code = child.finish()
            return {
                "status": "ok" if msg != "eof" and code == 0 else "crash",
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


def still_fails(case: dict, kind: str, call_timeout: float, env: dict | None) -> bool:
    res = run_cases_in_child([case], call_timeout, env)
    return res["status"] == kind


def shrink(case: dict, kind: str, call_timeout: float, budget: int = 40, env: dict | None = None) -> dict:
    """Greedy reduction of a crashing or hanging case, each try in a fresh child
    with the environment env."""
    best = copy.deepcopy(case)
    tries = 0

    def attempt(candidate) -> bool:
        nonlocal best, tries
        if tries >= budget:
            return False
        tries += 1
        if still_fails(candidate, kind, call_timeout, env):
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


def new_stats() -> dict[str, Any]:
    return {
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


class Campaign:
    """The cases of one seed, run in children of a batch of cases each, and
    what became of them (`stats`)."""

    def __init__(
        self,
        seed: int,
        call_timeout: float,
        log_path: str | None,
        quiet: bool,
        shrink_budget: int,
        env: dict | None,
    ):
        self.seed = seed
        self.call_timeout = call_timeout
        self.log_path = log_path
        self.quiet = quiet
        self.shrink_budget = shrink_budget
        self.env = env
        self.stats = new_stats()

    def say(self, text: str):
        if not self.quiet:
            print(text, flush=True)

    def run(self, first: int, n_cases: int, batch: int) -> dict:
        """Cases first ... first + n_cases - 1, batch cases per child."""
        t_start = time.monotonic()
        next_index, end = first, first + n_cases
        last_print = 0.0
        while next_index < end:
            next_index = self.run_batch(next_index, min(next_index + batch, end))
            now = time.monotonic()
            if now - last_print > 10:
                last_print = now
                self.say(self.progress(now - t_start, n_cases))
        self.stats["seconds"] = time.monotonic() - t_start
        return self.stats

    def progress(self, seconds: float, n_cases: int) -> str:
        s = self.stats
        return (
            f"[{seconds:7.1f} s] cases {s['cases']}/{n_cases}, calls {s['calls']} "
            f"(methods {s['method_calls']}), {s['calls'] / max(seconds, 1e-9):.0f} calls/s, "
            f"crashes {len(s['crashes'])}, hangs {len(s['hangs'])}, violations {len(s['violations'])}"
        )

    def run_batch(self, first: int, stop: int) -> int:
        """Cases first ... stop - 1 in one child; returns the index to go on from:
        stop, or the case after the one that crashed or hung the child."""
        child = Child(["--child", str(self.seed), str(first), str(stop)], None, self.env)
        current, next_index = None, first
        while True:
            msg = child.read_line(self.call_timeout)
            if msg is None or msg == "eof":
                # A child that died between cases (start-up or exit) is blamed on the next one.
                index = next_index if current is None else current
                self.failure(child, index, hung=msg is None)
                return index + 1
            if "start" in msg:
                current = msg["start"]
            elif "end" in msg:
                self.case_end(msg)
                next_index, current = msg["end"] + 1, None
            elif "done" in msg:
                code = child.finish()
                if code != 0:
                    self.stats["crashes"].append(
                        {
                            "seed": self.seed,
                            "index": None,
                            "exit": describe_exit(code),
                            "case": None,
                            "stderr": child.stderr_tail(),
                        }
                    )
                return stop

    def case_end(self, msg: dict):
        """Counts the calls of a finished case and reports its contract violations."""
        stats, index = self.stats, msg["end"]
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
                    {"seed": self.seed, "index": index, "call": rec["call"], "violation": rec["violation"]}
                )
                self.say(
                    f"\nVIOLATION seed {self.seed} case {index}: {rec['violation']}\n"
                    f"{case_src(make_case(self.seed, index))}\n"
                )
            stats["slowest"].append((rec["t"], index, rec["call"]))
        stats["slowest"] = sorted(stats["slowest"], reverse=True)[:10]

    def failure(self, child: Child, index: int, hung: bool):
        """A case that crashed or hung its child: counted, and the first of its
        kind (by signature) shrunk and reported."""
        if hung:
            child.kill()
            kind, exit_text = "hang", f"no progress for {self.call_timeout:.0f} s"
        else:
            kind, exit_text = "crash", describe_exit(child.finish())
        case = make_case(self.seed, index)
        res = {"exit": exit_text, "stderr": child.stderr_tail(6000)}
        sig = signature(kind, exit_text, child.stderr_all())
        seen = sig in self.stats["signatures"]
        self.stats["signatures"][sig] = self.stats["signatures"].get(sig, 0) + 1
        if seen:
            # The same failure again: counted, not shrunk or reported at length.
            small = case
            self.say(f"{kind.upper()} again at case {index}: {sig}")
        else:
            self.say(f"\n{kind.upper()} at seed {self.seed} case {index}: {exit_text}; shrinking...")
            # A hang costs a full timeout per try: shrink it only a little.
            budget = self.shrink_budget if kind == "crash" else min(self.shrink_budget, 4)
            small = shrink(case, kind, self.call_timeout, budget, self.env) if budget else case
            self.say(report_finding(kind.upper(), case, small, res, self.log_path))
        self.stats["crashes" if kind == "crash" else "hangs"].append(
            {"seed": self.seed, "index": index, "exit": exit_text, "signature": sig, "case": small}
        )
        self.stats["cases"] += 1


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
    """Runs cases first ... first + n_cases - 1 of seed, batch cases per child,
    each child in the environment env (None: this process's)."""
    return Campaign(seed, call_timeout, log_path, quiet, shrink_budget, env).run(first, n_cases, batch)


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
    env = child_env(args.wait_policy)
    if args.replay is not None:
        case = make_case(args.seed, args.replay)
        print(case_src(case))
        res = run_cases_in_child([case], args.timeout, env)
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
        env=env,
    )
    text = summary(stats, args.seed)
    print(text)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as fh:
            json.dump(stats, fh, indent=1, default=str)
    return 1 if stats["crashes"] or stats["hangs"] or stats["violations"] else 0


if __name__ == "__main__":
    sys.exit(main())
