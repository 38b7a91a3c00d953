#!/usr/bin/env python3
"""Every C and C++ source of the tree is named by a build file: source
lists are explicit, so a file nobody added to one would never be compiled
(a test that never runs passes silently).

Usage: check_sources.py SOURCE_DIR
"""

import os
import re
import sys
from pathlib import Path

SKIP = {"build", ".git", "node_modules"}


def files(root):
    """Every file below root, build folders and the like left out (never
    entered: a build folder may hold a Wine prefix whose links reach /)."""
    for folder, subfolders, names in os.walk(root):
        subfolders[:] = [d for d in subfolders if d not in SKIP]
        for name in names:
            yield Path(folder) / name


def main(root):
    build_text = []
    sources = []
    for p in files(root):
        if p.name == "CMakeLists.txt" or p.suffix == ".cmake":
            build_text.append(p.read_text(encoding="utf-8", errors="replace"))
        elif p.suffix in {".c", ".cpp"}:
            sources.append(p)
    text = "\n".join(build_text)
    missing = []
    for p in sorted(sources):
        if p.name in text:
            continue
        # Fuzz targets are listed by name and built as NAME_fuzzer.cpp.
        if p.name.endswith("_fuzzer.cpp") and re.search(r"\b%s\b" % re.escape(p.name[: -len("_fuzzer.cpp")]), text):
            continue
        missing.append(p.relative_to(root).as_posix())
    for m in missing:
        print(f"{m}: named by no CMakeLists.txt or .cmake file, so never built")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]).resolve()))
