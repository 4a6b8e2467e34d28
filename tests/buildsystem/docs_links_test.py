#!/usr/bin/env python3
"""The README and docs/ hang together: every page of docs/ is linked from
README.md, and every relative link of README.md and of docs/ names a file
that exists and, after "#", a heading of that file.

    docs_links_test.py SOURCE-DIR
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(path):
    """The anchors of a page's headings, as the usual renderers make them."""
    out = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        m = re.match(r"#+ (.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            out.add(slug)
    return out


def main():
    top = pathlib.Path(sys.argv[1]).resolve()
    readme = top / "README.md"
    pages = [readme] + sorted((top / "docs").glob("*.md"))
    faults = []
    linked = set()
    for page in pages:
        for n, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            if line.startswith("    ") and not line.lstrip().startswith("- "):
                continue  # an indented code block
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue  # http:, mailto: ...
                name, _, anchor = target.partition("#")
                dest = (page.parent / name).resolve() if name else page
                where = f"{page.relative_to(top)}:{n}"
                if not dest.is_file():
                    faults.append(f"{where}: link to {target}: no such file")
                    continue
                if anchor and dest.suffix == ".md" and anchor not in anchors(dest):
                    faults.append(f"{where}: link to {target}: no such heading")
                if page == readme:
                    linked.add(dest)
    for page in pages[1:]:
        if page not in linked:
            faults.append(f"{page.relative_to(top)} is not linked from README.md")
    for f in faults:
        print(f)
    print(f"{len(pages)} pages, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
