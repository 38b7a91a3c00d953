#!/usr/bin/env python3
"""The layers of the source tree: every #include "..." in the product's
folders names only what the including file's layer may use.

Usage: check_layout.py SOURCE_DIR

An include names a path from the repository root ("cfb/compound_file.h"),
a public header as "varnoq/..." (include/varnoq/), or a file beside the
including one. Exit status 1 and one line per offending include when any
include reaches a higher or a sideways layer.
"""

import fnmatch
import re
import sys
from pathlib import Path

# Folders whose files are checked.
ROOTS = ["base", "platform", "cfb", "formats", "package", "engine", "include", "frontend", "cli", "app",
         "service", "signatures", "tools"]
EXTENSIONS = {".h", ".hpp", ".c", ".cc", ".cpp"}

# Allowed in every file: the C ABI's status codes and constants, a leaf.
EVERYWHERE = ["varnoq/varnoq.h"]
ANY = ["*"]

# Where a file lives -> what its includes may name. The longest matching
# folder wins; "formats/*/" is each format's own folder, and "{own}" stands
# for that folder. An entry ending in "/" allows the folder and everything
# below it; any other entry is one file.
FORMAT = ["base/", "platform/", "formats/format_limits.h", "formats/macro_record.h"]
RULES = {
    "base/":              ["base/"],
    "platform/":          ["base/", "platform/"],
    "cfb/":               ["base/", "platform/", "cfb/"],
    "formats/":           FORMAT,
    "formats/*/":         FORMAT + ["{own}"],
    # Finding out whether a document is encrypted reads each format's own
    # records (an Excel workbook's FILEPASS among its globals).
    "formats/encryption/": FORMAT + ["formats/encryption/", "formats/excel/biff_records.h"],
    "package/":           ["base/", "platform/", "package/"],
    "engine/signatures/": ["base/", "platform/", "engine/signatures/", "engine/limits.h"],
    "engine/probes/":     ["base/", "platform/", "cfb/", "formats/", "package/", "engine/signatures/",
                           "engine/probes/", "engine/limits.h"],
    "engine/decryption/": ["base/", "platform/", "cfb/", "formats/", "engine/signatures/", "engine/decryption/",
                           "engine/limits.h"],
    "engine/":            ["base/", "platform/", "cfb/", "formats/", "package/", "engine/", "varnoq/"],
    "include/varnoq/":    ["varnoq/"],
    "signatures/":        ["signatures/"],
    "frontend/":          ["varnoq/", "base/", "platform/", "frontend/", "signatures/embedded_signatures.h"],
    "cli/":               ["varnoq/", "base/", "platform/", "frontend/", "cli/"],
    "service/":           ["varnoq/", "base/", "platform/", "frontend/", "service/"],
    # The desktop tool also links the embedded signatures (its own copy of
    # the database), the Windows resource ids, and its generated settings.
    "app/":               ["varnoq/", "platform/", "frontend/", "app/", "signatures/embedded_signatures.h",
                           "resources/resource.h", "varnoq_app_settings.h"],
    # The signature tool writes and inspects the signature format: it may
    # use the engine's internals.
    "tools/":             ANY,
}

# Upward includes that exist today, each with its reason: (file pattern,
# include, reason). Remove an entry once its include is gone.
EXCEPTIONS = [
    ("engine/decryption/document_decryption.h", "varnoq/engine.hpp",
     "it fills EncryptionReport, a result type of the public C++ API"),
    ("engine/signatures/scan_context.h", "varnoq/engine.hpp",
     "a scan's context carries the EncryptionReport and passwords of the public C++ API"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(relative):
    """The rule key for a file and the folder {own} stands for."""
    best, own = None, None
    for key in RULES:
        if "*" in key:
            parts = relative.split("/")
            stem = key.split("*")[0]
            if relative.startswith(stem) and len(parts) > stem.count("/") + 1:
                folder = "/".join(parts[:stem.count("/") + 1]) + "/"
                if best is None or len(folder) > len(best[1]):
                    best, own = (key, folder), folder
        elif relative.startswith(key) and (best is None or len(key) >= len(best[1])):  # a named folder beats "*"
            best, own = (key, key), None
    return (best[0] if best else None), own


def resolve(root, including, name):
    """The repository path an include names, or the name as written."""
    if name.startswith("varnoq/"):
        return name
    if (root / name).is_file():
        return name
    beside = including.parent / name
    if beside.is_file():
        return beside.resolve().relative_to(root.resolve()).as_posix()
    return name


def allowed(target, entries, own):
    for entry in entries + EVERYWHERE:
        if entry == "*":
            return True
        if entry == "{own}":
            entry = own
        if entry.endswith("/") and target.startswith(entry):
            return True
        if target == entry:
            return True
    return False


def excepted(relative, target, used):
    for i, (pattern, include, _) in enumerate(EXCEPTIONS):
        if fnmatch.fnmatch(relative, pattern) and target == include:
            used.add(i)
            return True
    return False


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(sys.argv[1])
    problems, used, checked = [], set(), 0
    for top in ROOTS:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in EXTENSIONS or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            key, own = layer_of(relative)
            if key is None:
                problems.append(f"{relative}: no layer rule covers this folder")
                continue
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    checked += 1
                    target = resolve(root, path, match.group(1))
                    if allowed(target, RULES[key], own) or excepted(relative, target, used):
                        continue
                    problems.append(f"{relative}:{number}: includes \"{match.group(1)}\", "
                                    f"which the layer {own or key} may not use")
    for i, (pattern, include, reason) in enumerate(EXCEPTIONS):
        if i not in used:
            print(f"note: the exception {pattern} -> {include} is no longer needed ({reason})")
    for p in problems:
        print(p)
    print(f"layout: {checked} includes checked, {len(problems)} outside their layer, "
          f"{len(used)} of {len(EXCEPTIONS)} exceptions in use")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
