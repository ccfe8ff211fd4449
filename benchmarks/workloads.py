#!/usr/bin/env python3
"""Runs the two example workloads in full and writes their output into docs/workloads.md.

    python benchmarks/workloads.py           # what make workloads does
    python benchmarks/workloads.py --quick   # the examples' quick runs, printed only

examples/fit_returns.py and examples/pricing.py each run in a child process
(nig writes its report lines to file descriptor 1, so the output is taken from
there); their printed tables go into the page's blocks and their pictures to
docs/fit_returns.png and docs/pricing.png when matplotlib is installed. With
--quick the examples run with their own --quick, the pictures go to a
temporary folder, and neither the page nor the pictures change.
"""

import argparse
import subprocess
import sys
import tempfile
from importlib.metadata import version
from pathlib import Path

import docs_block

ROOT = Path(__file__).resolve().parents[1]
WORKLOADS = ("fit_returns", "pricing")


def run(name, picture_dir, quick):
    """The example's printed output, without nig's report lines."""
    picture = picture_dir / f"{name}.png"
    proc = subprocess.run(
        [
            sys.executable,
            str(ROOT / "examples" / f"{name}.py"),
            str(picture),
            *(["--quick"] if quick else []),
        ],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    if proc.returncode != 0:
        sys.exit(f"examples/{name}.py failed:\n{proc.stdout}\n{proc.stderr}")
    lines = [
        line
        for line in proc.stdout.splitlines()
        if not line.startswith(("NIG is using:", "picture written to"))
    ]
    return "\n".join(lines).strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="the examples' quick runs; nothing is written")
    args = ap.parse_args()

    import numpy
    import scipy

    versions = f"nig {version('nig')}, SciPy {scipy.__version__}, NumPy {numpy.__version__}"
    with tempfile.TemporaryDirectory() as scratch:
        picture_dir = Path(scratch) if args.quick else ROOT / "docs"
        for name in WORKLOADS:
            output = run(name, picture_dir, args.quick)
            print(output, end="\n\n")
            if not args.quick:
                text = docs_block.block("make workloads", [f"```\n{output}\n```"], versions)
                docs_block.write("workloads.md", f"workloads:{name}", text)


if __name__ == "__main__":
    main()
