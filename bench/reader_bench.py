#!/usr/bin/env python3
"""Times the tool's report reader on a large generated report against xmllint.

Usage: reader_bench.py --pelko TOOL --dir DIR [--megabytes 400] [--runs 5]

Writes (once) a report of about MEGABYTES MB in the library's format into DIR
(make_report.py), checks that `pelko summary` counts every use the generator
wrote, then runs `xmllint --stream --noout`, `pelko summary`, `pelko export`
(NDJSON and CSV) on it RUNS times, interleaved, output to /dev/null. Prints the
median wall time, its spread, the peak resident memory of each, the ratios of
the medians against xmllint and the medians of the ratios within one round,
and whether summary meets its targets: at most 64 MiB and 3 times xmllint.

Then (or alone, with --bounds-only) it measures the peak memory of `pelko
summary` on runs of comments and processing instructions: a million of each
in a row, a million comments inside one field, and a thousand runs of a
thousand, each followed by a use; every one is read in full. The reader's
memory must not grow with the run (target: at most 64 MiB).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MEMORY_TARGET_MIB = 64
TIME_TARGET_RATIO = 3.0


def measure(argv, env, scratch):
    """(seconds, peak resident MiB) of one run, output thrown away. The peak
    comes from /usr/bin/time: the rusage of a child forked from Python counts
    Python's own pages from before the exec."""
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", scratch, *argv], stdout=null, env=env)
        seconds = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("failed: %s" % " ".join(argv))
    with open(scratch) as f:
        return seconds, int(f.read().split()[-1]) / 1024.0


def generate(path, megabytes):
    count_file = path + ".uses"
    if not (os.path.exists(path) and os.path.exists(count_file)):
        out = subprocess.run([sys.executable, os.path.join(HERE, "make_report.py"), path, str(megabytes)],
                             check=True, capture_output=True, text=True).stdout
        with open(count_file, "w") as f:
            f.write(out)
    with open(count_file) as f:
        return int(f.read())


BOUNDS_HEADER = '<?xml version="1.0" encoding="UTF-8"?>\n<UsageReport>'
BOUNDS_USE = "<App_GUI><featureCode>A</featureCode><trackTime>0</trackTime></App_GUI>"
RUN = 1000
BOUNDS_CASES = [  # name, body between the root tags, uses the summary must count
    ("1M empty comments in a row", "<!---->" * 1000000 + BOUNDS_USE, 1),
    ("1M processing instructions in a row", "<?p?>" * 1000000 + BOUNDS_USE, 1),
    ("1M comments between text in a field",
     "<App_GUI><featureCode>" + "x<!---->" * 1000000 + "</featureCode><trackTime>0</trackTime></App_GUI>", 1),
    ("1000 runs of %d comments, each before a use" % RUN, ("<!---->" * RUN + BOUNDS_USE) * 1000, 1000),
    ("1000 runs of %d PIs, each before a use" % RUN, ("<?p?>" * RUN + BOUNDS_USE) * 1000, 1000),
]


def bounds(pelko, folder):
    """Peak memory of summary on runs of comments and PIs; True when all stay flat."""
    env = dict(os.environ, TZ="UTC")
    flat = True
    print("\n%-48s %9s %10s %s" % ("input", "MB", "peak MiB", "result"))
    for index, (name, body, uses) in enumerate(BOUNDS_CASES):
        path = os.path.join(folder, "runs-%d.xml" % index)
        with open(path, "w") as f:
            f.write(BOUNDS_HEADER + body + "</UsageReport>\n")
        scratch = os.path.join(folder, "time.out")
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", scratch, pelko, "summary", path, "--format", "json"],
                           env=env, capture_output=True, text=True)
        with open(scratch) as f:
            mib = int(f.read().split()[-1]) / 1024.0
        counted = json.loads(r.stdout)["total"]["uses"] if r.returncode == 0 else None
        result = "refused: " + r.stderr.strip().split(": ", 2)[-1] if counted is None else "%d uses" % counted
        right = counted == uses and mib <= MEMORY_TARGET_MIB
        flat = flat and right
        print("%-48s %9.1f %10.1f %s%s" % (name, os.path.getsize(path) / 1e6, mib, result, "" if right else "  WRONG"))
        os.unlink(path)
    print("reader memory on comment and PI runs (target <= %d MiB): %s" % (MEMORY_TARGET_MIB,
                                                                         "met" if flat else "MISSED"))
    return flat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--megabytes", type=float, default=400)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bounds-only", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    if args.bounds_only:
        return 0 if bounds(args.pelko, args.dir) else 1
    path = os.path.join(args.dir, "report-%gMB.xml" % args.megabytes)
    uses = generate(path, args.megabytes)
    env = dict(os.environ, TZ="UTC")
    summary = json.loads(subprocess.run([args.pelko, "summary", path, "--format", "json"], env=env, check=True,
                                        capture_output=True).stdout)
    if summary["total"]["uses"] != uses:
        sys.exit("summary counted %d uses, the generator wrote %d" % (summary["total"]["uses"], uses))
    size = os.path.getsize(path)
    print("report: %s, %.1f MB, %d uses; summary counts them all" % (path, size / 1e6, uses))

    commands = {
        "xmllint --stream --noout": ["xmllint", "--stream", "--noout", path],
        "pelko summary": [args.pelko, "summary", path],
        "pelko export (ndjson)": [args.pelko, "export", path],
        "pelko export --format csv": [args.pelko, "export", "--format", "csv", path],
    }
    times = {name: [] for name in commands}
    memory = {name: [] for name in commands}
    for _ in range(args.runs):  # interleaved, so that a noisy moment hits every command alike
        for name, argv in commands.items():
            seconds, mib = measure(argv, env, os.path.join(args.dir, "time.out"))
            times[name].append(seconds)
            memory[name].append(mib)

    base = "xmllint --stream --noout"
    print("\n%-28s %9s %17s %10s %9s %11s" % ("command (%d runs)" % args.runs, "median s", "min-max s",
                                               "peak MiB", "÷ xmllint", "same-round"))
    for name in commands:
        t = times[name]
        rounds = statistics.median(a / b for a, b in zip(t, times[base]))
        print("%-28s %9.2f %8.2f-%-8.2f %10.1f %9.2f %11.2f" % (
            name, statistics.median(t), min(t), max(t), max(memory[name]),
            statistics.median(t) / statistics.median(times[base]), rounds))

    ratio = statistics.median(times["pelko summary"]) / statistics.median(times[base])
    peak = max(memory["pelko summary"])
    print("\nsummary peak memory %.1f MiB (target <= %d): %s" % (peak, MEMORY_TARGET_MIB,
                                                                 "met" if peak <= MEMORY_TARGET_MIB else "MISSED"))
    print("summary time %.2f x xmllint (target <= %.0f): %s" % (ratio, TIME_TARGET_RATIO,
                                                              "met" if ratio <= TIME_TARGET_RATIO else "MISSED"))
    print("throughput: summary %.0f MB/s, xmllint %.0f MB/s" % (size / 1e6 / statistics.median(times["pelko summary"]),
                                                                size / 1e6 / statistics.median(times[base])))
    flat = bounds(args.pelko, args.dir)
    return 0 if peak <= MEMORY_TARGET_MIB and ratio <= TIME_TARGET_RATIO and flat else 1


if __name__ == "__main__":
    sys.exit(main())
