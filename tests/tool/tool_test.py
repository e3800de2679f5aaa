#!/usr/bin/env python3
"""Runs the pelko tool as a process and checks what it prints, writes and exits with.

Usage: tool_test.py --pelko TOOL --host HOST --version V --default-report PATH [TestClass...]

HOST is a small program linked to the shared library (reportHost.cpp): it reads
commands on standard input and tracks uses and writes reports through the
library, so that the tool is checked against reports the library really writes.
"""

import argparse
import calendar
import collections
import concurrent.futures
import html.parser
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

OPTIONS = None  # the command line of this script

INTERFACE_KEYS = {0: "GUI", 1: "CLI", 2: "SNMP", 3: "WMI", 4: "none", 9: ""}
ACTION_KEYS = {0: "read", 1: "write", 5: ""}
# Application names and the names their groups carry in a full report.
APP_KEYS = {
    "Storage": "Storage",
    "Storage Manager": "Storage_Manager",
    "7zip": "_7zip",
    "A&B<C>": "A_B_C_",
    "\u00dcn\u00efcode": "\u00dcn\u00efcode",
}
FEATURE_NAMES = ["Login", "Backup & Restore", "<Snapshots>", "Quotas \"big\" 'n' small",
                 "Caf\u00e9", "Odd\x01byte"]
SVG = "{http://www.w3.org/2000/svg}"


def hexed(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return data.hex() if data else "."


def reported(text):
    """A name as a report holds it: control characters become U+FFFD."""
    return "".join("\ufffd" if ord(c) < 0x20 and c not in "\t\n\r" else c for c in text)


class Use(collections.namedtuple("Use", "app feature interface op time")):
    @property
    def code(self):
        return reported(self.app + self.feature)


def set_zone(zone):
    os.environ["TZ"] = zone
    time.tzset()


def day_of(t):
    return time.strftime("%Y-%m-%d", time.localtime(t))


def reads_back(t):
    """True when the local-time text of t names t alone (not in a repeated hour)."""
    fields = time.localtime(t)
    return int(time.mktime(fields[:8] + (-1,))) == t


def expected_rows(uses, key):
    """{key: (uses, first, last)} of uses, for a key function."""
    rows = {}
    for u in uses:
        k = key(u)
        n, first, last = rows.get(k, (0, u.time, u.time))
        rows[k] = (n + 1, min(first, u.time), max(last, u.time))
    return rows


def full_keys(u):
    """The summary keys of a use in a full report."""
    return {
        "feature": u.code,
        "interface": INTERFACE_KEYS[u.interface],
        "action": ACTION_KEYS[u.op],
        "app": "" if u.interface == 4 else APP_KEYS[u.app],
        "day": day_of(u.time),
    }


def window_keys(u):
    keys = full_keys(u)
    keys["app"] = ""  # time-window reports carry no application
    return keys


class Host:
    """Commands for the report host: one script, run at once."""

    def __init__(self):
        self.lines = []

    def track(self, use):
        self.lines.append("track %s %s %d %d %d" % (hexed(use.app), hexed(use.feature), use.interface,
                                                   use.op, use.time))

    def report(self, path):
        self.lines.append("report %s" % hexed(path))

    def window(self, path, first, last):
        self.lines.append("window %s %d %d" % (hexed(path), first, last))

    def restart(self):
        self.lines.append("restart")

    def run(self, zone):
        env = dict(os.environ, TZ=zone)
        p = subprocess.run([OPTIONS.host], input="\n".join(self.lines).encode() + b"\n", env=env,
                           capture_output=True, timeout=120)
        if p.returncode != 0:
            raise AssertionError("report host failed (%d): %s" % (p.returncode, p.stderr.decode()))


class Result(collections.namedtuple("Result", "code out err")):
    pass


class ToolCase(unittest.TestCase):
    zone = "UTC"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pelko-tool-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        set_zone(self.zone)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        return self.path(name)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def pelko(self, *args, zone=None):
        env = dict(os.environ, TZ=zone or self.zone)
        env.pop("POSIXLY_CORRECT", None)
        p = subprocess.run([OPTIONS.pelko, *args], cwd=self.dir, env=env, capture_output=True, timeout=120)
        return Result(p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8"))

    def ok(self, *args, **kw):
        r = self.pelko(*args, **kw)
        self.assertEqual((r.code, r.err), (0, ""), "pelko %s" % " ".join(args))
        return r.out

    def summary(self, path, by="feature", *extra, **kw):
        return json.loads(self.ok("summary", path, "--by", by, "--format", "json", *extra, **kw))

    def rows(self, path, by="feature", *extra, **kw):
        return {r["key"]: (r["uses"], r["first_seconds"], r["last_seconds"])
                for r in self.summary(path, by, *extra, **kw)["rows"]}

    def assert_usage_error(self, r, fragment, name=""):
        self.assertEqual(r.code, 2, name)
        self.assertEqual(r.out, "", name)
        self.assertEqual(len(r.err.splitlines()), 1, "%s: %r" % (name, r.err))
        self.assertIn(fragment, r.err, name)
        self.assertIn("--help", r.err, name)

    def assert_failure(self, r, path, fragment, name=""):
        """Exit 1, nothing on stdout, one stderr line naming the file and the problem."""
        self.assertEqual(r.code, 1, "%s: %r" % (name, r.err))
        self.assertEqual(r.out, "", name)
        self.assertEqual(len(r.err.splitlines()), 1, "%s: %r" % (name, r.err))
        self.assertTrue(r.err.startswith("pelko: " + path), "%s: %r" % (name, r.err))
        self.assertIn(fragment, r.err, name)

    def assert_rows(self, path, uses, keys, by, *extra, **kw):
        expected = expected_rows(uses, lambda u: keys(u)[by])
        self.assertEqual(self.rows(path, by, *extra, **kw), expected, by)

    def no_files_left(self):
        self.assertEqual(sorted(os.listdir(self.dir)), [])


# ---- The command line ---------------------------------------------------------------

SUBCOMMANDS = ["demo", "track", "summary", "size", "purge"]


class CommandLine(ToolCase):
    def test_help_of_the_tool_and_of_every_subcommand(self):
        for args in (["--help"], ["-h"], ["help"]):
            out = self.ok(*args)
            self.assertTrue(out.startswith("Usage: pelko COMMAND"), args)
            for name in SUBCOMMANDS:
                self.assertRegex(out, r"\n  %s " % name, args)
        for name in SUBCOMMANDS:
            out = self.ok(name, "--help")
            self.assertTrue(out.startswith("Usage: pelko %s" % name), name)
            self.assertIn("--help", out, name)
            self.assertEqual(self.ok("help", name), out, name)
            self.assertEqual(self.ok(name, "-h"), out, name)
        self.no_files_left()

    def test_version(self):
        for flag in ("--version", "-V"):
            self.assertEqual(self.ok(flag), "pelko %s\n" % OPTIONS.version)

    def test_usage_errors_exit_2_with_one_line_and_write_nothing(self):
        report = self.write("r.xml", "")
        os.remove(report)
        cases = [
            ("no command", [], "no command given"),
            ("unknown command", ["report"], "unknown command 'report'"),
            ("unknown tool option", ["--verbose"], "unknown option '--verbose'"),
            ("help for an unknown command", ["help", "nope"], "unknown command 'nope'"),
            ("unknown option", ["summary", report, "--bogus"], "unknown option '--bogus'"),
            ("unknown short option", ["summary", report, "-x"], "unknown option '-x'"),
            ("option without its value", ["summary", report, "--by"], "option '--by' needs a value"),
            ("value for a flag", ["summary", "--help=yes"], "option '--help' takes no value"),
            ("unknown --by", ["summary", report, "--by", "colour"], "unknown --by key 'colour'"),
            ("unknown --format", ["summary", report, "--format", "xml"], "unknown --format 'xml'"),
            ("--from not a number", ["summary", report, "--from", "monday"], "--from needs whole seconds"),
            ("--to with junk", ["summary", report, "--to", "12x"], "--to needs whole seconds"),
            ("--from after --to", ["summary", report, "--from", "10", "--to", "9"], "--from is after --to"),
            ("summary without file", ["summary"], "no report file given"),
            ("summary of two files", ["summary", report, report], "only one report file"),
            ("track without --app", ["track", "--feature", "F", "--report", report], "--app is required"),
            ("track without --feature", ["track", "--app", "A", "--report", report], "--feature is required"),
            ("unknown --interface", ["track", "-a", "A", "-F", "F", "--interface", "web", "-r", report],
             "unknown --interface 'web'"),
            ("unknown --op", ["track", "-a", "A", "-F", "F", "--op", "delete", "-r", report], "unknown --op"),
            ("bad --time", ["track", "-a", "A", "-F", "F", "--time", "yesterday", "-r", report],
             "--time needs whole seconds"),
            ("time beyond 64 bits", ["track", "-a", "A", "-F", "F", "--time", "9" * 30, "-r", report],
             "--time needs whole seconds"),
            ("empty --report", ["track", "-a", "A", "-F", "F", "--report", ""], "--report needs a file name"),
            ("track argument", ["track", "-a", "A", "-F", "F", "-r", report, "extra"], "unexpected argument"),
            ("negative seed", ["demo", "--seed", "-1", "--report", report], "--seed needs a whole number"),
            ("seed with junk", ["demo", "--seed", "1e3", "--report", report], "--seed needs a whole number"),
            ("demo argument", ["demo", "--report", report, "now"], "unexpected argument 'now'"),
            ("size without file", ["size"], "no file given"),
            ("size option", ["size", report, "--human"], "unknown option '--human'"),
            ("purge of two files", ["purge", report, report], "only one file"),
        ]
        for name, args, fragment in cases:
            self.assert_usage_error(self.pelko(*args), fragment, name)
        self.no_files_left()

    def test_options_may_follow_or_precede_the_file_and_be_abbreviated(self):
        host = Host()
        report = self.path("r.xml")
        host.track(Use("Storage", "Login", 0, 1, 1717200000))
        host.report(report)
        host.run(self.zone)
        first = self.ok("summary", report, "--by", "action")
        self.assertEqual(self.ok("summary", "--by=action", report), first)
        self.assertEqual(self.ok("summary", "-b", "action", report), first)
        self.assertEqual(self.ok("summary", "--b", "action", report), first)
        self.assertIn("\nwrite ", first)


# ---- pelko track -------------------------------------------------------------------

def parse_time_text(text):
    """Seconds of a report time text in UTC."""
    return calendar.timegm(time.strptime(text.strip(), "%a %b %d %H:%M:%S %Y"))


class Track(ToolCase):
    def test_one_use_gives_the_exact_full_report(self):
        report = self.path("r.xml")
        r = self.pelko("track", "--app", "App", "--feature", "Login", "--interface", "gui", "--op", "read",
                       "--time", "0", "--report", report)
        self.assertEqual(r, Result(0, "", ""))
        expected = ('<?xml version="1.0" encoding="UTF-8" standalone="no" ?><UsageReport><App_GUI>'
                    "<featureCode>AppLogin</featureCode><action>read</action>"
                    "<trackTime>Thu Jan  1 00:00:00 1970\n</trackTime></App_GUI></UsageReport>")
        self.assertEqual(self.read(report).decode(), expected)
        self.assertEqual(len(expected), 205)

    def test_each_use_is_appended_as_a_full_report_with_its_choices(self):
        report = self.path("r.xml")
        cases = [  # options, element, action, time
            (["--interface", "gui", "--op", "read", "--time", "1717200000"], "Storage_GUI", "read", 1717200000),
            (["-i", "cli", "-o", "write", "-t", "1717203600"], "Storage_CLI", "write", 1717203600),
            (["--interface", "snmp", "--time", "-86400"], "Storage_SNMP", "read", -86400),
            (["--interface", "wmi", "--op", "write", "--time", "1"], "Storage_WMI", "write", 1),
            (["--interface", "none", "--time", "1717207200"], "instance", "read", 1717207200),
        ]
        for options, _, _, _ in cases:
            self.ok("track", "--app", "Storage", "--feature", "Login", "--report", report, *options)
        root = ET.fromstring(self.read(report))
        self.assertEqual(root.tag, "UsageReport")
        groups = list(root)
        self.assertEqual([g.tag for g in groups], [c[1] for c in cases])
        for group, (options, _, action, seconds) in zip(groups, cases):
            self.assertEqual([f.tag for f in group], ["featureCode", "action", "trackTime"], options)
            self.assertEqual(group.find("featureCode").text, "StorageLogin", options)
            self.assertEqual(group.find("action").text, action, options)
            self.assertEqual(parse_time_text(group.find("trackTime").text), seconds, options)

    def test_defaults_are_no_interface_read_now_and_UsageReport_xml(self):
        before = int(time.time())
        self.ok("track", "--app", "Storage", "--feature", "Login")
        after = int(time.time())
        root = ET.fromstring(self.read(self.path("UsageReport.xml")))
        (group,) = list(root)
        self.assertEqual(group.tag, "instance")
        self.assertEqual(group.find("action").text, "read")
        self.assertTrue(before <= parse_time_text(group.find("trackTime").text) <= after)

    def test_names_are_escaped_in_the_file_and_decoded_by_summary(self):
        report = self.path("r.xml")
        self.ok("track", "--app", "Storage Manager", "--feature", "Backup & <Restore>", "-i", "gui", "-r", report)
        self.ok("track", "--app", "7zip", "--feature", "\"Pack\" 'n' go", "-i", "cli", "-r", report)
        root = ET.fromstring(self.read(report))  # well-formed whatever the names hold
        self.assertEqual([g.tag for g in root], ["Storage_Manager_GUI", "_7zip_CLI"])
        self.assertEqual(set(self.rows(report, "feature")),
                         {"Storage ManagerBackup & <Restore>", "7zip\"Pack\" 'n' go"})
        self.assertEqual(set(self.rows(report, "app")), {"Storage_Manager", "_7zip"})

    def test_a_file_that_is_no_usage_report_stays_as_it_was(self):
        marker = "Marker%d" % random.randrange(10 ** 9)
        for name, data in [("notes.txt", b"my notes\n"), ("almost.xml", b"<UsageReport></UsageReport>x")]:
            path = self.write(name, data)
            r = self.pelko("track", "--app", marker, "--feature", "F", "--report", path)
            self.assert_failure(r, path, "report not written: PELKO_REPORT_GENERATION_UNSUCCESSFUL (700)", name)
            self.assertEqual(self.read(path), data, name)
        self.assert_default_report_untouched(marker)

    def test_parallel_loops_of_track_keep_every_use(self):
        report = self.path("r.xml")
        loops, rounds = 6, 12

        def loop(n):
            for i in range(rounds):
                r = self.pelko("track", "--app", "Loop%d" % n, "--feature", "F", "-i", "gui", "--time",
                               str(1717200000 + i), "--report", report)
                if r.code != 0:
                    return r.err
            return ""

        with concurrent.futures.ThreadPoolExecutor(loops) as pool:
            errors = list(pool.map(loop, range(loops)))
        self.assertEqual(errors, [""] * loops)
        rows = self.rows(report, "app")
        self.assertEqual(rows, {"Loop%d" % n: (rounds, 1717200000, 1717200000 + rounds - 1)
                                for n in range(loops)})
        self.assertEqual(sorted(os.listdir(self.dir)), ["r.xml"])

    def test_a_file_that_cannot_be_opened_is_never_replaced_by_the_default_report(self):
        marker = "Marker%d" % random.randrange(10 ** 9)
        os.mkdir(self.path("folder"))
        cases = [
            ("missing folder", self.path("missing/r.xml"), "cannot open for writing: No such file or directory"),
            ("folder", self.path("folder"), "cannot open for writing: Is a directory"),
            ("below a file", self.write("plain", "x") + "/r.xml", "cannot open for writing: Not a directory"),
            ("pipe", self.path("pipe"), "not a regular file"),
        ]
        os.mkfifo(self.path("pipe"))
        for name, path, fragment in cases:
            r = self.pelko("track", "--app", marker, "--feature", "F", "--report", path)
            self.assert_failure(r, path, fragment, name)
        self.assertEqual(sorted(os.listdir(self.dir)), ["folder", "pipe", "plain"])
        self.assertEqual(os.listdir(self.path("folder")), [])
        self.assert_default_report_untouched(marker)

    def assert_default_report_untouched(self, marker):
        """Other suites of the build may use the default report; only our marker matters."""
        if os.path.exists(OPTIONS.default_report):
            self.assertNotIn(marker.encode(), self.read(OPTIONS.default_report))


# ---- pelko summary -----------------------------------------------------------------

class Summary(ToolCase):
    def small_report(self):
        """A full report of four uses and a time-window report of two of them."""
        report = self.path("r.xml")
        host = Host()
        for t in (1717200000, 1717203600, 1717201800):
            host.track(Use("Storage", "Login", 0, 0, t))
        host.track(Use("Storage", "Backup", 1, 1, 1717207200))
        host.report(report)
        host.window(report, 1717200000, 1717203600 - 1)
        host.run(self.zone)
        return report

    def test_table_csv_and_json_of_a_small_report(self):
        report = self.small_report()
        self.assertEqual(self.ok("summary", report), (
            "feature        uses  first use            last use\n"
            "StorageBackup     1  2024-06-01 02:00:00  2024-06-01 02:00:00\n"
            "StorageLogin      5  2024-06-01 00:00:00  2024-06-01 01:00:00\n"
            "total             6  2024-06-01 00:00:00  2024-06-01 02:00:00\n"))
        self.assertEqual(self.ok("summary", report, "--by", "app", "--format", "csv"), (
            "app,uses,first_use,last_use,first_seconds,last_seconds\n"
            "Storage,4,2024-06-01 00:00:00,2024-06-01 02:00:00,1717200000,1717207200\n"
            ",2,2024-06-01 00:00:00,2024-06-01 00:30:00,1717200000,1717201800\n"))
        doc = self.summary(report, "interface")
        self.assertEqual(doc["by"], "interface")
        self.assertEqual(doc["file"], report)
        self.assertEqual(doc["total"], {"uses": 6, "first_use": "2024-06-01 00:00:00",
                                        "last_use": "2024-06-01 02:00:00",
                                        "first_seconds": 1717200000, "last_seconds": 1717207200})
        self.assertEqual([(r["key"], r["uses"]) for r in doc["rows"]], [("CLI", 1), ("GUI", 5)])

    def test_every_key(self):
        report = self.small_report()
        expected = {
            "app": {"Storage": 4, "": 2},
            "feature": {"StorageLogin": 5, "StorageBackup": 1},
            "interface": {"GUI": 5, "CLI": 1},
            "action": {"read": 5, "write": 1},
            "day": {"2024-06-01": 6},
        }
        for by, counts in expected.items():
            self.assertEqual({k: v[0] for k, v in self.rows(report, by).items()}, counts, by)
        self.assertIn("\n(no application)     2", self.ok("summary", report, "--by", "app"))

    def test_from_and_to_are_inclusive_bounds(self):
        report = self.small_report()
        t = 1717203600  # one use in the full report only
        cases = [  # options, uses of StorageLogin counted
            (["--from", str(t - 1), "--to", str(t - 1)], None),
            (["--from", str(t), "--to", str(t)], 1),
            (["--from", str(t + 1)], None),
            (["--to", str(t)], 5),
            (["--from", str(t)], 1),
            (["--from", "-9223372036854775808", "--to", "9223372036854775807"], 5),
        ]
        for options, login in cases:
            rows = self.rows(report, "feature", *options)
            self.assertEqual(rows.get("StorageLogin", (None,))[0], login, options)
        doc = self.summary(report, "feature", "--from", str(t), "--to", str(t + 1))
        self.assertEqual((doc["from"], doc["to"], doc["total"]["uses"]), (t, t + 1, 1))
        empty = self.summary(report, "feature", "--from", "1", "--to", "2")
        self.assertEqual((empty["rows"], empty["total"]["uses"], empty["total"]["first_seconds"]), ([], 0, None))
        self.assertEqual(self.ok("summary", report, "--from", "1", "--to", "2"),
                         "feature  uses  first use  last use\ntotal       0  -          -\n")

    def test_hand_written_report_with_both_shapes_whitespace_and_references(self):
        report = self.write("pretty.xml", """<?xml version="1.0" encoding="UTF-8"?>
<!-- edited by hand -->
<UsageReport>
  <Storage_Manager_GUI>
    <featureCode>Storage Manager&amp;Co</featureCode> <action>read</action>
    <trackTime>Sat Jun  1 00:00:00 2024
</trackTime>
    <featureCode><![CDATA[Storage <Raw>]]></featureCode><action>write</action><trackTime>1717200001</trackTime>
  </Storage_Manager_GUI>
  <_GUI><featureCode>Gone&#x41;</featureCode><action>read</action><trackTime>-5</trackTime></_GUI>
  <App_><featureCode>AppX</featureCode><action></action><trackTime>0</trackTime></App_>
  <A_B_CLI><featureCode>A_BX</featureCode><trackTime>10</trackTime></A_B_CLI>
  <instance><featureCode>Job</featureCode><action>read</action><trackTime>20</trackTime>
            <featureCode>Job</featureCode><action>read</action><trackTime>30</trackTime></instance>
  <instance><interface>SNMP</interface><featureCode>Mon&lt;1&gt;</featureCode><action>read</action>
            <trackTime>40</trackTime></instance>
  <instance><interface></interface><featureCode>Mon&lt;1&gt;</featureCode><action>write</action>
            <trackTime>4611686018427387904
</trackTime></instance>
</UsageReport>
""")
        self.assertEqual(self.rows(report, "feature"), {
            "Storage Manager&Co": (1, 1717200000, 1717200000),
            "Storage <Raw>": (1, 1717200001, 1717200001),
            "GoneA": (1, -5, -5),
            "AppX": (1, 0, 0),
            "A_BX": (1, 10, 10),
            "Job": (2, 20, 30),
            "Mon<1>": (2, 40, 4611686018427387904),
        })
        self.assertEqual({k: v[0] for k, v in self.rows(report, "app").items()},
                         {"Storage_Manager": 2, "": 5, "App": 1, "A_B": 1})
        self.assertEqual({k: v[0] for k, v in self.rows(report, "interface").items()},
                         {"GUI": 3, "": 2, "CLI": 1, "none": 2, "SNMP": 1})
        self.assertEqual({k: v[0] for k, v in self.rows(report, "action").items()},
                         {"read": 5, "write": 2, "": 2})
        days = {k: v[0] for k, v in self.rows(report, "day").items()}
        self.assertEqual(days, {"1969-12-31": 1, "1970-01-01": 5, "2024-06-01": 2, "": 1})
        table = self.ok("summary", report, "--by", "day")
        self.assertRegex(table, r"\n\(no date\) +1  4611686018427387904  4611686018427387904\n")
        self.assertRegex(table, r"\n1969-12-31 +1  1969-12-31 23:59:55  1969-12-31 23:59:55\n")

    def test_control_characters_are_shown_as_escapes_in_tables_only(self):
        report = self.write("ctl.xml", '<?xml version="1.0" encoding="UTF-8" standalone="no" ?><UsageReport>'
                            "<instance><featureCode>two&#10;lines&#9;tab&#x9b;csi</featureCode>"
                            "<action>read</action><trackTime>0</trackTime></instance></UsageReport>")
        table = self.ok("summary", report)
        self.assertIn("\ntwo\\nlines\\ttab\\u009bcsi  ", table)
        self.assertFalse(re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", table), repr(table))
        self.assertEqual(list(self.rows(report)), ["two\nlines\ttab\x9bcsi"])
        csv_text = self.ok("summary", report, "--format", "csv")
        self.assertIn('\n"two\nlines\ttab\x9bcsi",1,', csv_text)

    def test_local_times_are_read_back_in_the_zone_of_TZ(self):
        zone = "America/New_York"
        set_zone(zone)
        rng = random.Random(5)
        times = [t for t in (rng.randrange(1698000000, 1700000000) for _ in range(400)) if reads_back(t)]
        times += [1699164000 + 1800 + 3600]  # 2023-11-05 01:30 EST: after the repeated hour
        uses = [Use("Storage", "Login", 0, 0, t) for t in times]
        report = self.path("ny.xml")
        host = Host()
        for u in uses:
            host.track(u)
        host.report(report)
        host.run(zone)
        self.assert_rows(report, uses, full_keys, "day", zone=zone)
        self.assertEqual(self.rows(report, "feature", zone=zone)["StorageLogin"],
                         (len(uses), min(times), max(times)))


# ---- Bad input ----------------------------------------------------------------------

HEADER = '<?xml version="1.0" encoding="UTF-8" standalone="no" ?>'
USE = "<featureCode>AppX</featureCode><action>read</action><trackTime>Thu Jan  1 00:00:00 1970\n</trackTime>"
GOOD = HEADER + "<UsageReport><App_GUI>" + USE + "</App_GUI></UsageReport>"


class BadInput(ToolCase):
    def test_files_that_are_no_usage_report_are_refused_with_one_line(self):
        secret = self.write("secret.txt", "TOP-SECRET-%d" % random.randrange(10 ** 9))
        cases = [
            ("mismatched tags", HEADER + "<UsageReport><App_GUI></UsageReport>", "malformed XML"),
            ("truncated report", GOOD[:-7], "malformed XML"),
            ("plain text", "just some notes\n", "malformed XML"),
            ("undefined entity", HEADER + "<UsageReport>&nbsp;</UsageReport>", "malformed XML"),
            ("invalid UTF-8", HEADER.encode() + b"<UsageReport><instance><featureCode>\xff</featureCode>"
             b"<trackTime>0</trackTime></instance></UsageReport>", "malformed XML"),
            ("two roots", GOOD + "<UsageReport></UsageReport>", "malformed XML"),
            ("other root", "<html><body/></html>", "not a usage report: the root element is <html>"),
            ("namespaced root", '<r:UsageReport xmlns:r="urn:x"/>', "its root element is in the namespace 'urn:x'"),
            ("default namespace", '<UsageReport xmlns="urn:y"/>', "its root element is in the namespace 'urn:y'"),
            ("document type with entities", '<!DOCTYPE UsageReport [<!ENTITY a "aaaaaaaa">'
             '<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><UsageReport><instance><featureCode>&b;</featureCode>'
             "<trackTime>0</trackTime></instance></UsageReport>", "it declares a document type"),
            ("external entity", '<!DOCTYPE UsageReport [<!ENTITY x SYSTEM "file://%s">]><UsageReport>'
             "<instance><featureCode>&x;</featureCode><trackTime>0</trackTime></instance></UsageReport>"
             % secret, "it declares a document type"),
            ("group without interface", HEADER + "<UsageReport><Storage>" + USE + "</Storage></UsageReport>",
             "unexpected element <Storage>"),
            ("unknown interface in a name", HEADER + "<UsageReport><App_FTP>" + USE + "</App_FTP></UsageReport>",
             "unexpected element <App_FTP>"),
            ("unknown field", HEADER + "<UsageReport><App_GUI>" + USE + "<colour>red</colour></App_GUI>"
             "</UsageReport>", "unexpected element <colour> inside <App_GUI>"),
            ("interface after the code", HEADER + "<UsageReport><instance>" + USE + "<interface>GUI</interface>"
             "</instance></UsageReport>", "unexpected element <interface> inside <instance>"),
            ("interface inside a named group", HEADER + "<UsageReport><App_GUI><interface>GUI</interface>" + USE +
             "</App_GUI></UsageReport>", "unexpected element <interface>"),
            ("unknown interface name", HEADER + "<UsageReport><instance><interface>FTP</interface>" + USE +
             "</instance></UsageReport>", "unknown interface name 'FTP'"),
            ("text in the root", HEADER + "<UsageReport>hello<App_GUI>" + USE + "</App_GUI></UsageReport>",
             "unexpected text inside <UsageReport>"),
            ("text in a group", HEADER + "<UsageReport><App_GUI>" + USE + "oops</App_GUI></UsageReport>",
             "unexpected text inside <App_GUI>"),
            ("element in a field", HEADER + "<UsageReport><instance><featureCode><b>x</b></featureCode>"
             "<trackTime>0</trackTime></instance></UsageReport>", "unexpected content inside <featureCode>"),
            ("use without time", HEADER + "<UsageReport><App_GUI><featureCode>AppX</featureCode>"
             "<action>read</action></App_GUI></UsageReport>", "a use of 'AppX' has no <trackTime>"),
            ("time before code", HEADER + "<UsageReport><App_GUI><trackTime>0</trackTime></App_GUI>"
             "</UsageReport>", "unexpected element <trackTime>"),
            ("two times", HEADER + "<UsageReport><App_GUI>" + USE + "<trackTime>0</trackTime></App_GUI>"
             "</UsageReport>", "unexpected element <trackTime>"),
            ("unreadable time", HEADER + "<UsageReport><App_GUI><featureCode>A</featureCode>"
             "<trackTime>yesterday</trackTime></App_GUI></UsageReport>", "unreadable time 'yesterday'"),
            ("unknown month", HEADER + "<UsageReport><App_GUI><featureCode>A</featureCode>"
             "<trackTime>Thu Foo  1 00:00:00 1970</trackTime></App_GUI></UsageReport>", "unreadable time"),
            ("hour out of range", HEADER + "<UsageReport><App_GUI><featureCode>A</featureCode>"
             "<trackTime>Thu Jan  1 24:00:00 1970</trackTime></App_GUI></UsageReport>", "unreadable time"),
            ("empty file", "", "not a usage report: the file is empty"),
        ]
        for name, data, fragment in cases:
            path = self.write("case.xml", data)
            r = self.pelko("summary", path, "--format", "html")
            self.assert_failure(r, path, fragment, name)
            self.assertNotIn("TOP-SECRET", r.err, name)

    def test_malformed_xml_names_the_line(self):
        path = self.write("lines.xml", HEADER + "\n<UsageReport>\n<App_GUI>\n" + USE + "\n</App_CLI>\n</UsageReport>")
        r = self.pelko("summary", path)
        self.assert_failure(r, path + ":6: malformed XML: ", "App_GUI")

    def test_missing_and_unreadable_files(self):
        os.mkdir(self.path("folder"))
        plain = self.write("plain", "x")
        cases = [
            ("missing", self.path("missing.xml"), "cannot open: No such file or directory"),
            ("folder", self.path("folder"), "cannot read: Is a directory"),
            ("below a file", plain + "/r.xml", "cannot open: Not a directory"),
        ]
        for name, path, fragment in cases:
            self.assert_failure(self.pelko("summary", path), path, fragment, name)
        self.assertEqual(sorted(os.listdir(self.dir)), ["folder", "plain"])

    def test_special_files_are_refused_without_blocking(self):
        os.mkfifo(self.path("pipe"))
        self.assert_failure(self.pelko("summary", self.path("pipe")), self.path("pipe"),
                            "cannot read: not a regular file")

    def test_a_rollback_record_beside_the_report(self):
        path = self.write("r.xml", GOOD)
        record = path + ".rollback"
        # A torn record is discarded and the file read as it is.
        self.write("r.xml.rollback", "torn")
        self.ok("summary", path)
        self.assertFalse(os.path.exists(record))
        # One that cannot be read is a report cut short that this reader
        # cannot undo: it says so and reads nothing.
        os.mkdir(record)
        self.assert_failure(self.pelko("summary", path), path, "cut short and cannot be undone")
        self.assertEqual(self.read(path).decode(), GOOD)

    def test_a_file_without_read_permission(self):
        if os.geteuid() == 0:
            self.skipTest("running as root, which reads any file")
        path = self.write("locked.xml", GOOD)
        os.chmod(path, 0)
        self.assert_failure(self.pelko("summary", path), path, "cannot open: Permission denied")


# ---- Round trips ---------------------------------------------------------------------

def random_uses(rng, count, app, first=1700000000, last=1720000000):
    uses = []
    for _ in range(count):
        t = rng.randrange(first, last)
        while not reads_back(t):
            t = rng.randrange(first, last)
        uses.append(Use(app, rng.choice(FEATURE_NAMES), rng.choice(list(INTERFACE_KEYS)),
                        rng.choice(list(ACTION_KEYS)), t))
    return uses


class RoundTrip(ToolCase):
    zone = "Europe/Berlin"
    KEYS = ("feature", "interface", "action", "app", "day")

    def host_runs(self, rng, report, window=None):
        """One host run per application; each appends a full report (or a window report)."""
        uses = []
        host = Host()
        for app in APP_KEYS:
            run = random_uses(rng, 60, app)
            run.append(Use(app, "Edge", rng.choice(list(INTERFACE_KEYS)), 0, -86400 * 400))
            for u in run:
                host.track(u)
            if window:
                host.window(report, *window)
            else:
                host.report(report)
            host.restart()
            uses += run
        host.run(self.zone)
        return uses

    def count_in_file(self, report):
        return sum(1 for _ in ET.fromstring(self.read(report)).iter("featureCode"))

    def test_full_reports_written_by_the_library(self):
        report = self.path("full.xml")
        uses = self.host_runs(random.Random(11), report)
        self.assertEqual(self.count_in_file(report), len(uses))
        for by in self.KEYS:
            self.assert_rows(report, uses, full_keys, by)

    def test_time_window_reports_written_by_the_library(self):
        report = self.path("window.xml")
        window = (1705000000, 1712000000)
        uses = self.host_runs(random.Random(12), report, window)
        inside = [u for u in uses if window[0] <= u.time <= window[1]]
        self.assertTrue(0 < len(inside) < len(uses))
        self.assertEqual(self.count_in_file(report), len(inside))
        for by in self.KEYS:
            self.assert_rows(report, inside, window_keys, by)

    def test_both_shapes_in_one_file_and_filtered(self):
        rng = random.Random(13)
        report = self.path("both.xml")
        uses = random_uses(rng, 150, "Storage Manager")
        window = (1708000000, 1714000000)
        host = Host()
        for u in uses:
            host.track(u)
        host.report(report)
        host.window(report, *window)
        host.run(self.zone)
        both = [(u, full_keys) for u in uses] + [(u, window_keys) for u in uses if window[0] <= u.time <= window[1]]
        span = (1704000000, 1710000000)
        for options, lo, hi in [([], None, None), (["--from", str(span[0]), "--to", str(span[1])], *span)]:
            counted = [(u, k) for u, k in both if (lo is None or lo <= u.time) and (hi is None or u.time <= hi)]
            for by in self.KEYS:
                expected = {}
                for u, keys in counted:
                    key = keys(u)[by]
                    n, first, last = expected.get(key, (0, u.time, u.time))
                    expected[key] = (n + 1, min(first, u.time), max(last, u.time))
                self.assertEqual(self.rows(report, by, *options), expected, (by, options))

    def test_uses_tracked_with_pelko_track(self):
        rng = random.Random(14)
        report = self.path("tracked.xml")
        names = {0: "gui", 1: "cli", 2: "snmp", 3: "wmi", 4: "none"}
        uses = []
        for _ in range(30):
            u = Use(rng.choice(list(APP_KEYS)), rng.choice(FEATURE_NAMES[:-1]), rng.choice(list(names)),
                    rng.choice([0, 1]), rng.randrange(1700000000, 1720000000))
            while not reads_back(u.time):
                u = u._replace(time=u.time + 7200)
            self.ok("track", "--app", u.app, "--feature", u.feature, "--interface", names[u.interface],
                    "--op", ["read", "write"][u.op], "--time", str(u.time), "--report", report)
            uses.append(u)
        self.assertEqual(self.count_in_file(report), len(uses))
        for by in self.KEYS:
            self.assert_rows(report, uses, full_keys, by)


# ---- The HTML page -------------------------------------------------------------------

class PageParser(html.parser.HTMLParser):
    """Collects the tags, texts and references of a page and checks that it nests."""

    VOID = {"meta", "rect", "br", "img", "link", "input", "hr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.tags, self.texts, self.attributes, self.problems = [], [], [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attributes += attrs
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.tags.append(tag)
        self.attributes += attrs

    def handle_endtag(self, tag):
        if not self.stack or self.stack.pop() != tag:
            self.problems.append("unbalanced </%s>" % tag)

    def handle_data(self, data):
        self.texts.append(data)


ALLOWED_TAGS = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "p", "section", "svg", "g", "text",
                "rect", "table", "thead", "tbody", "tr", "th", "td"}


class Html(ToolCase):
    def make_report(self):
        rng = random.Random(21)
        report = self.path("r.xml")
        host = Host()
        hostile = "<script>alert('x')</script> & \"co\""
        uses = random_uses(rng, 120, "Storage")
        uses += [Use("Storage", hostile, 0, 0, 1710000000), Use("Storage", "</svg><rect/>", 2, 1, 1710000000)]
        for u in uses:
            host.track(u)
        host.report(report)
        host.window(report, 1705000000, 1712000000)
        host.run(self.zone)
        return report, hostile

    def charts(self, page):
        root = ET.fromstring(page)  # the page is also well-formed XML
        return {svg.get("data-chart"): svg for svg in root.iter(SVG + "svg")}

    def test_page_parses_and_holds_one_bar_per_key(self):
        report, hostile = self.make_report()
        page = self.ok("summary", report, "--format", "html")
        parser = PageParser()
        parser.feed(page)
        parser.close()
        self.assertEqual((parser.problems, parser.stack), ([], []))
        self.assertTrue(page.startswith("<!DOCTYPE html>"))
        self.assertLessEqual(set(parser.tags), ALLOWED_TAGS)
        self.assertEqual(parser.tags.count("svg"), 3)
        charts = self.charts(page)
        self.assertEqual(set(charts), {"feature", "interface", "day"})
        for by, svg in charts.items():
            rows = self.rows(report, by)
            bars = list(svg.iter(SVG + "rect"))
            self.assertEqual(len(bars), len(rows), by)
            titles = [g.find(SVG + "title").text for g in svg.iter(SVG + "g")]
            counts = [int(re.search(r": (\d+) uses?$", t).group(1)) for t in titles]
            self.assertEqual(sorted(counts), sorted(v[0] for v in rows.values()), by)
            widths = [float(b.get("width")) for b in bars]
            for w, n in zip(widths, counts):  # bars in proportion to the uses
                self.assertAlmostEqual(w / max(widths), n / max(counts), delta=0.01, msg=by)
        text = "".join(parser.texts)
        self.assertIn("Storage" + hostile, text)
        self.assertIn("Storage</svg><rect/>", text)

    def test_page_is_self_contained(self):
        report, _ = self.make_report()
        page = self.ok("summary", report, "--format", "html", "--by", "app")
        parser = PageParser()
        parser.feed(page)
        names = {name for name, _ in parser.attributes}
        self.assertFalse(names & {"src", "href", "srcset", "action"}, names)
        self.assertNotIn("script", parser.tags)
        self.assertNotRegex(page, r"url\(|@import|@font-face|https?://(?!www\.w3\.org/2000/svg\")")
        table_rows = ET.fromstring(page).find("body").findall(".//tbody/tr")
        self.assertEqual(len(table_rows), len(self.rows(report, "app")))

    def test_page_without_uses_has_no_bars(self):
        report, _ = self.make_report()
        page = self.ok("summary", report, "--format", "html", "--from", "1", "--to", "2")
        for by, svg in self.charts(page).items():
            self.assertEqual(list(svg.iter(SVG + "rect")), [], by)
        self.assertIn("0 uses", page)


# ---- pelko demo ---------------------------------------------------------------------

class Demo(ToolCase):
    def demo(self, *args):
        return self.ok("demo", *args)

    def test_a_seed_gives_the_same_output_and_file(self):
        first = self.demo("--seed", "7", "--report", "a.xml")
        second = self.demo("--seed", "7", "--report", "b.xml")
        self.assertEqual(first.replace("a.xml", "b.xml"), second)
        self.assertEqual(self.read(self.path("a.xml")), self.read(self.path("b.xml")))
        self.demo("--seed", "8", "--report", "c.xml")
        self.assertNotEqual(self.read(self.path("a.xml")), self.read(self.path("c.xml")))

    def test_week_of_uses_in_both_report_shapes_and_its_summary(self):
        out = self.demo()
        report = self.path("UsageReport.xml")
        tracked, last_day = map(int, re.search(r"Tracked (\d+) uses.*last day \((\d+) uses\)", out, re.S).groups())
        root = ET.fromstring(self.read(report))
        groups, window = list(root)[:5], list(root)[5:]  # the full body's one group per interface first
        self.assertEqual({g.tag for g in groups}, {"Storage_GUI", "Storage_CLI", "instance", "Monitor_SNMP",
                                                   "Monitor_WMI"})
        self.assertEqual(sum(len(g.findall("featureCode")) for g in groups), tracked)
        self.assertEqual({a.text for g in groups for a in g.iter("action")}, {"read", "write"})
        self.assertEqual(len(window), last_day)
        self.assertTrue(0 < last_day < tracked)
        self.assertEqual({w.tag for w in window}, {"instance"})
        self.assertTrue(all(len(w.findall("featureCode")) == 1 for w in window))
        times = [parse_time_text(t.text) for t in root.iter("trackTime")]
        self.assertTrue(1717200000 - 7 * 86400 <= min(times) and max(times) < 1717200000)
        for w in window:
            self.assertGreaterEqual(parse_time_text(w.find("trackTime").text), 1717200000 - 86400)
        summary = self.ok("summary", report)
        self.assertTrue(out.endswith("per feature:\n" + summary), out)
        self.assertRegex(summary, r"\ntotal +%d " % (tracked + last_day))
        self.assertIn("StorageBackup & Restore", summary)
        self.assertLessEqual(len(out.splitlines()), 14)

    def test_appends_to_an_existing_report(self):
        self.demo("--seed", "3")
        once = self.summary(self.path("UsageReport.xml"))["total"]["uses"]
        self.demo("--seed", "3")
        twice = self.summary(self.path("UsageReport.xml"))
        self.assertEqual(twice["total"]["uses"], 2 * once)
        self.assertEqual(self.read(self.path("UsageReport.xml")).count(b"<UsageReport>"), 1)

    def test_refuses_a_file_that_is_no_usage_report(self):
        path = self.write("notes.txt", "keep me\n")
        r = self.pelko("demo", "--report", path)
        self.assert_failure(r, path, "report not written: PELKO_REPORT_GENERATION_UNSUCCESSFUL (700)")
        self.assertEqual(self.read(path), b"keep me\n")
        r = self.pelko("demo", "--report", self.path("missing/r.xml"))
        self.assert_failure(r, self.path("missing/r.xml"), "cannot open for writing")
        self.assertEqual(os.listdir(self.dir), ["notes.txt"])


# ---- pelko size and purge ----------------------------------------------------------

class DataFiles(ToolCase):
    def test_size_in_thousands_of_bytes(self):
        for name, length, thousands in [("empty", 0, 0), ("small", 999, 0), ("k", 1000, 1), ("big", 12345, 12)]:
            path = self.write(name, b"x" * length)
            self.assertEqual(self.ok("size", path), "%s: %d thousand bytes\n" % (path, thousands), name)

    def test_size_of_what_cannot_be_measured(self):
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("pipe"))
        cases = [("missing", self.path("missing"), "cannot open: No such file or directory"),
                 ("folder", self.path("folder"), "cannot measure: Is a directory"),
                 ("pipe", self.path("pipe"), "cannot measure: not a regular file")]
        for name, path, fragment in cases:
            r = self.pelko("size", path)
            self.assert_failure(r, path, fragment, name)
            self.assertNotIn("PELKOArchive", r.out + r.err, name)

    def test_purge_removes_the_file_and_prints_its_size(self):
        path = self.write("UsageReport.xml", b"x" * 4321)
        self.assertEqual(self.ok("purge", path), "removed %s (4 thousand bytes)\n" % path)
        self.no_files_left()

    def test_purge_refuses_folders_and_missing_files(self):
        os.mkdir(self.path("folder"))
        cases = [("missing", self.path("missing"), "cannot remove: No such file or directory"),
                 ("empty folder", self.path("folder"), "cannot remove: Is a directory")]
        for name, path, fragment in cases:
            self.assert_failure(self.pelko("purge", path), path, fragment, name)
        self.assertEqual(os.listdir(self.dir), ["folder"])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--default-report", required=True)
    parser.add_argument("tests", nargs="*")
    OPTIONS = parser.parse_args()
    argv = [sys.argv[0], "-v"] + OPTIONS.tests
    unittest.main(module=__name__, argv=argv)


if __name__ == "__main__":
    main()
