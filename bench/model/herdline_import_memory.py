#!/usr/bin/env python3
"""What one Herdline import costs in memory, measured from outside.

    herdline_import_memory.py SCAN_DRIVER [SETS PATHS_PER_SET] ...

Writes an export of SETS sets of PATHS_PER_SET paths each (paths of about 85
bytes, as a deep tree gives) under a temporary folder, imports it into a fresh
database through the scan driver (the window's model, as the menu command
runs it) under /usr/bin/time -v, and prints the export's size, the process's
peak resident memory and the peak as a multiple of the export's size. Without
sizes it measures 300,000 sets of three and one set of 2,000,000 paths.
Everything is removed at the end.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def write_export(path, root, sets, per_set):
    with open(path, "w") as out:
        out.write('{"job_id": 7, "side": "source", "filesystem_root": {"kind": "posix", "subpath": "", '
                  '"worker_mount": ' + json.dumps(root) + '}, "sets": [')
        for index in range(sets):
            paths = ", ".join('"projects/library-archive/area-%03d/shots/take-%07d/render/frame-%07d-%02d.exr"'
                              % (index % 997, index, index, copy) for copy in range(per_set))
            out.write((", " if index else "") + '{"hash": "%040x", "size": 204800, "count": %d, "paths": [%s]}'
                      % (index, per_set, paths))
        out.write("]}")


def measure(driver, sets, per_set):
    folder = tempfile.mkdtemp(prefix="herdline-memory-")
    try:
        root = os.path.join(folder, "root")
        os.makedirs(root)
        export = os.path.join(folder, "export.json")
        write_export(export, root, sets, per_set)
        size = os.path.getsize(export)
        run = subprocess.run(["/usr/bin/time", "-v", driver, "--database", os.path.join(folder, "db.sqlite"),
                              "--home", os.path.join(folder, "home"), "--import-herdline", export,
                              "--herdline-root", root], capture_output=True, text=True)
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) * 1024
        seconds = re.search(r"seconds: import ([0-9.]+)", run.stdout)
        shown = re.search(r"duplicate sets: (\d+)", run.stdout)
        print("%d sets of %d paths: export %.1f MiB, %s sets shown, import %s s, peak %.0f MiB, %.2f times the export"
              % (sets, per_set, size / 2**20, shown.group(1) if shown else "?",
                 seconds.group(1) if seconds else "?", peak / 2**20, peak / size), flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    driver = sys.argv[1]
    sizes = [int(value) for value in sys.argv[2:]]
    pairs = list(zip(sizes[::2], sizes[1::2])) or [(300000, 3), (1, 2000000)]
    for sets, per_set in pairs:
        measure(driver, sets, per_set)


if __name__ == "__main__":
    main()
