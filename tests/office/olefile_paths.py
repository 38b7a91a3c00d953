#!/usr/bin/env python3
"""Lists, per compound file, every stream path olefile reaches from the root.

One JSON line per file: {"file": ..., "paths": [...]} or {"file": ..., "error": ...}.
Used only by the cleaning tests, as the reference reader of cleaned files.
"""
import json
import sys

import olefile

for name in sys.argv[1:]:
    try:
        with olefile.OleFileIO(name) as ole:
            paths = ["/".join(p) for p in ole.listdir(streams=True, storages=False)]
        print(json.dumps({"file": name, "paths": paths}))
    except Exception as e:  # any failure to open is what the test reports
        print(json.dumps({"file": name, "error": str(e)}))
