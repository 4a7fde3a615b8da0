#!/usr/bin/env python3
"""Times a whole cleanup against `jdupes -r -d -N` on the same tree.

    compare_cleanup.py --driver BUILD/bench/cleanup/cleanup_driver --work DIR
        [--sets 5000] [--copies 2,3] [--min-kib 4] [--max-kib 4096] [--seed 1]
        [--repeat 1]

For each number of copies in COPIES, makes a seeded tree of SETS sets of that
many identical files each, sizes spread evenly on a log scale between MIN-KIB
and MAX-KIB, under DIR/pristine-COPIES. Then, for each run, copies it afresh,
scans the copy into a fresh database (not timed), reads every file once so
the page cache is warm, and times:

    read-ahead   the cleanup with the SHA-256 pre-clean checks, the next file
                 read ahead (the application's default path)
    no-read-ahead  the same without reading the next file ahead
    multisample  the same with the multisample checks
    jdupes       jdupes -r -d -N, which compares bytes before deleting

The cleanup runs with a Trash that fails and usePrivilegedHelper on, so every
copy goes to its source folder's recovery folder, as on a volume without a
Trash. With --repeat N every run is made N times, the kinds taking turns, and
the medians are printed. Printed for each run: its seconds (the driver's own
figure for the cleanup, and the process's wall time), files/s, MB/s, the
driver's peak resident memory above its baseline, the ratio cleanup / jdupes,
and what the driver's process read during the cleanup (as a multiple of the
tree's bytes), its minor page faults and its system time.

Also printed for each tree: the hashing floor of the SHA-256 runs, the bytes
their checks must hash (every file of the tree once: each cleaned copy, and
the primary it shares with the other copies of its set) at the rate that
`openssl speed sha256` measures in the same run, each run's time over it
(target: the default run at most 1.1), and read-ahead over no-read-ahead
(target: at most 1). jdupes compares bytes instead, which costs less per byte
than any hash. Then the cleanup floor: the hashing floor plus the multisample
run, which makes the same moves and database edits without hashing, and each
SHA-256 run's time over it.
"""

import argparse
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_support import sha256_bytes_per_second, warm  # noqa: E402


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


def fresh_copy(pristine, target):
    shutil.rmtree(target, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, target], check=True)


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(folder, name)) for folder, _, files in os.walk(root) for name in files)


def run_cleanup(args, pristine, name, extra):
    tree = os.path.join(args.work, name)
    fresh_copy(pristine, tree)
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
    usage = re.search(r"during the cleanup \(whole process\): read (\d+) bytes in (\d+) calls, (\d+) minor faults, "
                      r"user ([\d.]+) s, system ([\d.]+) s", done.stdout)
    summary = [line for line in done.stdout.splitlines() if "Cleanup complete:" in line]
    if not figures or not usage:
        sys.exit("no figures from the driver:\n" + done.stdout)
    shutil.rmtree(tree, ignore_errors=True)
    return {"name": name, "seconds": float(figures.group(3)), "wall": wall, "files": int(figures.group(1)),
            "mb": float(figures.group(2)), "rss_kib": int(figures.group(6)), "read": int(usage.group(1)),
            "faults": int(usage.group(3)), "system": float(usage.group(5)),
            "summary": summary[-1] if summary else "(no summary line)"}


def run_jdupes(args, pristine):
    tree = os.path.join(args.work, "jdupes")
    fresh_copy(pristine, tree)
    warm(tree)
    start = time.monotonic()
    subprocess.run(["jdupes", "-r", "-d", "-N", "-q", tree], check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    shutil.rmtree(tree, ignore_errors=True)
    return wall


KINDS = [
    ("read-ahead", ["--hash-method", "sha256"]),
    ("no-read-ahead", ["--hash-method", "sha256", "--no-read-ahead"]),
    ("multisample", ["--hash-method", "multisample"]),
]


def median_run(samples):
    """The run of median seconds, its other figures medians too."""
    ordered = sorted(samples, key=lambda run: run["seconds"])
    run = dict(ordered[len(ordered) // 2])
    for key in ("wall", "read", "faults", "system", "rss_kib"):
        run[key] = statistics.median(sample[key] for sample in samples)
    return run


def measure_tree(args, copies):
    pristine = os.path.join(args.work, f"pristine-{copies}")
    if not os.path.isdir(pristine):
        total = make_tree(pristine, args.sets, copies, args.min_kib, args.max_kib, args.seed)
        print(f"tree: {args.sets} sets x {copies} copies, {total / 1e6:.1f} MB")
    samples = {name: [] for name, _ in KINDS}
    jdupes_samples = []
    for _ in range(args.repeat):
        for name, extra in KINDS:
            samples[name].append(run_cleanup(args, pristine, name, extra))
        jdupes_samples.append(run_jdupes(args, pristine))
    return {"copies": copies, "bytes": tree_bytes(pristine),
            "runs": [median_run(samples[name]) for name, _ in KINDS],
            "jdupes": statistics.median(jdupes_samples)}


def report(measured, sha256_rate):
    runs, jdupes, tree = measured["runs"], measured["jdupes"], measured["bytes"]
    print(f"sets of {measured['copies']} copies ({tree / 1e6:.0f} MB):")
    for run in runs:
        rate = run["files"] / run["seconds"] if run["seconds"] else 0
        mbps = run["mb"] / run["seconds"] if run["seconds"] else 0
        print(f"{run['name']:>14}: cleanup {run['seconds']:.2f} s (process {run['wall']:.2f} s), "
              f"{rate:.0f} files/s, {mbps:.1f} MB/s, peak RSS +{run['rss_kib'] / 1024:.1f} MiB, "
              f"cleanup/jdupes {run['seconds'] / jdupes:.2f} (process {run['wall'] / jdupes:.2f})")
        print(f"{'':>16}read {run['read'] / 1e6:.0f} MB ({run['read'] / tree:.2f} x the tree), "
              f"{run['faults']:.0f} minor faults, system {run['system']:.2f} s")
        print(f"{'':>16}{run['summary'].split('] ')[-1]}")
    print(f"{'jdupes -r -d -N':>14}: {jdupes:.2f} s")
    floor = tree / sha256_rate
    default, plain, moves = runs[0]["seconds"], runs[1]["seconds"], runs[2]["seconds"]
    print(f"{'sha256 floor':>14}: {floor:.2f} s ({tree / 1e6:.0f} MB at {sha256_rate / 1e6:.0f} MB/s); "
          f"floor/jdupes {floor / jdupes:.2f}; read-ahead (default)/floor {default / floor:.2f} (target 1.1), "
          f"no-read-ahead/floor {plain / floor:.2f}; read-ahead/no-read-ahead {default / plain:.2f} (target 1)")
    # The same moves, checks and database edits without the hashing: the
    # multisample run. Hashing on one thread after them is the cleanup's floor
    # when nothing overlaps.
    print(f"{'cleanup floor':>14}: {floor + moves:.2f} s (sha256 floor + multisample run); "
          f"read-ahead (default)/cleanup floor {default / (floor + moves):.2f}, "
          f"no-read-ahead/cleanup floor {plain / (floor + moves):.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sets", type=int, default=5000)
    parser.add_argument("--copies", default="2,3", help="numbers of copies per set, one tree each")
    parser.add_argument("--min-kib", type=int, default=4)
    parser.add_argument("--max-kib", type=int, default=4096)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    args.driver = os.path.abspath(args.driver)
    os.makedirs(args.work, exist_ok=True)
    measured = [measure_tree(args, int(copies)) for copies in args.copies.split(",")]
    sha256_rate = sha256_bytes_per_second(block=1 << 20, seconds=2)
    if not sha256_rate:
        sys.exit("openssl speed sha256 gave no rate: no hashing floor")
    for tree in measured:
        report(tree, sha256_rate)


if __name__ == "__main__":
    main()
