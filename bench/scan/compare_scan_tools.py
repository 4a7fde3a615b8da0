#!/usr/bin/env python3
"""Times the scan against other duplicate finders on a generated tree.

    compare_scan_tools.py --driver BUILD/bench/scan/scan_driver \\
        --tree DIR --manifest FILE --work DIR [--min-size BYTES] [--rounds N]
        [--tools jdupes,rdfind,rmlint,fdupes] [--no-trace] [--json FILE]
        [--driver-args "--enumeration-workers 4 ..."]

The tree and manifest come from scan_tree_generator. Every tool is given the
same minimum size (default 102400 bytes, the scan's default) and otherwise
its default settings. The page cache is warmed first by reading the whole
tree; then each round runs, in an order that rotates from round to round:
    first     the scan into a fresh database,
    rescan    the scan again into the same database, tree unchanged,
    steady    a third scan, tree still unchanged,
    and each peer tool.
(The large same-size files that the first scan set apart after their head or
tail hash are recorded with that hash, so the rescan reads none of them.)
For each run it takes the wall time, the peak resident memory of the process
(ru_maxrss from wait4), the process's I/O counters (/proc/<pid>/io, read
after the process has exited and before it is reaped) and the load average
at its start. It prints the median of each figure and the ratios:
    first / fastest peer   (target below 1)
    rescan / first         (target at most 0.10; steady / first likewise)
    rescan / listing       (the floor of a rescan: a plain find printing every
                            entry's size and time, one stat each, as a rescan
                            must; run in every round as a baseline)
    rescan / walk          (the bare floor: bare_walk, built beside the
                            driver, walking the tree with getdents64 and one
                            fstatat per entry on the scan's default two
                            listing workers; also a baseline of every round)
    peak memory / rmlint's (target at most 1)
and the scan beside its floors:
    1. the rescan against the listing and the bare walk, as a whole process
       and as the scan call alone (in the application the database is open
       and the scan cache loaded since launch);
    2. the first scan's CPU time split into hashing (the bytes it read at
       the per-byte cost `openssl speed` measures for SHA-256 in this run) and
       everything else, against jdupes's; the floor is the hashing, reading
       those bytes from the page cache (the CPU cost per byte of 1 MiB reads
       of the tree's files, measured in this run) and the bare walk's CPU time;
    3. the first scan's peak resident memory against its floor and target
       as the driver prints them (--memory): the floor is the resident size
       before the scan (program, libraries, the open database) plus the
       program's and libraries' pages paged in during the scan plus SQLite's
       rise during the scan (its page cache holds the pages the scan's
       batches write), the target the floor + 4 MiB; with jdupes's peak, the
       make-up of the peak and the peak of each phase of the scan;
    4. the progress posts that reached the main thread (--progress): in all,
       per second of the scan and the most in any one second.
Then, unless --no-trace, it runs a first scan and two unchanged rescans
after it, the rescans under strace, and splits the bytes each read by file: the database (and its journal and
WAL) against the files of the tree (target: no file of the tree opened for
reading, no byte of it read).

Last it scores the duplicate sets of each tool's final round against the
manifest: sets found exactly, sets that join different contents, and for
each kind of crafted same-size group (files differing only in the head, the
tail, the middle samples or bytes no sample reads; below and above the 2 MiB
limit of whole-file hashing) how many variants the tool called a duplicate
of their base.
"""

import argparse
import collections
import json
import os
import re
import resource
import shlex
import shutil
import stat
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_support import sha256_bytes_per_second  # noqa: E402

PEERS = ["jdupes", "rdfind", "rmlint", "fdupes"]


def read_manifest(path):
    files = {}
    # Paths are bytes: undecodable ones are kept as the set readers keep them, so both sides compare.
    with open(path, encoding="utf-8", errors="surrogateescape") as stream:
        next(stream)
        for line in stream:
            rel, size, content, role, group = line.rstrip("\n").split("\t")
            files[rel] = {"size": int(size), "content": int(content), "role": role, "group": group}
    return files


def regular_files(tree):
    """(path, size) of every regular file below the tree, each folder's in name order. Links are not followed (a
    dangling or looping one cannot be opened) and FIFOs, sockets and devices are left out (opening a FIFO
    waits for a writer)."""
    for folder, _, names in os.walk(tree):
        for name in sorted(names):
            path = os.path.join(folder, name)
            try:
                status = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISREG(status.st_mode):
                yield path, status.st_size


def warm(tree):
    total = 0
    for path, _ in regular_files(tree):
        with open(path, "rb", buffering=0) as stream:
            while True:
                chunk = stream.read(1 << 20)
                if not chunk:
                    break
                total += len(chunk)
    return total


def proc_io(pid):
    figures = {}
    try:
        with open(f"/proc/{pid}/io", encoding="ascii") as stream:
            for line in stream:
                key, value = line.split(":")
                figures[key] = int(value)
    except OSError:
        pass
    return figures


def run(command, stdout_path, env=None):
    """Runs one command; returns wall seconds, rusage, I/O counters, exit status and load.

    The command is started through GNU time, a small process: a child forked
    straight from this interpreter would carry the interpreter's resident size
    into its own peak. The counters of /proc/<pid>/io of the time process
    include those of the command it reaped.
    """
    load = os.getloadavg()[0]
    measure = stdout_path + ".rusage"
    with open(stdout_path, "wb") as out:
        start = time.monotonic()
        process = subprocess.Popen(["/usr/bin/time", "-o", measure, "-f", "%M %x"] + command,
                                   stdout=out, stderr=subprocess.STDOUT, env=env)
        # Wait for the exit without reaping, so /proc/<pid>/io is still there.
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        wall = time.monotonic() - start
        io = proc_io(process.pid)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    with open(measure, encoding="ascii") as stream:
        maxrss, exit_code = stream.read().split("\n")[-2].split()
    return {
        "wall": wall,
        "user": usage.ru_utime,
        "sys": usage.ru_stime,
        "cpu": usage.ru_utime + usage.ru_stime,
        "maxrss_kib": int(maxrss),
        "io": io,
        "status": int(exit_code),
        "load": load,
    }


class Tools:
    def __init__(self, args):
        self.args = args
        self.tree = os.path.abspath(args.tree)
        self.work = os.path.abspath(args.work)
        self.database = os.path.join(self.work, "scan.sqlite")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                        XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                        XDG_STATE_HOME=os.path.join(self.home, ".local/state"))

    def output(self, name):
        return os.path.join(self.work, name + ".out")

    def sets_file(self, name):
        return os.path.join(self.work, name + ".sets")

    def driver_command(self, name):
        # Only the first scan's sets are scored; a rescan is timed without
        # the listing of the sets, which is the driver's, not the scan's.
        sets = ["--sets", self.sets_file(name)] if name == "first" else []
        return ([self.args.driver, "--database", self.database, "--minimum-size", str(self.args.min_size),
                 "--progress", "--memory"] + sets + shlex.split(self.args.driver_args) + [self.tree])

    def command(self, name):
        size = str(self.args.min_size)
        if name in ("first", "rescan", "steady"):
            return self.driver_command(name)
        if name == "jdupes":
            return ["jdupes", "-r", "-q", "-X", f"size+=:{size}", self.tree]
        if name == "rdfind":
            return ["rdfind", "-minsize", size, "-outputname", self.sets_file(name), self.tree]
        if name == "rmlint":
            return ["rmlint", "-T", "df", "-s", size, "-o", "json:" + self.sets_file(name), self.tree]
        if name == "fdupes":
            return ["fdupes", "-r", "-q", "-G", size, self.tree]
        if name == "listing":
            return ["find", self.tree, "-printf", "%s %T@ %i\n"]
        if name == "walk":
            return [os.path.join(os.path.dirname(self.args.driver), "bare_walk"), "--workers", "2", self.tree]
        raise ValueError(name)

    def before(self, name):
        if name == "first":
            for suffix in ("", "-wal", "-shm", "-journal"):
                try:
                    os.unlink(self.database + suffix)
                except FileNotFoundError:
                    pass

    def run(self, name):
        self.before(name)
        figures = run(self.command(name), self.output(name), self.env)
        if name in ("first", "rescan", "steady"):
            # The driver's own split: opening the database and loading the scan
            # cache (done once at launch by the application), and the scan.
            with open(self.output(name), encoding="utf-8", errors="replace") as stream:
                text = stream.read()
            match = SECONDS.search(text)
            if match:
                figures["open"], figures["scan"] = float(match.group(1)), float(match.group(2))
            for key, pattern in DRIVER_FIGURES.items():
                match = pattern.search(text)
                if match:
                    figures[key] = float(match.group(1))
        return figures

    def sets(self, name):
        """The duplicate sets a tool's last run reported, as lists of paths relative to the tree."""
        prefix = self.tree.rstrip("/") + "/"
        groups = []
        if name in ("first", "rescan", "jdupes", "fdupes"):
            path = self.sets_file(name) if name in ("first", "rescan") else self.output(name)
            current = []
            with open(path, encoding="utf-8", errors="surrogateescape") as stream:
                for line in stream:
                    line = line.rstrip("\n")
                    if line:
                        current.append(line)
                    elif current:
                        groups.append(current)
                        current = []
            if current:
                groups.append(current)
        elif name == "rdfind":
            by_id = collections.defaultdict(list)
            with open(self.sets_file(name), encoding="utf-8", errors="surrogateescape") as stream:
                for line in stream:
                    if line.startswith("#"):
                        continue
                    fields = line.rstrip("\n").split(" ", 7)
                    if len(fields) == 8:
                        by_id[abs(int(fields[1]))].append(fields[7])
            groups = [paths for paths in by_id.values() if len(paths) > 1]
        elif name == "rmlint":
            # Each set is its original followed by the rest. A set made only of
            # hard links of one file carries no checksum, so sets are told apart
            # by where each original starts, not by digest.
            groups = []
            # rmlint writes a path's bytes as they are, UTF-8 or not.
            with open(self.sets_file(name), encoding="utf-8", errors="surrogateescape") as stream:
                for entry in json.load(stream):
                    if entry.get("type") != "duplicate_file":
                        continue
                    if entry.get("is_original") or not groups:
                        groups.append([])
                    groups[-1].append(entry["path"])
        return [[p[len(prefix):] if p.startswith(prefix) else p for p in group] for group in groups]


def score(groups, manifest, min_size):
    """How a tool's sets compare with the manifest's contents."""
    truth = collections.defaultdict(set)
    for rel, entry in manifest.items():
        if entry["size"] >= min_size:
            truth[entry["content"]].add(rel)
    truth_sets = {frozenset(paths) for paths in truth.values() if len(paths) > 1}
    found = {frozenset(group) for group in groups}
    unknown = sum(1 for group in groups for rel in group if rel not in manifest)
    mixed = [group for group in groups if len({manifest[rel]["content"] for rel in group if rel in manifest}) > 1]
    # Crafted groups: was the variant put into a set with its base?
    set_of = {}
    for index, group in enumerate(groups):
        for rel in group:
            set_of[rel] = index
    crafted = collections.defaultdict(lambda: [0, 0])
    members = collections.defaultdict(dict)
    for rel, entry in manifest.items():
        if entry["role"] in ("base", "head", "tail", "middle", "unsampled"):
            members[entry["group"]][entry["role"] if entry["role"] == "base" else "variant"] = rel
    for group, roles in members.items():
        if "base" not in roles or "variant" not in roles or manifest[roles["base"]]["size"] < min_size:
            continue
        kind, size_class, _ = group.split("-")
        counts = crafted[f"{kind} {size_class}"]
        counts[1] += 1
        base, variant = set_of.get(roles["base"]), set_of.get(roles["variant"])
        if base is not None and base == variant:
            counts[0] += 1
    same_size_joined = sum(
        1 for group in mixed
        if any(manifest[rel]["role"] == "samesize" for rel in group if rel in manifest))
    return {
        "sets": len(found),
        "copies": sum(len(group) - 1 for group in groups),
        "truth_sets": len(truth_sets),
        "exact": len(found & truth_sets),
        "missed": len(truth_sets - found),
        "mixed": len(mixed),
        "samesize_joined": same_size_joined,
        "unknown_paths": unknown,
        "crafted": dict(crafted),
    }


SECONDS = re.compile(r"seconds: open and load cache ([0-9.]+), scan ([0-9.]+)")
DRIVER_FIGURES = {
    "scan_rchar": re.compile(r"reads during the scan \(whole process\): rchar (\d+)"),
    "posts": re.compile(r"progress posts: (\d+)"),
    "posts_per_second": re.compile(r"progress posts: \d+, ([0-9.]+) per second"),
    "posts_most_in_a_second": re.compile(r"at most (\d+) in one second"),
    "before_scan_mib": re.compile(r"before the scan ([0-9.]+) MiB"),
    "program_mib": re.compile(r"program and libraries ([0-9.]+)"),
    "floor_mib": re.compile(r"memory: floor ([0-9.]+) MiB"),
    "scan_peak_mib": re.compile(r"memory: floor .*?; peak ([0-9.]+) MiB"),
    "sqlite_rise_mib": re.compile(r"SQLite's rise during the scan ([0-9.]+)"),
    "paged_in_mib": re.compile(r"pages paged in during the scan ([0-9.]+)"),
    "target_mib": re.compile(r"target \(floor \+ [0-9]+ MiB\) ([0-9.]+) MiB"),
    "at_peak_resident": re.compile(r"memory at the peak .*?: resident ([0-9.]+) MiB"),
    "at_peak_files": re.compile(r"memory at the peak .*? = files mapped ([0-9.]+)"),
    "at_peak_sqlite": re.compile(r"memory at the peak .*? \+ SQLite ([0-9.]+)"),
    "at_peak_scan": re.compile(r"memory at the peak .*? \+ the scan's data ([0-9.]+)"),
    "at_peak_rest": re.compile(r"memory at the peak .*? \+ the rest ([0-9.]+)"),
    "scan_cache_mib": re.compile(r"memory: the scan cache holds ([0-9.]+) MiB"),
    "scan_cache_paths": re.compile(r"memory: the scan cache holds [0-9.]+ MiB for (\d+) paths"),
}


TRACE_LINE = re.compile(r"^(\d+)\s+(.*)$")
FD_CALL = re.compile(r"^(read|pread64|readv|preadv|preadv2)\(\d+<([^>]*)>")
RESUMED = re.compile(r"^<\.\.\. (read|pread64|readv|preadv|preadv2) resumed>.*=\s+(-?\d+)")
RESULT = re.compile(r"=\s+(-?\d+)")
OPENAT = re.compile(r'^openat\((?:AT_FDCWD(?:<[^>]*>)?|\d+<([^>]*)>), "((?:[^"\\]|\\.)*)", ([A-Z_|]+)')
MMAP = re.compile(r"^mmap\([^,]+, (\d+), [^,]+, [^,]+, \d+<([^>]*)>")


def trace_rescan(tools, name):
    """Runs an unchanged rescan under strace; splits the bytes it read by file."""
    trace = os.path.join(tools.work, name + ".strace")
    command = ["strace", "-f", "-qq", "-y", "-s", "0", "-o", trace,
               "-e", "trace=openat,read,pread64,readv,preadv,preadv2,mmap"] + tools.driver_command(name)
    figures = run(command, tools.output(name), tools.env)
    database = os.path.realpath(tools.database)
    tree = os.path.realpath(tools.tree).rstrip("/") + "/"
    read_bytes = collections.Counter()
    read_calls = collections.Counter()
    pending = {}
    tree_opens = 0
    tree_folder_opens = 0
    database_mmap = 0

    def kind(path):
        if path.startswith(database):
            return "database"
        if path.startswith(tree):
            return "tree"
        return "other"

    with open(trace, encoding="utf-8", errors="surrogateescape") as stream:
        for line in stream:
            match = TRACE_LINE.match(line)
            if not match:
                continue
            pid, call = match.groups()
            fd_call = FD_CALL.match(call)
            if fd_call:
                path = fd_call.group(2)
                if "<unfinished ...>" in call:
                    pending[pid] = path
                    continue
                result = RESULT.search(call[call.rfind(")"):])
                if result and int(result.group(1)) > 0:
                    read_bytes[kind(path)] += int(result.group(1))
                read_calls[kind(path)] += 1
                continue
            resumed = RESUMED.match(call)
            if resumed and pid in pending:
                path = pending.pop(pid)
                if int(resumed.group(2)) > 0:
                    read_bytes[kind(path)] += int(resumed.group(2))
                read_calls[kind(path)] += 1
                continue
            opened = OPENAT.match(call)
            if opened:
                folder, name, flags = opened.groups()
                path = name if name.startswith("/") or folder is None else folder.rstrip("/") + "/" + name
            if opened and kind(path + "/") == "tree":
                if "O_DIRECTORY" in flags:
                    tree_folder_opens += 1
                else:
                    tree_opens += 1
                continue
            mapped = MMAP.match(call)
            if mapped and kind(mapped.group(2)) == "database":
                database_mmap += int(mapped.group(1))
    os.unlink(trace)
    return {
        "status": figures["status"],
        "read_bytes": dict(read_bytes),
        "read_calls": dict(read_calls),
        "tree_file_opens": tree_opens,
        "tree_folder_opens": tree_folder_opens,
        "database_mmap_bytes": database_mmap,
    }


def read_speed(tree, min_size, limit=512 << 20, passes=3):
    """Bytes per CPU second of reading the tree's files from the page cache in 1 MiB reads: the best of a few
    passes over the same files, so that none of them is still being read from the disk."""
    paths = []
    total = 0
    for path, size in regular_files(tree):
        if size >= min_size and total < limit:
            paths.append(path)
            total += size
    buffer = bytearray(1 << 20)
    best = None
    for _ in range(passes):
        done = 0
        before = resource.getrusage(resource.RUSAGE_SELF)
        for path in paths:
            with open(path, "rb", buffering=0) as stream:
                while True:
                    got = stream.readinto(buffer)
                    if not got:
                        break
                    done += got
        after = resource.getrusage(resource.RUSAGE_SELF)
        seconds = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if done and seconds > 0:
            best = max(best or 0, done / seconds)
    return best


def floors(results, peers, ratio, median, rounds, tree, min_size):
    """The four figures of the scan beside their floors."""
    out = {}
    speed = sha256_bytes_per_second()
    reading = read_speed(tree, min_size)
    print("\nthe scan against its floors (medians of", rounds, "rounds)")
    # 1. The settled rescan against the listing and the bare walk.
    for name in ("rescan", "steady"):
        out[name] = {"process/listing": ratio(name, "listing"), "scan/listing": ratio(name, "listing", "scan_or_wall"),
                     "process/walk": ratio(name, "walk"), "scan/walk": ratio(name, "walk", "scan_or_wall")}
    print(f"  1. rescan / find listing: whole process {out['rescan']['process/listing']:.3f}, the scan call alone "
          f"{out['rescan']['scan/listing']:.3f} (target <= 0.6); against the bare walk (floor): "
          f"{out['rescan']['process/walk']:.3f} and {out['rescan']['scan/walk']:.3f}; the process besides the scan "
          f"call (start, opening and checking the database, loading the scan cache, exit): "
          f"{median('rescan', 'wall') - median('rescan', 'scan'):.3f}s")
    # 2. CPU of the first scan: hashing and everything else.
    cpu = statistics.median(r["cpu"] for r in results["first"])
    read = statistics.median(r.get("scan_rchar", 0) for r in results["first"])
    walk_cpu = statistics.median(r["cpu"] for r in results["walk"])
    if speed and reading:
        hashing = read / speed
        copying = read / reading
        floor = hashing + copying + walk_cpu
        out["cpu"] = {"first": cpu, "hashing": hashing, "reading": copying, "other": cpu - hashing, "walk": walk_cpu,
                      "floor": floor, "sha256_bytes_per_second": speed, "read_bytes_per_cpu_second": reading}
        line = (f"  2. first scan CPU {cpu:.2f}s = hashing {hashing:.2f}s ({read / 2**20:.0f} MiB read at the "
                f"{speed / 1e6:.0f} MB/s of openssl's SHA-256 now) + everything else {cpu - hashing:.2f}s, of which "
                f"reading those bytes from the page cache {copying:.2f}s ({reading / 1e6:.0f} MB per CPU second "
                f"now); floor (hashing + reading + the bare walk's CPU {walk_cpu:.2f}s) {floor:.2f}s")
        if "jdupes" in peers:
            jdupes_cpu = statistics.median(r["cpu"] for r in results["jdupes"])
            out["cpu"]["jdupes"] = jdupes_cpu
            line += (f"; / jdupes's {jdupes_cpu:.2f}s: first {ratio('first', 'jdupes', 'cpu'):.3f} (target <= 1), "
                     f"floor {floor / jdupes_cpu:.3f}")
        print(line)
    # 3. Peak memory of the first scan against its floor, from the driver:
    # the peak when the scan ended, before the driver lists the sets it
    # prints (the whole process's peak counts that listing too).
    process_peak = median("first", "maxrss_kib") / 1024
    peak = statistics.median(r.get("scan_peak_mib", 0) for r in results["first"]) or process_peak
    before = statistics.median(r.get("before_scan_mib", 0) for r in results["first"])
    program = statistics.median(r.get("program_mib", 0) for r in results["first"])
    rise = statistics.median(r.get("sqlite_rise_mib", 0) for r in results["first"])
    paged_in = statistics.median(r.get("paged_in_mib", 0) for r in results["first"])
    floor = statistics.median(r.get("floor_mib", 0) for r in results["first"])
    target = statistics.median(r.get("target_mib", 0) for r in results["first"])
    out["memory"] = {"peak": peak, "process_peak": process_peak, "before_scan": before, "program": program,
                     "paged_in": paged_in, "sqlite_rise": rise, "floor": floor, "target": target}
    line = (f"  3. first scan peak {peak:.1f} MiB (the whole process, listing the sets after it: "
            f"{process_peak:.1f} MiB); floor {floor:.1f} MiB = before the scan {before:.1f} MiB (program "
            f"and libraries {program:.1f} MiB after it) + the program's pages paged in during the scan "
            f"{paged_in:.1f} MiB + SQLite's rise during the scan {rise:.1f} MiB; "
            f"{peak - floor:.1f} MiB above the floor; target (floor + 4 MiB) {target:.1f} MiB: peak / target "
            f"{peak / target if target else 0:.3f} (target <= 1)")
    if "jdupes" in peers:
        jdupes_peak = median("jdupes", "maxrss_kib") / 1024
        out["memory"]["jdupes"] = jdupes_peak
        line += (f"; / jdupes's {jdupes_peak:.1f} MiB: first {ratio('first', 'jdupes', 'maxrss_kib'):.3f}, "
                 f"floor {floor / jdupes_peak:.3f}")
    print(line)
    at_peak = {key: statistics.median(r.get(key, 0) for r in results["first"])
               for key in ("at_peak_resident", "at_peak_files", "at_peak_sqlite", "at_peak_scan", "at_peak_rest")}
    out["memory"]["at_peak"] = at_peak
    print(f"     at its peak (sampled): resident {at_peak['at_peak_resident']:.1f} MiB = program and libraries "
          f"{at_peak['at_peak_files']:.1f} + SQLite {at_peak['at_peak_sqlite']:.1f} + the scan's own data "
          f"{at_peak['at_peak_scan']:.1f} (scan cache, file lists, read buffers, queued writes) + the rest "
          f"{at_peak['at_peak_rest']:.1f} (free room malloc keeps resident, stacks); the peak of each phase is in "
          f"the driver's lines below")
    cache_mib = statistics.median(r.get("scan_cache_mib", 0) for r in results["first"])
    cache_paths = statistics.median(r.get("scan_cache_paths", 0) for r in results["first"])
    out["memory"]["scan_cache"] = {"mib": cache_mib, "paths": cache_paths}
    if cache_paths:
        print(f"     of which the scan cache, once the scan has ended: {cache_mib:.1f} MiB for {cache_paths:.0f} "
              f"paths ({cache_mib * 1048576 / cache_paths:.0f} bytes a path)")
    # 4. Progress posts that reached the main thread.
    for name in ("first", "rescan"):
        out[f"posts {name}"] = {key: statistics.median(r.get(key, 0) for r in results[name])
                                for key in ("posts", "posts_per_second", "posts_most_in_a_second")}
    print("  4. progress posts reaching the main thread: " + "; ".join(
        f"{name} {out[f'posts {name}']['posts']:.0f} in all, {out[f'posts {name}']['posts_per_second']:.0f} per "
        f"second, at most {out[f'posts {name}']['posts_most_in_a_second']:.0f} in one second"
        for name in ("first", "rescan")))
    return out


def driver_lines(tools, name):
    with open(tools.output(name), encoding="utf-8", errors="replace") as stream:
        return stream.read().rstrip("\n").splitlines()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", help="the scan driver; without it only the peers run")
    parser.add_argument("--tree", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--min-size", type=int, default=102400)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tools", default=",".join(PEERS))
    parser.add_argument("--no-trace", action="store_true")
    parser.add_argument("--no-warm", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--driver-args", default="",
                        help="further options of the scan driver, the same for every scan (default: none)")
    args = parser.parse_args()

    peers = [name for name in args.tools.split(",") if name]
    for name in peers:
        if name not in PEERS or not shutil.which(name):
            sys.exit(f"{name}: not a known peer or not installed (scripts/install-deps --bench)")
    os.makedirs(args.work, exist_ok=True)
    tools = Tools(args)
    manifest = read_manifest(args.manifest)

    print(f"tree {tools.tree}: {len(manifest)} files, "
          f"{sum(e['size'] for e in manifest.values()) / 2**30:.2f} GiB; minimum size {args.min_size} bytes")
    ours = ["first", "rescan", "steady"] if args.driver else []
    baselines = ["listing", "walk"] if args.driver else []
    for name in ours + peers + baselines:
        print(f"  {name:7} {' '.join(tools.command(name))}")
    if not args.no_warm:
        start = time.monotonic()
        warmed = warm(tools.tree)
        print(f"warmed the page cache: {warmed / 2**30:.2f} GiB in {time.monotonic() - start:.1f}s")

    # Rounds: the scan's first run and its rescan stay together (the rescan
    # needs the first run's database); the peers rotate around them.
    results = collections.defaultdict(list)
    for round_number in range(args.rounds):
        order = ([ours] if ours else []) + [[name] for name in peers + baselines]
        shift = round_number % len(order)
        order = order[shift:] + order[:shift]
        for names in order:
            for name in names:
                figures = tools.run(name)
                results[name].append(figures)
                print(f"round {round_number + 1} {name:7} wall {figures['wall']:7.2f}s  "
                      f"cpu {figures['user'] + figures['sys']:7.2f}s  rss {figures['maxrss_kib'] / 1024:8.1f} MiB  "
                      f"rchar {figures['io'].get('rchar', 0) / 2**20:9.1f} MiB  load {figures['load']:.1f}  "
                      f"exit {figures['status']}", flush=True)

    def median(name, key):
        return statistics.median(run[key] for run in results[name])

    print("\nmedians over", args.rounds, "rounds (load average at the start of each run: "
          f"{min(r['load'] for rs in results.values() for r in rs):.1f} to "
          f"{max(r['load'] for rs in results.values() for r in rs):.1f})")
    print(f"  {'tool':7} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9} {'rchar MiB':>10} {'read_bytes':>10}")
    for name in ours + peers + baselines:
        print(f"  {name:7} {median(name, 'wall'):8.2f} "
              f"{statistics.median(r['user'] + r['sys'] for r in results[name]):8.2f} "
              f"{median(name, 'maxrss_kib') / 1024:9.1f} "
              f"{statistics.median(r['io'].get('rchar', 0) for r in results[name]) / 2**20:10.1f} "
              f"{statistics.median(r['io'].get('read_bytes', 0) for r in results[name]) / 2**20:10.1f}")

    # Ratios pair by pair within a round, then their median.
    def ratio(a, b, key="wall"):
        def value(run):
            return run.get("scan", run["wall"]) if key == "scan_or_wall" else run[key]
        return statistics.median(value(x) / value(y) for x, y in zip(results[a], results[b]) if value(y) > 0)

    report = {"medians": {}, "ratios": {}, "runs": results}
    for name in ours + peers:
        report["medians"][name] = {key: median(name, key) for key in ("wall", "maxrss_kib")}
    print("\nratios (median of the per-round ratios)")
    if ours and peers:
        fastest = min(peers, key=lambda name: median(name, "wall"))
        for name in peers:
            report["ratios"][f"first/{name}"] = ratio("first", name)
            report["ratios"][f"first/{name} cpu"] = ratio("first", name, "cpu")
            print(f"  first scan / {name:7} wall {ratio('first', name):6.3f}   cpu {ratio('first', name, 'cpu'):6.3f}")
        print(f"  first scan / fastest peer ({fastest}): {ratio('first', fastest):.3f}  (target < 1)")
        report["ratios"]["first/fastest"] = ratio("first", fastest)
    if ours:
        for name in ("rescan", "steady"):
            report["ratios"][f"{name}/first"] = ratio(name, "first")
            report["ratios"][f"{name}/first in-process scan"] = ratio(name, "first", "scan")
            print(f"  {name} / first scan wall: {ratio(name, 'first'):.3f}  (target <= 0.10); "
                  f"the scan call alone, without opening the database and loading the cache: "
                  f"{ratio(name, 'first', 'scan'):.3f}")
        for name in ("rescan", "steady"):
            report["ratios"][f"{name}/listing"] = ratio(name, "listing")
            print(f"  {name} / listing the tree with find: {ratio(name, 'listing'):.3f}")
        for name in ("rescan", "steady"):
            report["ratios"][f"{name}/walk"] = ratio(name, "walk")
            print(f"  {name} / the bare two-worker walk (floor): {ratio(name, 'walk'):.3f}")
        report["ratios"]["walk/listing"] = ratio("walk", "listing")
        print(f"  the bare walk / listing with find: {ratio('walk', 'listing'):.3f}")
        report["ratios"]["listing/first"] = ratio("listing", "first")
        print(f"  listing the tree with find / first scan: {ratio('listing', 'first'):.3f}")
    if ours and "rmlint" in peers:
        report["ratios"]["peak/rmlint"] = ratio("first", "rmlint", "maxrss_kib")
        print(f"  first scan peak memory / rmlint's: {ratio('first', 'rmlint', 'maxrss_kib'):.3f}  (target <= 1)")
        print(f"  rescan peak memory / rmlint's:     {ratio('rescan', 'rmlint', 'maxrss_kib'):.3f}")

    if ours:
        report["floors"] = floors(results, peers, ratio, median, args.rounds, tools.tree, args.min_size)

    if ours:
        print("\nthe scan's own lines, last first scan:")
        for line in driver_lines(tools, "first"):
            print("  " + line)
        for name in ("rescan", "steady"):
            print(f"last {name}:")
            for line in driver_lines(tools, name):
                print("  " + line)

    if ours and not args.no_trace:
        tools.run("first")
        print("\nunchanged rescans after a first scan, under strace (read, pread64, readv, preadv*; "
              "mmap of the database):")
        report["trace"] = {}
        for name in ("rescan-traced", "steady-traced"):
            traced = trace_rescan(tools, name)
            report["trace"][name] = traced
            print(f"  {name}:")
            for what in ("database", "tree", "other"):
                print(f"    {what:8} {traced['read_bytes'].get(what, 0):>14,} bytes in "
                      f"{traced['read_calls'].get(what, 0):>8,} calls")
            print(f"    files of the tree opened: {traced['tree_file_opens']} "
                  f"(folders listed: {traced['tree_folder_opens']}); "
                  f"database mapped: {traced['database_mmap_bytes']:,} bytes; exit {traced['status']}")

    print("\nduplicate sets of the last round against the manifest")
    kinds = [f"{kind} {size}" for size in ("small", "large") for kind in ("head", "tail", "middle", "unsampled")]
    header = "  " + f"{'tool':7} {'sets':>6} {'copies':>7} {'exact':>6} {'missed':>6} {'mixed':>6}  " + \
        "  ".join(f"{k:>15}" for k in kinds)
    print("  variant called a duplicate of its base, per kind of group (small: below 2 MiB, hashed whole)")
    print(header)
    report["scores"] = {}
    for name in ours[:1] + peers:
        result = score(tools.sets(name), manifest, args.min_size)
        report["scores"][name] = result
        cells = "  ".join(f"{'%d of %d' % tuple(result['crafted'].get(k, (0, 0))):>15}" for k in kinds)
        print(f"  {name:7} {result['sets']:6} {result['copies']:7} {result['exact']:6} {result['missed']:6} "
              f"{result['mixed']:6}  {cells}")
    truth = score([], manifest, args.min_size)["truth_sets"]
    print(f"  (the manifest holds {truth} sets of identical files at or above the minimum size)")

    if args.json:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(report, stream, indent=1, default=str)


if __name__ == "__main__":
    main()
