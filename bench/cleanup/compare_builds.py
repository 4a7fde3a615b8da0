#!/usr/bin/env python3
"""Times the same cleanup with several builds of cleanup_driver, side by side.

    compare_builds.py --work DIR --driver LABEL=PATH [--driver LABEL=PATH ...]
        [--mode symlink|trash] [--sets 1000] [--copies 2] [--kib 1024] [--rounds 5] [--seed 1]

Makes a seeded tree of SETS sets of COPIES identical files of KIB KiB each
under DIR/pristine-SETS-COPIES-KIB (kept for later calls). Each round runs every build once,
the order rotating from round to round; each run copies the tree afresh,
scans the copy into a fresh database and a fresh home (not timed), reads every
file once so the page cache is warm, then cleans it in MODE with the real
Trash of that home (symlink: each copy but the primary replaced by a link to
it, its original moved to the Trash; trash: each such copy moved to the
Trash) and the
SHA-256 checks. DIR should lie on the file system to measure: the tree, the
home (its Trash and the notes of replacements under way) and the database are
all there.

Printed: each build's cleanup seconds (the driver's own figure) per round, the
median, the median's milliseconds per file, and each build's median over the
first build's.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_support import warm  # noqa: E402


def make_tree(root, sets, copies, kib, seed):
    rng = random.Random(seed)
    for i in range(sets):
        data = rng.randbytes(kib * 1024)
        for copy in range(copies):
            folder = os.path.join(root, f"c{copy}", f"{i % 100:02d}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"f{i}.bin"), "wb") as out:
                out.write(data)


def run_once(args, pristine, label, driver):
    work = os.path.join(args.work, "run-" + label)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tree = os.path.join(work, "tree")
    subprocess.run(["cp", "-a", pristine, tree], check=True)
    database = os.path.join(work, "cleanup.db")
    home = os.path.join(work, "home")
    common = [driver, "--database", database, "--home", home, "--minimum-size", "0"]
    subprocess.run(common + ["--scan", "--no-clean", tree], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["sync"], check=True)
    warm(tree)
    done = subprocess.run(common + ["--mode", args.mode, "--hash-method", "sha256", tree], check=True,
                          capture_output=True, text=True)
    figures = re.search(r"cleaned (\d+) file\(s\), ([\d.]+) MB in ([\d.]+) s", done.stdout)
    if not figures or int(figures.group(1)) != args.sets * (args.copies - 1):
        sys.exit(f"{label}: not every copy was cleaned:\n" + done.stdout)
    shutil.rmtree(work, ignore_errors=True)
    return float(figures.group(3))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--driver", action="append", required=True, help="LABEL=PATH")
    parser.add_argument("--mode", choices=["symlink", "trash"], default="symlink")
    parser.add_argument("--sets", type=int, default=1000)
    parser.add_argument("--copies", type=int, default=2)
    parser.add_argument("--kib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    drivers = [tuple(text.split("=", 1)) for text in args.driver]
    if args.copies < 2:
        sys.exit("--copies: at least 2")
    pristine = os.path.join(args.work, f"pristine-{args.sets}-{args.copies}-{args.kib}")
    if not os.path.isdir(pristine):
        make_tree(pristine, args.sets, args.copies, args.kib, args.seed)
    samples = {label: [] for label, _ in drivers}
    for round_number in range(args.rounds):
        shift = round_number % len(drivers)
        for label, driver in drivers[shift:] + drivers[:shift]:
            seconds = run_once(args, pristine, label, driver)
            samples[label].append(seconds)
            print(f"round {round_number + 1} {label}: {seconds:.3f} s", flush=True)
    first = statistics.median(samples[drivers[0][0]])
    print(f"\n{args.mode}, {args.sets} sets of {args.copies} {args.kib} KiB copies, median of {args.rounds} rounds:")
    for label, _ in drivers:
        median = statistics.median(samples[label])
        print(f"  {label:>24}: {median:.3f} s, {median * 1000 / (args.sets * (args.copies - 1)):.2f} ms a file, "
              f"{median / first:.2f} x {drivers[0][0]}")


if __name__ == "__main__":
    main()
