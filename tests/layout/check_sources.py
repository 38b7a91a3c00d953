#!/usr/bin/env python3
"""Every C and C++ source of the tree is named by a build file: source
lists are explicit, so a file nobody added to one would never be compiled
(a test that never runs passes silently).

Usage: check_sources.py SOURCE_DIR
"""

import re
import sys
from pathlib import Path

SKIP = {"build", ".git", "node_modules"}


def main(root):
    build_text = []
    for p in root.rglob("*"):
        if any(part in SKIP for part in p.relative_to(root).parts):
            continue
        if p.name == "CMakeLists.txt" or p.suffix == ".cmake":
            build_text.append(p.read_text(encoding="utf-8", errors="replace"))
    text = "\n".join(build_text)
    missing = []
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if any(part in SKIP for part in rel.parts) or p.suffix not in {".c", ".cpp"}:
            continue
        if p.name in text:
            continue
        # Fuzz targets are listed by name and built as NAME_fuzzer.cpp.
        if p.name.endswith("_fuzzer.cpp") and re.search(r"\b%s\b" % re.escape(p.name[: -len("_fuzzer.cpp")]), text):
            continue
        missing.append(str(rel))
    for m in missing:
        print(f"{m}: named by no CMakeLists.txt or .cmake file, so never built")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]).resolve()))
