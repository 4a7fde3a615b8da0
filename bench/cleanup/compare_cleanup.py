#!/usr/bin/env python3
"""Times a whole cleanup against `jdupes -r -d -N` on the same tree.

    compare_cleanup.py --driver BUILD/bench/cleanup/cleanup_driver --work DIR
        [--sets 5000] [--copies 3] [--min-kib 4] [--max-kib 4096] [--seed 1]

Makes a seeded tree of SETS sets of COPIES identical files each, sizes spread
evenly on a log scale between MIN-KIB and MAX-KIB, under DIR/pristine. Then,
for each run, copies it afresh, scans the copy into a fresh database (not
timed), reads every file once so the page cache is warm, and times:

    read-ahead   the cleanup with the SHA-256 pre-clean checks, the next file
                 read ahead (the application's default path)
    no-read-ahead  the same without reading the next file ahead
    multisample  the same with the multisample checks
    jdupes       jdupes -r -d -N, which compares bytes before deleting

The cleanup runs with a Trash that fails and usePrivilegedHelper on, so every
copy goes to its source folder's recovery folder, as on a volume without a
Trash. Printed: each run's seconds (the driver's own figure for the cleanup,
and the process's wall time), files/s, MB/s, the driver's peak resident
memory above its baseline, and the ratio cleanup / jdupes (target at most 1).

Also printed: the hashing floor of the SHA-256 runs, the bytes their checks
must hash (each cleaned copy and its primary, read whole) at the rate that
`openssl speed sha256` measures in the same run, and each run's time over it.
jdupes compares bytes instead, which costs less per byte than any hash.
"""

import argparse
import math
import os
import random
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_support import sha256_bytes_per_second  # noqa: E402


def make_tree(root, sets, copies, min_kib, max_kib, seed):
    rng = random.Random(seed)
    total = 0
    for i in range(sets):
        size = int(math.exp(rng.uniform(math.log(min_kib * 1024), math.log(max_kib * 1024))))
        data = rng.randbytes(size)
        for j in range(copies):
            folder = os.path.join(root, f"c{j}", f"{i % 100:02d}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"f{i}.bin"), "wb") as out:
                out.write(data)
        total += size * copies
    return total


def warm(root):
    for folder, _, files in os.walk(root):
        for name in files:
            with open(os.path.join(folder, name), "rb") as stream:
                while stream.read(1 << 20):
                    pass


def fresh_copy(pristine, target):
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, target], check=True)


def run_cleanup(args, name, extra):
    tree = os.path.join(args.work, name)
    fresh_copy(os.path.join(args.work, "pristine"), tree)
    database = os.path.join(args.work, name + ".db")
    home = os.path.join(args.work, name + ".home")
    for path in (database, database + "-wal", database + "-shm"):
        if os.path.exists(path):
            os.remove(path)
    shutil.rmtree(home, ignore_errors=True)
    common = [args.driver, "--database", database, "--home", home, "--minimum-size", "0"]
    subprocess.run(common + ["--scan", "--no-clean", tree], check=True, stdout=subprocess.DEVNULL)
    warm(tree)
    start = time.monotonic()
    done = subprocess.run(common + ["--mode", "trash", "--failing-trash", "--privileged"] + extra + [tree],
                          check=True, capture_output=True, text=True)
    wall = time.monotonic() - start
    figures = re.search(r"cleaned (\d+) file\(s\), ([\d.]+) MB in ([\d.]+) s: (\d+) files/s, ([\d.]+) MB/s; "
                        r"peak RSS above baseline (-?\d+) KiB", done.stdout)
    summary = [line for line in done.stdout.splitlines() if "Cleanup complete:" in line]
    if not figures:
        sys.exit("no figures from the driver:\n" + done.stdout)
    shutil.rmtree(tree, ignore_errors=True)
    return {"name": name, "seconds": float(figures.group(3)), "wall": wall, "files": int(figures.group(1)),
            "mb": float(figures.group(2)), "rss_kib": int(figures.group(6)),
            "summary": summary[-1] if summary else "(no summary line)"}


def run_jdupes(args):
    tree = os.path.join(args.work, "jdupes")
    fresh_copy(os.path.join(args.work, "pristine"), tree)
    warm(tree)
    start = time.monotonic()
    subprocess.run(["jdupes", "-r", "-d", "-N", "-q", tree], check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    shutil.rmtree(tree, ignore_errors=True)
    return wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sets", type=int, default=5000)
    parser.add_argument("--copies", type=int, default=3)
    parser.add_argument("--min-kib", type=int, default=4)
    parser.add_argument("--max-kib", type=int, default=4096)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.driver = os.path.abspath(args.driver)
    os.makedirs(args.work, exist_ok=True)
    pristine = os.path.join(args.work, "pristine")
    if not os.path.isdir(pristine):
        total = make_tree(pristine, args.sets, args.copies, args.min_kib, args.max_kib, args.seed)
        print(f"tree: {args.sets} sets x {args.copies} copies, {total / 1e6:.1f} MB")

    runs = [
        run_cleanup(args, "read-ahead", ["--hash-method", "sha256"]),
        run_cleanup(args, "no-read-ahead", ["--hash-method", "sha256", "--no-read-ahead"]),
        run_cleanup(args, "multisample", ["--hash-method", "multisample"]),
    ]
    jdupes = run_jdupes(args)
    sha256_rate = sha256_bytes_per_second(block=1 << 20, seconds=2)
    for run in runs:
        rate = run["files"] / run["seconds"] if run["seconds"] else 0
        mbps = run["mb"] / run["seconds"] if run["seconds"] else 0
        print(f"{run['name']:>14}: cleanup {run['seconds']:.2f} s (process {run['wall']:.2f} s), "
              f"{rate:.0f} files/s, {mbps:.1f} MB/s, peak RSS +{run['rss_kib'] / 1024:.1f} MiB, "
              f"cleanup/jdupes {run['seconds'] / jdupes:.2f} (process {run['wall'] / jdupes:.2f})")
        print(f"{'':>16}{run['summary'].split('] ')[-1]}")
    print(f"{'jdupes -r -d -N':>14}: {jdupes:.2f} s")
    if not sha256_rate:
        sys.exit("openssl speed sha256 gave no rate: no hashing floor")
    hashed = 2 * runs[0]["mb"] * 1e6
    floor = hashed / sha256_rate
    print(f"{'sha256 floor':>14}: {floor:.2f} s ({hashed / 1e6:.0f} MB at {sha256_rate / 1e6:.0f} MB/s); "
          f"floor/jdupes {floor / jdupes:.2f}; read-ahead/floor {runs[0]['seconds'] / floor:.2f}, "
          f"no-read-ahead/floor {runs[1]['seconds'] / floor:.2f}")


if __name__ == "__main__":
    main()
