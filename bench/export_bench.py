#!/usr/bin/env python3
"""Times `pelko export` against xmllint, and the export piped into clickhouse-client
against clickhouse-client ingesting the same rows from a file.

Usage: export_bench.py --pelko TOOL --dir DIR [--megabytes 400] [--runs 5]

Writes (once) a report of about MEGABYTES MB in the library's format into DIR
(make_report.py), then, RUNS times and interleaved:
  - `xmllint --stream --noout FILE` and `pelko export --format ndjson FILE`,
    output to /dev/null;
  - with a private clickhouse-server on loopback (clickhouse_server.py):
    `clickhouse-client --query "INSERT ... FORMAT JSONEachRow" < ROWS` (the
    export's rows written to a file beforehand) and
    `pelko export FILE | clickhouse-client --query "INSERT ..."`, each into a
    fresh table, whose row count is checked.
Prints the median wall time and spread of each, the ratios of the medians and
the medians of the same-round ratios, against the targets: export within 2x
xmllint, the pipe within 1.3x the ingest from a file.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import clickhouse_server  # noqa: E402

EXPORT_TARGET = 2.0
PIPE_TARGET = 1.3
TABLE = """CREATE TABLE bench_uses (source String, application Nullable(String), feature_code String,
  interface Nullable(String), action String, time Int64, time_text String, use_id String)
  ENGINE = MergeTree() ORDER BY (source, use_id)"""
INSERT = "INSERT INTO bench_uses FORMAT JSONEachRow"


def timed(command, **kw):
    start = time.monotonic()
    shell = isinstance(command, str)
    r = subprocess.run(command, shell=shell, executable="/bin/bash" if shell else None, **kw)
    seconds = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("failed (%d): %s" % (r.returncode, command))
    return seconds


def generate(path, megabytes):
    count_file = path + ".uses"
    if not (os.path.exists(path) and os.path.exists(count_file)):
        out = subprocess.run([sys.executable, os.path.join(HERE, "make_report.py"), path, str(megabytes)],
                             check=True, capture_output=True, text=True).stdout
        with open(count_file, "w") as f:
            f.write(out)
    with open(count_file) as f:
        return int(f.read())


def show(times, base, names):
    print("\n%-44s %9s %17s %9s %11s" % ("command (%d runs)" % len(times[base]), "median s", "min-max s",
                                         "÷ base", "same-round"))
    for name in names:
        t = times[name]
        rounds = statistics.median(a / b for a, b in zip(t, times[base]))
        print("%-44s %9.2f %8.2f-%-8.2f %9.2f %11.2f" % (name, statistics.median(t), min(t), max(t),
                                                        statistics.median(t) / statistics.median(times[base]),
                                                        rounds))
    return statistics.median(times[names[-1]]) / statistics.median(times[base])


def quoted(word):
    return "'" + word.replace("'", "'\\''") + "'"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--megabytes", type=float, default=400)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    os.environ["TZ"] = "UTC"
    path = os.path.join(args.dir, "report-%gMB.xml" % args.megabytes)
    uses = generate(path, args.megabytes)
    rows = os.path.join(args.dir, "rows.ndjson")
    with open(rows, "wb") as out:
        timed([args.pelko, "export", path], stdout=out)
    print("report: %s, %.1f MB, %d uses; rows %.1f MB" % (path, os.path.getsize(path) / 1e6, uses,
                                                          os.path.getsize(rows) / 1e6))

    alone = {"xmllint --stream --noout": ["xmllint", "--stream", "--noout", path],
             "pelko export (ndjson)": [args.pelko, "export", path]}
    times = {name: [] for name in alone}
    for _ in range(args.runs):
        for name, argv in alone.items():
            with open(os.devnull, "wb") as null:
                times[name].append(timed(argv, stdout=null))
    export_ratio = show(times, "xmllint --stream --noout", list(alone))

    server = clickhouse_server.Server(os.path.join(args.dir, "clickhouse"))
    try:
        server.start()
        server.wait_ready()
        client = " ".join(quoted(w) for w in server.client_command(INSERT))
        ingest = {"clickhouse-client < rows": "%s < %s" % (client, quoted(rows)),
                  "pelko export | clickhouse-client": "set -o pipefail; %s export %s | %s" % (
                      quoted(args.pelko), quoted(path), client)}
        times = {name: [] for name in ingest}
        for _ in range(args.runs):
            for name, command in ingest.items():
                server.query("DROP TABLE IF EXISTS bench_uses")
                server.query(TABLE)
                times[name].append(timed(command))
                stored = int(server.query("SELECT count() FROM bench_uses"))
                if stored != uses:
                    sys.exit("%s stored %d rows of %d" % (name, stored, uses))
        pipe_ratio = show(times, "clickhouse-client < rows", list(ingest))
        for name in ingest:
            print("%-44s %9.0f rows/s" % (name, uses / statistics.median(times[name])))
    finally:
        server.stop()

    print("\nexport %.2f x xmllint (target <= %.1f): %s" % (export_ratio, EXPORT_TARGET,
                                                         "met" if export_ratio <= EXPORT_TARGET else "MISSED"))
    print("pipe %.2f x ingest from a file (target <= %.1f): %s" % (pipe_ratio, PIPE_TARGET,
                                                                   "met" if pipe_ratio <= PIPE_TARGET else "MISSED"))
    return 0 if export_ratio <= EXPORT_TARGET and pipe_ratio <= PIPE_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
