#!/usr/bin/env python3
"""Checks the relative links of the Markdown pages: files that exist, anchors that name a heading.

    python tools/check_links.py              # README.md, CONTRIBUTING.md, CHANGELOG.md, docs/*.md
    python tools/check_links.py docs/x.md    # the pages named

A link [text](target) or ![alt](target) outside code, or a reference
definition [label]: target, is checked when its target is relative (no scheme
such as https: or mailto:): the file, taken from the page's folder, must
exist, and an anchor (`page.md#anchor`, `#anchor` for the page itself) must be
the slug of one of the target page's headings, as GitHub makes them: the
heading's text in lower case, punctuation dropped, spaces turned into hyphens,
and -1, -2, ... after repeats. Prints every broken link and exits with 1 if
there is any.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_PAGES = ("README.md", "CONTRIBUTING.md", "CHANGELOG.md", "docs/*.md")

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"(`+).*?\1")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+[^)]*)?\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opened = FENCE.match(line)
        if fence is None and opened:
            fence = opened.group(1)
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
        else:
            yield number, line


def slug(heading):
    """GitHub's anchor of a heading: its text without markup, in lower case,
    without punctuation, spaces as hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link reads as its text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.replace("`", "").replace("*", "")
    return re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")


def anchors(page):
    """Every anchor of a page: its headings' slugs, repeats numbered, and HTML anchors."""
    seen, found = {}, set()
    for _, line in prose_lines(page.read_text(encoding="utf-8")):
        found.update(HTML_ANCHOR.findall(line))
        heading = HEADING.match(line)
        if heading:
            base = slug(heading.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def links(page):
    """(line number, target) of every link on the page outside code."""
    for number, line in prose_lines(page.read_text(encoding="utf-8")):
        reference = REFERENCE.match(line)
        if reference:
            yield number, reference.group(1)
            continue
        for match in INLINE_LINK.finditer(CODE_SPAN.sub("", line)):
            yield number, match.group(1)


def problem(page, target, anchors_of):
    """Why the link is broken, or None."""
    if not target or SCHEME.match(target) or target.startswith("//"):
        return None
    path_part, _, anchor = target.partition("#")
    destination = (page.parent / path_part).resolve() if path_part else page
    if not destination.exists():
        return "no such file"
    if anchor and destination.suffix == ".md" and anchor not in anchors_of(destination):
        return f"no heading with the anchor #{anchor} in {shown(destination)}"
    return None


def broken_links(pages):
    """(page, line number, target, reason) of every broken link."""
    cache = {}

    def anchors_of(page):
        if page not in cache:
            cache[page] = anchors(page)
        return cache[page]

    found = []
    for page in pages:
        for number, target in links(page):
            reason = problem(page, target, anchors_of)
            if reason:
                found.append((page, number, target, reason))
    return found


def shown(path):
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def pages_from(args):
    if args:
        return [Path(a).resolve() for a in args]
    return sorted({p for pattern in DEFAULT_PAGES for p in ROOT.glob(pattern)})


def main(argv):
    pages = pages_from(argv)
    found = broken_links(pages)
    for page, number, target, reason in found:
        print(f"{shown(page)}:{number}: {target}: {reason}")
    if found:
        print(f"{len(found)} broken link(s) in {len(pages)} pages", file=sys.stderr)
        return 1
    print(f"links: {len(pages)} pages, no broken link")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
