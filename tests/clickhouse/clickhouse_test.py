#!/usr/bin/env python3
"""Loads the exports of three report files into a real ClickHouse server and checks the counts.

Usage: clickhouse_test.py --pelko TOOL --host HOST --readme README.md --work DIR

HOST is the tool tests' report host (tests/tool/reportHost.cpp): three host runs
write three report files through the library. The test starts Debian's
clickhouse-server on 127.0.0.1 with a private data folder under DIR and free
ports, creates the table of the README's "Many machines" section, ingests each
file with `pelko export --format ndjson --source HOST FILE | clickhouse-client
... FORMAT JSONEachRow`, runs the README's queries, and checks that the counts
per feature and per source equal `pelko summary`'s and the uses tracked. The
server is stopped by its process id however the test ends.
"""

import argparse
import collections
import datetime
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

SERVER = "/usr/sbin/clickhouse-server"
CLIENT = "/usr/bin/clickhouse-client"
PACKAGED = "/etc/clickhouse-server"
START_SECONDS = 60
ZONE = "Europe/Berlin"  # the zone the hosts write in, and the tool reads in
INTERFACES = {0: "GUI", 1: "CLI", 2: "SNMP", 3: "WMI", 4: None, 9: ""}
FEATURES = ["Login", "Backup & Restore", "a\rb", 'comma, "quote"', "tab\there", "Caf\u00e9 \U0001F600"]
WINDOW = (1712000000, 1716000000)


def hexed(text):
    data = text.encode("utf-8")
    return data.hex() if data else "."


def die_with_parent():
    """In the server's child: the kernel kills it should this script die without stopping it."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """clickhouse-server with its own config, data and ports, stopped by its pid."""

    def __init__(self, folder):
        self.folder = folder
        self.process = None
        self.tcp_port = free_port()
        self.http_port = free_port()

    def configure(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        shutil.copy(os.path.join(PACKAGED, "users.xml"), os.path.join(self.folder, "users.xml"))
        tree = ET.parse(os.path.join(PACKAGED, "config.xml"))
        root = tree.getroot()
        data = os.path.join(self.folder, "data") + "/"
        settings = {
            "logger/log": os.path.join(self.folder, "server.log"),
            "logger/errorlog": os.path.join(self.folder, "error.log"),
            "logger/level": "warning",
            "path": data,
            "tmp_path": data + "tmp/",
            "user_files_path": data + "user_files/",
            "format_schema_path": data + "format_schemas/",
            "tcp_port": str(self.tcp_port),
            "http_port": str(self.http_port),
            "users_config": os.path.join(self.folder, "users.xml"),
            "timezone": "UTC",
            "mark_cache_size": str(64 << 20),
            "uncompressed_cache_size": str(64 << 20),
        }
        for tag in ("listen_host", "interserver_http_port", "https_port", "tcp_port_secure"):
            for element in root.findall(tag):
                root.remove(element)
        ET.SubElement(root, "listen_host").text = "127.0.0.1"
        for path, value in settings.items():
            element = root.find(path)
            if element is None:
                parent = root.find(path.rsplit("/", 1)[0]) if "/" in path else root
                element = ET.SubElement(parent, path.rsplit("/", 1)[-1])
            element.text = value
        tree.write(os.path.join(self.folder, "config.xml"))

    def start(self):
        self.configure()
        self.output = open(os.path.join(self.folder, "stdout.log"), "wb")
        self.process = subprocess.Popen([SERVER, "--config-file=" + os.path.join(self.folder, "config.xml")],
                                        stdout=self.output, stderr=subprocess.STDOUT, cwd=self.folder,
                                        preexec_fn=die_with_parent)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("clickhouse-server exited with %d:\n%s" % (self.process.returncode, self.log()))
            r = subprocess.run(self.client_command("SELECT 1"), capture_output=True, timeout=30)
            if r.returncode == 0 and r.stdout.strip() == b"1":
                return
            time.sleep(0.3)
        raise AssertionError("clickhouse-server did not answer within %d s:\n%s" % (START_SECONDS, self.log()))

    def log(self):
        texts = []
        for name in ("stdout.log", "error.log"):
            try:
                with open(os.path.join(self.folder, name), errors="replace") as f:
                    texts.append(f.read()[-3000:])
            except OSError:
                pass
        return "\n".join(texts)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait(timeout=30)

    def client_command(self, query):
        return [CLIENT, "--host", "127.0.0.1", "--port", str(self.tcp_port), "--query", query]

    def query(self, sql):
        r = subprocess.run(self.client_command(sql), capture_output=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("query failed: %s\n%s" % (sql, r.stderr.decode(errors="replace")))
        return r.stdout

    def rows(self, sql):
        """The rows of a query, read as JSONEachRow."""
        out = self.query(sql + " FORMAT JSONEachRow").decode("utf-8")
        return [json.loads(line) for line in out.splitlines()]


def readme_sql(readme):
    """The SQL blocks of the README's "Many machines" section, in order."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    section = text.split("\n## Many machines\n", 1)[1].split("\n## ", 1)[0]
    return [block.strip() for block in re.findall(r"```sql\n(.*?)```", section, re.S)]


def plan_installations(rng):
    """Three installations: {source: [(app, feature, interface, op, time)]}."""
    plan = {}
    for number, app in enumerate(["Storage", "Storage Manager", "Monitor"]):
        uses = []
        for _ in range(120 + 40 * number):
            uses.append((app, rng.choice(FEATURES), rng.choice(list(INTERFACES)), rng.choice([0, 1]),
                         rng.randrange(1710000000, 1718000000)))
        plan["host-%c" % "abc"[number]] = uses
    return plan


def write_report(host, path, uses):
    lines = ["track %s %s %d %d %d" % (hexed(a), hexed(f), i, o, t) for a, f, i, o, t in uses]
    lines += ["report %s" % hexed(path), "window %s %d %d" % (hexed(path), *WINDOW)]
    r = subprocess.run([host], input=("\n".join(lines) + "\n").encode(), capture_output=True,
                       env=dict(os.environ, TZ=ZONE), timeout=120)
    if r.returncode != 0:
        raise AssertionError("report host failed: %s" % r.stderr.decode())


def tracked_rows(uses):
    """What the file holds: every use in the full report, those inside the window once more."""
    return uses + [u for u in uses if WINDOW[0] <= u[4] <= WINDOW[1]]


def summary_counts(pelko, files, by):
    r = subprocess.run([pelko, "summary", *files, "--by", by, "--format", "json"], capture_output=True,
                       env=dict(os.environ, TZ=ZONE), timeout=120)
    if r.returncode != 0:
        raise AssertionError("pelko summary failed: %s" % r.stderr.decode())
    return {row["key"]: row["uses"] for row in json.loads(r.stdout)["rows"]}


def ingest(server, pelko, source, path, table):
    export = subprocess.Popen([pelko, "export", "--format", "ndjson", "--source", source, path],
                              stdout=subprocess.PIPE, env=dict(os.environ, TZ=ZONE))
    client = subprocess.run(server.client_command("INSERT INTO %s FORMAT JSONEachRow" % table),
                            stdin=export.stdout, capture_output=True, timeout=120)
    export.stdout.close()
    if export.wait(timeout=120) != 0 or client.returncode != 0:
        raise AssertionError("ingest of %s failed: %s" % (path, client.stderr.decode(errors="replace")))


def check(name, got, expected):
    if got != expected:
        raise AssertionError("%s differ:\n  ClickHouse: %r\n  expected:   %r" % (name, got, expected))
    print("ok: %s (%d keys)" % (name, len(got)))


def run(options, server):
    create, per_interface, per_week = readme_sql(options.readme)
    table = re.search(r"CREATE TABLE (\w+)", create).group(1)
    plan = plan_installations(random.Random(2024))
    files = {}
    for source, uses in plan.items():
        files[source] = os.path.join(options.work, source + ".xml")
        if os.path.exists(files[source]):
            os.remove(files[source])
        write_report(options.host, files[source], uses)

    server.start()
    server.query(create)
    for source, path in files.items():
        ingest(server, options.pelko, source, path, table)

    every = [(source, u) for source, uses in plan.items() for u in tracked_rows(uses)]
    features = collections.Counter(u[0] + u[1] for _, u in every)
    got = {r["feature_code"]: int(r["uses"]) for r in
           server.rows("SELECT feature_code, count() AS uses FROM %s GROUP BY feature_code" % table)}
    check("uses per feature against the uses tracked", got, dict(features))
    check("uses per feature against pelko summary", got, summary_counts(options.pelko, files.values(), "feature"))

    got = {r["source"]: int(r["uses"]) for r in
           server.rows("SELECT source, count() AS uses FROM %s GROUP BY source" % table)}
    check("uses per source against the uses tracked", got, {s: len(tracked_rows(u)) for s, u in plan.items()})
    check("uses per source against pelko summary", got,
          {s: sum(summary_counts(options.pelko, [p], "feature").values()) for s, p in files.items()})

    got = {(r["feature_code"], r["interface"]): int(r["uses"]) for r in server.rows(per_interface)}
    check("the README's uses per feature per interface", got,
          dict(collections.Counter((u[0] + u[1], INTERFACES[u[2]]) for _, u in every)))

    def monday(t):
        day = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).date()
        return str(day - datetime.timedelta(days=day.weekday()))

    installations = collections.defaultdict(set)
    for source, u in every:
        installations[(u[0] + u[1], monday(u[4]))].add(source)
    got = {(r["feature_code"], r["week"]): int(r["installations"]) for r in server.rows(per_week)}
    check("the README's installations per feature per week", got, {k: len(v) for k, v in installations.items()})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    for program in (SERVER, CLIENT):
        if not os.access(program, os.X_OK):
            print("missing %s: run scripts/deps (clickhouse-server, clickhouse-client)" % program, file=sys.stderr)
            return 1
    os.makedirs(options.work, exist_ok=True)
    server = Server(os.path.join(options.work, "server"))

    def stop_and_exit(signum, _frame):
        server.stop()
        sys.exit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop_and_exit)
    try:
        run(options, server)
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        server.stop()
    print("all ClickHouse checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
