#!/usr/bin/env python3
"""Runs the two example workloads in full and writes their output into docs/workloads.md.

    python benchmarks/workloads.py       # what make workloads does

examples/fit_returns.py and examples/pricing.py each run in a child process
(nig writes its report lines to file descriptor 1, so the output is taken from
there); their printed tables go into the page's blocks and their pictures to
docs/fit_returns.png and docs/pricing.png when matplotlib is installed.
"""

import subprocess
import sys
from importlib.metadata import version
from pathlib import Path

import docs_block

ROOT = Path(__file__).resolve().parents[1]
WORKLOADS = ("fit_returns", "pricing")


def run(name):
    picture = ROOT / "docs" / f"{name}.png"
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / f"{name}.py"), str(picture)],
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
    import numpy
    import scipy

    versions = f"nig {version('nig')}, SciPy {scipy.__version__}, NumPy {numpy.__version__}"
    for name in WORKLOADS:
        output = run(name)
        print(output, end="\n\n")
        docs_block.write(
            "workloads.md",
            f"workloads:{name}",
            "\n\n".join(
                [
                    docs_block.stamp("make workloads", versions),
                    f"```\n{output}\n```",
                ]
            ),
        )


if __name__ == "__main__":
    main()
