#!/usr/bin/env python3
"""Loads pelko's exports into real ClickHouse servers with the installed schema and checks the counts.

Usage: clickhouse_test.py --pelko TOOL --host HOST --schema DIR --readme README.md --work DIR

HOST is the tool tests' report host (tests/tool/reportHost.cpp), which writes report files through
the library; DIR holds uses.sql, cluster.sql and pelko-cluster.xml. The test starts three
clickhouse-server processes at once on 127.0.0.1, each with a private folder under --work and free
ports, stopped by their process ids and their folders removed however the test ends: one server
with uses.sql, and two as the shards of the cluster `pelko` (pelko-cluster.xml with the test's
ports) with cluster.sql.

Twenty report files (full and time-window bodies, several applications per file, names with quotes,
commas, XML specials and non-ASCII, written in two time zones, one holding times outside what
DateTime can hold) are exported with a positional --source/--tz per file, into both setups, five of
them twice, six again after an ingest that failed while a shard was stopped. A report-and-clear
file that grows by one report per period is shipped with the README's periodic job
(clickhouse-client and curl), two runs' inserts failing and one run's commit lost, each run again.
No server merges parts until the merge check, so every count before it reads unmerged copies.
The counts per feature, per source and per day, read as the README says (FINAL, uniqExact, the
daily view), must equal the uses the host tracked and `pelko summary` over the files, each use
once; both shards must hold rows; no row may name another application than its feature's; then
the README's queries, a zone correction, a merge (OPTIMIZE ... FINAL) and a partition dropped for
retention are checked.
"""

import argparse
import collections
import concurrent.futures
import datetime
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import clickhouse_server  # noqa: E402
from clickhouse_server import CLIENT, SERVER, stop_all  # noqa: E402

ZONES = ["Europe/Berlin", "America/New_York"]  # the writers' zones, one per file in turn
INTERFACES = {0: "GUI", 1: "CLI", 2: "SNMP", 3: "WMI", 4: None, 9: ""}
APPS = ["Storage", "Storage Manager", "M\u00f6nitor"]
FEATURES = ["Login", "Backup & Restore", 'comma, "quote"', "<tag> & 'apos'", "Caf\u00e9 \u2615 \u65e5\u672c",
            "tab\there", "a\rb"]
SOURCES = ['host "%02d"', "host,%02d", "h\u00f4te-%02d", "<host & %02d>"]
FILES = 20
TWICE = 5
DAY = 86400
NOW = int(time.time())
WINDOW = (NOW - 12 * DAY, NOW - 3 * DAY)
# Times DateTime cannot hold (noon UTC on 1960-01-01 and 2200-01-01), kept exactly by the schema.
FAR_TIMES = [-315619200 + 43200, 7258118400 + 43200]
JOB_PLACEHOLDERS = {"state": "/var/lib/pelko/export.state", "source": "web-17", "zone": "Europe/Berlin",
                    "file": "/var/lib/myhost/UsageReport.xml"}


def hexed(text):
    data = text.encode("utf-8")
    return data.hex() if data else "."


class Server(clickhouse_server.Server):
    """A server with what the checks below ask of it."""

    def restart(self):
        """Stopped and started again on its data; merges stay stopped (see hold_merges)."""
        self.stop()
        self.start(afresh=False)
        self.wait_ready()
        self.query("SYSTEM STOP MERGES")

    def counts(self, sql, *keys, value="uses"):
        """{key or tuple of keys: int(value)} of a query's rows."""
        result = {}
        for r in self.rows(sql):
            key = tuple(int(r[k]) if k == "day" else r[k] for k in keys)
            result[key[0] if len(key) == 1 else key] = int(r[value])
        return result

    def insert(self, pipe_from, table="pelko_uses"):
        return subprocess.run(self.client_command("INSERT INTO %s FORMAT JSONEachRow" % table,
                                                  "--insert_distributed_sync=1"),
                              stdin=pipe_from, capture_output=True, timeout=120)


def cluster_config(schema, shards):
    """pelko-cluster.xml with the example hosts and ports replaced by the shards' own."""
    tree = ET.parse(os.path.join(schema, "pelko-cluster.xml"))
    replicas = tree.getroot().findall("remote_servers/pelko/shard/replica")
    if len(replicas) != len(shards):
        raise AssertionError("pelko-cluster.xml has %d shards, expected %d" % (len(replicas), len(shards)))
    for replica, server in zip(replicas, shards):
        replica.find("host").text = "127.0.0.1"
        replica.find("port").text = str(server.tcp_port)
    return ET.tostring(tree.getroot(), encoding="unicode")


def readme_section(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    return text.split("\n## Many machines\n", 1)[1].split("\n## ", 1)[0]


def readme_blocks(readme, language):
    return [block.strip() for block in re.findall(r"```%s\n(.*?)```" % language, readme_section(readme), re.S)]


def readme_query(readme, marker):
    """The README's SQL block whose first line is the comment MARKER."""
    for block in readme_blocks(readme, "sql"):
        if block.startswith("-- " + marker):
            return block.rstrip(";")
    raise AssertionError("README: no SQL block starting with '-- %s'" % marker)


def readme_job(readme, via):
    """The README's periodic job through VIA (clickhouse-client or curl), as a bash script."""
    for block in readme_blocks(readme, "sh"):
        if "pelko export --state" in block and via in block:
            return block
    raise AssertionError("README: no periodic job through %s" % via)


def localizable(t, zone):
    """Whether the local time of t in zone names one instant (not in an hour that repeats)."""
    local = datetime.datetime.fromtimestamp(t, zone).replace(tzinfo=None)
    return (local.replace(tzinfo=zone, fold=0).timestamp() == t == local.replace(tzinfo=zone, fold=1).timestamp())


def draw_time(rng, zone, start, end):
    """A time of [start, end) whose local time is unambiguous and that lies clear of the 7-day edge."""
    while True:
        t = rng.randrange(start, end)
        if abs(t - (NOW - 7 * DAY)) > 3600 and localizable(t, zone):
            return t


class Use(collections.namedtuple("Use", "app feature interface op time")):
    @property
    def code(self):
        return self.app + self.feature

    @property
    def interface_name(self):
        return INTERFACES[self.interface]


def tracked_rows(uses):
    """What a file of one host run holds: every use in the full report, those inside the window once more."""
    return uses + [u for u in uses if WINDOW[0] <= u.time <= WINDOW[1]]


def run_host(host, path, zone, periods):
    """One host run per period, each tracking its uses and appending them to PATH (a full report, and
    a window report when asked): a new run starts with nothing tracked, as after a report-and-clear."""
    for uses, window in periods:
        lines = ["track %s %s %d %d %d" % (hexed(u.app), hexed(u.feature), u.interface, u.op, u.time) for u in uses]
        lines.append("report %s" % hexed(path))
        if window:
            lines.append("window %s %d %d" % (hexed(path), *WINDOW))
        r = subprocess.run([host], input=("\n".join(lines) + "\n").encode(), capture_output=True,
                           env=dict(os.environ, TZ=zone), timeout=120)
        if r.returncode != 0:
            raise AssertionError("report host failed: %s" % r.stderr.decode())


def plan_uses(rng, zone, count, apps):
    return [Use(rng.choice(apps), rng.choice(FEATURES), rng.choice(list(INTERFACES)), rng.choice([0, 1]),
                draw_time(rng, zoneinfo.ZoneInfo(zone), NOW - 40 * DAY, NOW - 600)) for _ in range(count)]


class Fleet:
    """The generated report files: {source: (path, zone, [Use as the file holds them])}."""

    def __init__(self, options):
        rng = random.Random(2027)
        self.files = {}
        jobs = []
        for number in range(FILES):
            source = SOURCES[number % len(SOURCES)] % number
            zone = ZONES[number % len(ZONES)]
            path = os.path.join(options.work, "reports", "r%02d.xml" % number)
            apps = rng.sample(APPS, 2)
            uses = plan_uses(rng, zone, 40 + 3 * number, apps)
            if number == 0:
                uses += [Use(apps[0], FEATURES[0], 0, 1, t) for t in FAR_TIMES]
            window = number % 3 != 2  # both body shapes; some files hold full reports only
            self.files[source] = (path, zone, tracked_rows(uses) if window else uses)
            jobs.append((path, zone, [(uses, window)]))
        os.makedirs(os.path.join(options.work, "reports"))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(run_host, options.host, *job) for job in jobs]:
                f.result()

    def positional(self, sources, zone_of=None, labelled=True):
        """export arguments --source S --tz Z FILE for each source (summary's: --tz Z FILE)."""
        args = []
        for source in sources:
            path, zone, _ = self.files[source]
            args += (["--source", source] if labelled else []) + ["--tz", (zone_of or {}).get(source, zone), path]
        return args


def export_into(server, pelko, args):
    export = subprocess.Popen([pelko, "export", "--format", "ndjson", *args], stdout=subprocess.PIPE)
    client = server.insert(export.stdout)
    export.stdout.close()
    if export.wait(timeout=120) != 0 or client.returncode != 0:
        raise AssertionError("ingest of %r failed: %s" % (args, client.stderr.decode(errors="replace")))


def summary_counts(pelko, args, by):
    r = subprocess.run([pelko, "summary", *args, "--by", by, "--format", "json"], capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("pelko summary failed: %s" % r.stderr.decode())
    return {row["key"]: row["uses"] for row in json.loads(r.stdout)["rows"]}


def check(name, got, expected):
    if got != expected:
        missing = {k: v for k, v in expected.items() if got.get(k) != v} if isinstance(got, dict) else None
        raise AssertionError("%s differ:\n  ClickHouse: %r\n  expected:   %r\n  differing: %r" %
                             (name, got, expected, missing))
    shown = "%d keys" % len(got) if isinstance(got, dict) else "%d rows" % len(got) if isinstance(got, list) else got
    print("ok: %s (%s)" % (name, shown))


def month_of(t):
    """Year * 100 + month of the UTC day of t."""
    day = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=t)
    return day.year * 100 + day.month


def expected_daily(every):
    """{(day, source, feature_code, interface, action): uses} of (source, Use) pairs, UTC days."""
    actions = {0: "read", 1: "write"}
    return dict(collections.Counter((u.time // DAY, s, u.code, "none" if u.interface_name is None else u.interface_name,
                                     actions[u.op]) for s, u in every))


def check_counts(server, every, label):
    """Counts per feature, per source and per day, read as the README says, against the plan (which
    check_summary holds pelko summary to)."""
    features = dict(collections.Counter(u.code for _, u in every))
    per_source = dict(collections.Counter(s for s, _ in every))
    got = server.counts("SELECT feature_code, count() AS uses FROM pelko_uses FINAL GROUP BY feature_code",
                        "feature_code")
    check(label + ": uses per feature (FINAL) against the uses tracked", got, features)
    got = server.counts("SELECT feature_code, uniqExact(source, use_id) AS uses FROM pelko_uses GROUP BY feature_code",
                        "feature_code")
    check(label + ": uses per feature (uniqExact) against the uses tracked", got, features)
    got = server.counts("SELECT source, count() AS uses FROM pelko_uses FINAL GROUP BY source", "source")
    check(label + ": uses per source against the uses tracked", got, per_source)
    got = server.counts("SELECT day, source, feature_code, interface, action, uses FROM pelko_daily",
                        "day", "source", "feature_code", "interface", "action")
    check(label + ": the daily counts against the uses tracked", got, expected_daily(every))
    total = int(server.query("SELECT sum(uses) FROM pelko_daily"))
    check(label + ": the daily counts' total", total, len(every))


def check_summary(pelko, fleet, every):
    """pelko summary over the files agrees with the plan, so ClickHouse agrees with it too."""
    files = list(fleet.files)
    got = summary_counts(pelko, fleet.positional(files, labelled=False), "feature")
    check("pelko summary per feature against the uses tracked", got,
          dict(collections.Counter(u.code for _, u in every)))
    got = {s: sum(summary_counts(pelko, fleet.positional([s], labelled=False), "feature").values()) for s in files}
    check("pelko summary per source against the uses tracked", got, dict(collections.Counter(s for s, _ in every)))


def check_applications(server, label):
    """A row names an application only where its feature was registered under it."""
    rows = server.rows("SELECT DISTINCT application, feature_code FROM pelko_uses WHERE application IS NOT NULL")
    registered = {(app, app + feature) for app in APPS for feature in FEATURES}
    wrong = [r for r in rows if (r["application"].replace("_", " "), r["feature_code"]) not in registered]
    if wrong or not rows:
        raise AssertionError("%s: rows naming another application (or none at all): %r" % (label, wrong or rows))
    print("ok: %s: every application named is the feature's own (%d pairs)" % (label, len(rows)))


def ingest_shard_down(shards, pelko, fleet, sources):
    """An ingest through the Distributed table while a shard is stopped fails (what reached the
    other shard stays); once the shard is back, the same ingest again succeeds."""
    shards[1].stop()
    export = subprocess.Popen([pelko, "export", "--format", "ndjson", *fleet.positional(sources)],
                              stdout=subprocess.PIPE)
    client = shards[0].insert(export.stdout)
    export.stdout.close()
    export.wait(timeout=120)
    if client.returncode == 0:
        raise AssertionError("an insert with a shard stopped succeeded: it was not synchronous")
    shards[1].restart()
    export_into(shards[0], pelko, fleet.positional(sources))
    print("ok: an ingest with a shard stopped failed, and succeeded again once it was back")


def run_job(job, options, server, state, source, zone, path, table="pelko_uses", commit=True):
    """The README's periodic job with the placeholders replaced; returns its exit status."""
    script = job.replace("ch1.example.net:8123", "127.0.0.1:%d" % server.http_port)
    script = script.replace("--host ch1.example.net", "--host 127.0.0.1 --port %d" % server.tcp_port)
    script = script.replace("INSERT INTO pelko_uses", "INSERT INTO " + table)
    script = script.replace("INSERT%20INTO%20pelko_uses", "INSERT%20INTO%20" + table)
    for key, value in (("state", state), ("source", source), ("zone", zone), ("file", path)):
        script = script.replace(JOB_PLACEHOLDERS[key], shlex.quote(value))
    if not commit:
        script = script[:script.rindex("&&")]
    env = dict(os.environ, PATH=os.path.join(options.work, "bin") + os.pathsep + os.environ["PATH"])
    return subprocess.run(["bash", "-c", script], env=env, capture_output=True, timeout=120).returncode


def periodic_job(options, server, fleet):
    """A growing report-and-clear file shipped by the README's jobs: failed inserts, a lost commit."""
    rng = random.Random(7)
    source, zone = "grow,\"\u00e9\"", ZONES[0]
    path = os.path.join(options.work, "reports", "grow.xml")
    state = os.path.join(options.work, "grow.state")
    client, curl = readme_job(options.readme, "clickhouse-client"), readme_job(options.readme, "curl")
    held, pending, shipped = [], [], 0
    steps = [  # (job, insert table, commit): the job succeeds when the table is pelko_uses
        (client, "pelko_uses", True),
        (client, "pelko_no_such_table", True),  # the insert fails: nothing is committed ...
        (curl, "pelko_uses", True),  # ... so this run ships both periods
        (curl, "pelko_no_such_table", True),
        (client, "pelko_uses", False),  # stored, but the commit is lost: shipped again below
        (client, "pelko_uses", True),
    ]
    for number, (job, table, commit) in enumerate(steps):
        uses = plan_uses(rng, zone, 15 + number, APPS)
        run_host(options.host, path, zone, [(uses, number % 2 == 0)])
        rows = tracked_rows(uses) if number % 2 == 0 else uses
        held += rows
        pending += rows
        status = run_job(job, options, server, state, source, zone, path, table, commit)
        if (status == 0) != (table == "pelko_uses"):
            raise AssertionError("periodic job step %d exited with %d" % (number, status))
        if status == 0:
            shipped += len(pending)
            pending = [] if commit else pending
    fleet.files[source] = (path, zone, held)
    raw = int(server.query("SELECT count() FROM pelko_uses WHERE source = '%s'" % quoted(source)))
    check("the periodic job: rows stored, each report shipped once but those of the lost commit",
          raw, shipped)
    return source


def check_cluster(shards, every):
    per_shard = [int(s.query("SELECT count() FROM pelko_uses_local FINAL")) for s in shards]
    if min(per_shard) == 0 or sum(per_shard) != len(every):
        raise AssertionError("uses per shard %r, expected rows on both adding up to %d" % (per_shard, len(every)))
    sources = [set(s.counts("SELECT source, count() AS uses FROM pelko_uses_local GROUP BY source", "source"))
               for s in shards]
    if sources[0] & sources[1]:
        raise AssertionError("sources on both shards: %r" % (sources[0] & sources[1]))
    print("ok: both shards hold uses %r, each source on one shard" % per_shard)


def check_merged(servers, local, every, label):
    """After the merges, the table itself holds each use once: the dedup the README describes. Until
    here no server merged (SYSTEM STOP MERGES), so every check above read unmerged duplicates."""
    raw = sum(int(s.query("SELECT count() FROM %s" % local)) for s in servers)
    if raw <= len(every):
        raise AssertionError("%s: %d rows before the merge: the duplicates never arrived" % (label, raw))
    for s in servers:
        s.query("SYSTEM START MERGES")
        s.query("OPTIMIZE TABLE %s FINAL" % local)
        s.query("OPTIMIZE TABLE %s FINAL" % local.replace("pelko_uses", "pelko_uses_daily"))
    merged = sum(int(s.query("SELECT count() FROM %s" % local)) for s in servers)
    check("%s: rows after OPTIMIZE FINAL (%d before)" % (label, raw), merged, len(every))
    daily = int(servers[0].query("SELECT sum(uses) FROM pelko_daily"))
    check("%s: the daily counts' total after OPTIMIZE FINAL" % label, daily, len(every))


def check_readme_queries(server, readme, every):
    """The product team's queries of the README against the plan."""
    got = server.counts(readme_query(readme, "Uses per feature per interface"), "feature_code", "interface")
    check("README: uses per feature per interface", got,
          dict(collections.Counter((u.code, u.interface_name) for _, u in every)))

    def monday(day):
        return str(datetime.date(1970, 1, 1) + datetime.timedelta(days=day - (day + 3) % 7))

    weeks = collections.defaultdict(set)
    for s, u in every:
        if 4 <= u.time // DAY <= 65535:
            weeks[(u.code, monday(u.time // DAY))].add(s)
    got = {(r["feature_code"], r["week"]): int(r["installations"])
           for r in server.rows(readme_query(readme, "Installations per feature per week"))}
    check("README: installations per feature per week", got, {k: len(v) for k, v in weeks.items()})

    recent = [(s, u) for s, u in every if u.time >= NOW - 7 * DAY]
    top = collections.Counter(u.code for _, u in recent)
    expected = sorted(top.items(), key=lambda kv: (-kv[1], kv[0].encode()))[:10]
    got = [(r["feature_code"], int(r["uses"])) for r in server.rows(readme_query(readme, "Top features"))]
    check("README: top features of the last 7 days", got, expected)

    active = collections.defaultdict(set)
    for s, u in recent:
        active[u.code].add(s)
    got = server.counts(readme_query(readme, "Weekly active machines"), "feature_code", value="machines")
    check("README: weekly active machines per feature", got,
          {k: len(v) for k, v in active.items()})


def wait_mutations(server):
    deadline = time.monotonic() + 30
    while int(server.query("SELECT count() FROM system.mutations WHERE is_done = 0")):
        if time.monotonic() > deadline:
            raise AssertionError("mutations still running after 30 s")
        time.sleep(0.1)


def quoted(text):
    """TEXT inside a ClickHouse string literal."""
    return text.replace("\\", "\\\\").replace("'", "\\'")


def correct_zone(server, pelko, fleet, source, readme):
    """The README's correction: drop the source's rows, wait for it, ingest the file with its zone."""
    statements = [s.strip() for s in readme_query(readme, "Correcting a source").split(";") if s.strip()]
    for statement in statements:
        server.query(statement.replace("'web-17'", "'%s'" % quoted(source)))
    wait_mutations(server)
    export_into(server, pelko, fleet.positional([source]))


def check_retention(server, readme, every):
    """Dropping the partition of the oldest month removes its uses from the table and the daily counts."""
    month = int(server.query("SELECT min(month) FROM pelko_uses"))
    left = [(s, u) for s, u in every if u.time >= FAR_TIMES[0] + 40 * DAY]
    for statement in [s.strip() for s in readme_query(readme, "Retention").split(";") if s.strip()]:
        server.query(statement.replace("202301", str(month)))
    got = tuple(int(server.query(sql)) for sql in ("SELECT count() FROM pelko_uses FINAL",
                                                    "SELECT sum(uses) FROM pelko_daily"))
    check("retention: uses and daily total after dropping month %d" % month, got, (len(left), len(left)))


def set_up(options, single, shards):
    """Starts the servers, writes the report files meanwhile, and creates the schema."""
    os.makedirs(os.path.join(options.work, "bin"))
    os.symlink(options.pelko, os.path.join(options.work, "bin", "pelko"))
    for server in shards:
        server.config_d["pelko-cluster.xml"] = cluster_config(options.schema, shards)
    started = time.monotonic()
    # Started from this thread: the kernel stops a server when the thread that started it ends.
    for server in (single, *shards):
        server.start()
    fleet = Fleet(options)
    for server in (single, *shards):
        server.wait_ready()
    print("servers started and files written in %.1f s" % (time.monotonic() - started))
    for name, servers in (("uses.sql", [single]), ("cluster.sql", shards)):
        with open(os.path.join(options.schema, name), encoding="utf-8") as f:
            script = f.read()
        for server in servers:
            server.query(script, multi=True)
    check_same_schema(single, shards[0])
    for server in shards:
        server.query("SYSTEM STOP MERGES")  # until check_merged: the checks read unmerged copies
    return fleet


def ingest(options, single, shards, fleet):
    """Every file into both setups, some twice or after a failure; returns the periodic job's source."""
    sources = list(fleet.files)
    twice = sources[3:3 + TWICE]
    export_into(shards[0], options.pelko, fleet.positional(sources))
    export_into(shards[0], options.pelko, fleet.positional(twice))
    ingest_shard_down(shards, options.pelko, fleet, sources[10:16])
    wrong = sources[1]  # first ingested in the wrong zone into the single server
    export_into(single, options.pelko, fleet.positional(sources, {wrong: "UTC"}))
    correct_zone(single, options.pelko, fleet, wrong, options.readme)  # the deletes need the merges
    single.query("SYSTEM STOP MERGES")
    export_into(single, options.pelko, fleet.positional(twice))
    return periodic_job(options, shards[1], fleet)


def run(options, single, shards):
    fleet = set_up(options, single, shards)
    grown = ingest(options, single, shards, fleet)
    every = [(s, u) for s, (_, _, uses) in fleet.files.items() for u in uses]
    single_every = [(s, u) for s, u in every if s != grown]
    check_summary(options.pelko, fleet, every)
    check_counts(single, single_every, "one server")
    check_counts(shards[0], every, "cluster")
    check_applications(shards[1], "cluster")
    check_cluster(shards, every)
    check_readme_queries(shards[0], options.readme, every)
    far = single.rows("SELECT time, month FROM pelko_uses WHERE time < 0 OR time > 4294967295 ORDER BY time")
    check("times outside DateTime's range, and their months", [(int(r["time"]), int(r["month"])) for r in far],
          [(t, month_of(t)) for t in FAR_TIMES])
    check_merged(shards, "pelko_uses_local", every, "cluster")
    check_merged([single], "pelko_uses", single_every, "one server")
    check_retention(single, options.readme, single_every)


def check_same_schema(single, shard):
    """cluster.sql's local tables are uses.sql's tables: the same columns, defaults and keys."""
    columns = "SELECT table, name, type, default_kind, default_expression FROM system.columns " \
              "WHERE database = currentDatabase() AND table IN (%s) ORDER BY table, name"
    tables = "SELECT name AS table, engine, partition_key, sorting_key FROM system.tables " \
             "WHERE database = currentDatabase() AND name IN (%s) ORDER BY name"

    def described(server, names):
        rows = []
        for sql in (columns, tables):
            for r in server.rows(sql % ", ".join("'%s'" % n for n in names)):
                r["table"] = r["table"].replace("_local", "")
                rows.append(r)
        return sorted(rows, key=lambda r: (r["table"], r.get("name", "")))

    names = ["pelko_uses", "pelko_uses_daily"]
    check("cluster.sql's local tables against uses.sql's", described(shard, [n + "_local" for n in names]),
          described(single, names))
    computed = "SELECT name, default_expression FROM system.columns WHERE database = currentDatabase() " \
               "AND table = '%s' AND default_kind = '%s' ORDER BY name"
    check("the Distributed table's ALIAS columns against the shard's MATERIALIZED ones",
          shard.rows(computed % ("pelko_uses", "ALIAS")), shard.rows(computed % ("pelko_uses_local", "MATERIALIZED")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    for program in (SERVER, CLIENT, shutil.which("curl")):
        if not program or not os.access(program, os.X_OK):
            print("missing %s: run scripts/deps (clickhouse-server, clickhouse-client, curl)" % program,
                  file=sys.stderr)
            return 1
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    servers = [Server(os.path.join(options.work, name)) for name in ("single", "shard1", "shard2")]

    def stop_and_exit(signum, _frame):
        stop_all(servers)
        sys.exit(128 + signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop_and_exit)
    started = time.monotonic()
    try:
        run(options, servers[0], servers[1:])
    except AssertionError as e:
        print("FAILED: %s" % e, file=sys.stderr)
        for server in servers:
            print("--- errors of %s:\n%s" % (server.folder, server.log(["error.log"])), file=sys.stderr)
        return 1
    finally:
        stop_all(servers)
        shutil.rmtree(options.work, ignore_errors=True)  # the servers' folders and the report files
    print("all ClickHouse checks passed in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
