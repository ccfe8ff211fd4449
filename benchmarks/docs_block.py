"""Writes a measured block into a documentation page, between its markers.

A page under docs/ holds each generated block between two comment lines,

    <!-- BEGIN bench:threads -->
    ...
    <!-- END bench:threads -->

and the script that measures the figures replaces what lies between them (and
only that), so that no table in the documentation is pasted by hand. Every
block starts with a line that says what wrote it, when, and on how many cores.
"""

import datetime
import os
import platform
import re
from pathlib import Path

DOCS = Path(__file__).resolve().parents[1] / "docs"


def machine():
    """'2 cores, Intel(R) Xeon(R) Processor' or as much of it as the system says."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{os.cpu_count()} cores, {cpu}"


def stamp(command, versions=""):
    """The first line of a block: the command, the date, the machine and the versions."""
    now = datetime.datetime.now().astimezone()
    return (
        f"*Written by `{command}` on {now:%Y-%m-%d} ({machine()}, Python "
        f"{platform.python_version()}{', ' + versions if versions else ''}).*"
    )


def block(command, parts, versions=""):
    """A block's text: the stamp, then the parts (table, notes), a blank line between."""
    return "\n\n".join([stamp(command, versions), *parts])


def table(header, rows, align=None):
    """A Markdown table; align is a string of 'l' and 'r', one per column."""
    align = align or "l" * len(header)
    cells = [[str(c).replace("|", "\\|") for c in r] for r in [header, *rows]]
    rule = ["---:" if a == "r" else "---" for a in align]
    lines = [cells[0], rule, *cells[1:]]
    return "\n".join("| " + " | ".join(r) + " |" for r in lines)


def write(page, name, text):
    """Replaces the block `name` of docs/<page> with text."""
    path = DOCS / page
    content = path.read_text(encoding="utf-8")
    begin, end = f"<!-- BEGIN {name} -->", f"<!-- END {name} -->"
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
    if len(pattern.findall(content)) != 1:
        raise SystemExit(f"{path}: no single block between {begin} and {end}")
    content = pattern.sub(lambda _: f"{begin}\n{text.rstrip()}\n{end}", content)
    path.write_text(content, encoding="utf-8")
    print(f"wrote {name} into {path}")
