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
import csv
import html.parser
import io
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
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


def display(text):
    """A name as tables and charts show it: line breaks as escapes."""
    return text.replace("\n", "\\n")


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

    def pelko(self, *args, zone=None, extra_env=None):
        env = dict(os.environ, TZ=zone or self.zone)
        env.pop("POSIXLY_CORRECT", None)
        env.pop("DO_NOT_TRACK", None)
        env.update(extra_env or {})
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

SUBCOMMANDS = ["demo", "track", "summary", "export", "size", "purge", "recover"]
# "  -b, --by KEY   ..." or "      --from TIME   ...": an option line of a help text.
HELP_OPTION = re.compile(r"^  (?:(-[A-Za-z]), |    )(--[a-z][a-z-]*)(?: ([A-Z][A-Za-z|]*))?(?:  |$)")


def help_options(text):
    """{long option: (short option or None, value name or None)} of a help text."""
    options = {}
    for line in text.splitlines():
        m = HELP_OPTION.match(line)
        if m:
            options[m.group(2)] = (m.group(1), m.group(3))
    return options


def listed_subcommands(tool_help):
    """The subcommands that 'pelko --help' lists under "Commands:"."""
    section = tool_help.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in section.splitlines()]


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

    def test_a_short_option_means_one_long_option_in_every_subcommand(self):
        commands = listed_subcommands(self.ok("--help"))
        self.assertLessEqual(set(SUBCOMMANDS), set(commands))
        meaning = {}
        for command in commands:
            for long, (short, _) in help_options(self.ok(command, "--help")).items():
                if short:
                    meaning.setdefault(short, set()).add(long)
        self.assertEqual({s: l for s, l in meaning.items() if len(l) > 1}, {})
        self.assertEqual(meaning["-f"], {"--format"})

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
            ("no such day", ["summary", report, "--from", "2024-02-30"], "or an ISO 8601 date or time"),
            ("hour 24", ["summary", report, "--to", "2024-05-31T24:00"], "or an ISO 8601 date or time"),
            ("time without minutes", ["summary", report, "--to", "2024-05-31T12"], "or an ISO 8601"),
            ("offset out of range", ["summary", report, "--to", "2024-05-31T12:00+24:00"], "or an ISO 8601"),
            ("two-digit year", ["summary", report, "--from", "24-05-31"], "or an ISO 8601 date or time"),
            ("unknown zone", ["summary", report, "--tz", "Mars/Olympus"], "unknown time zone 'Mars/Olympus'"),
            ("zone outside the database", ["summary", report, "--tz", "../../../etc/passwd"], "unknown time zone"),
            ("path of a file that is no zone", ["summary", report, "--tz", "/etc/passwd"], "unknown time zone"),
            ("table of the zone folder", ["summary", report, "--tz", "zone.tab"], "unknown time zone"),
            ("folder of zones", ["summary", report, "--tz", "Europe"], "unknown time zone"),
            ("--from after --to", ["summary", report, "--from", "10", "--to", "9"], "--from is after --to"),
            ("summary without file", ["summary"], "no report file given"),
            ("standard input twice", ["summary", "-", report, "-"], "'-' (standard input) is given twice"),
            ("export without file", ["export"], "no report file given"),
            ("export standard input twice", ["export", "-", "-"], "'-' (standard input) is given twice"),
            ("unknown export --format", ["export", report, "--format", "xml"], "unknown --format 'xml'"),
            ("unknown --tz", ["export", report, "--tz", "Mars/Olympus"], "unknown time zone 'Mars/Olympus'"),
            ("--tz outside the zone folder", ["export", report, "--tz", "../../etc/passwd"], "unknown time zone"),
            ("--tz of a file that is no zone", ["export", report, "--tz", "/etc/passwd"], "unknown time zone"),
            ("empty --tz", ["export", report, "--tz", ""], "unknown time zone ''"),
            ("track without --app", ["track", "--feature", "F", "--report", report], "--app is required"),
            ("track without --feature", ["track", "--app", "A", "--report", report], "--feature is required"),
            ("unknown --interface", ["track", "-a", "A", "--feature", "F", "--interface", "web", "-r", report],
             "unknown --interface 'web'"),
            ("unknown --op", ["track", "-a", "A", "--feature", "F", "--op", "delete", "-r", report], "unknown --op"),
            ("bad --time", ["track", "-a", "A", "--feature", "F", "--time", "yesterday", "-r", report],
             "--time needs whole seconds"),
            ("time beyond 64 bits", ["track", "-a", "A", "--feature", "F", "--time", "9" * 30, "-r", report],
             "--time needs whole seconds"),
            ("empty --report", ["track", "-a", "A", "--feature", "F", "--report", ""], "--report needs a file name"),
            ("track argument", ["track", "-a", "A", "--feature", "F", "-r", report, "extra"], "unexpected argument"),
            ("-F is no option", ["track", "-a", "A", "-F", "F", "-r", report], "unknown option '-F'"),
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

    def test_do_not_track_tracks_nothing_and_leaves_the_file(self):
        report = self.path("r.xml")
        args = ["track", "--app", "App", "--feature", "Login", "--time", "0", "--report", report]
        for value in ["1", "true", "yes"]:
            r = self.pelko(*args, extra_env={"DO_NOT_TRACK": value})
            self.assertEqual(r, Result(0, "Nothing tracked: DO_NOT_TRACK is set.\n", ""), value)
            self.assertFalse(os.path.exists(report), value)
        for value in ["", "0"]:  # not an opt-out
            self.assertEqual(self.pelko(*args, extra_env={"DO_NOT_TRACK": value}), Result(0, "", ""), value)
        self.assertEqual(self.summary(report)["total"]["uses"], 2)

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
            self.assert_failure(r, path, ": not a usage report (it does not end with </UsageReport>), left as it "
                                "was; report not written: PELKO_REPORT_GENERATION_UNSUCCESSFUL (700)", name)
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
            "(no application),2,2024-06-01 00:00:00,2024-06-01 00:30:00,1717200000,1717201800\n"))
        doc = self.summary(report, "interface")
        self.assertEqual(doc["format_version"], 1)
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

    def test_a_time_in_the_repeated_or_skipped_hour_reads_the_same_wherever_it_stands(self):
        # mktime's choice for such a time follows the calls before it (in any
        # thread): the times read before one must not change how it reads.
        zone = "Europe/Berlin"
        set_zone(zone)
        autumn, spring = 1729990800, 1711846800  # clocks go back at 2024-10-27 01:00 UTC, on at 03-31 01:00
        skipped = "Sun Mar 31 02:30:00 2024"  # as a hand-written report may hold it
        markers = [1705000000 + 7200 * i for i in range(6)]
        uses = []
        for i, marker in enumerate(markers):  # the groups' seasons in turn
            season = (1704175200 if i % 2 else 1717200000) + 3600 * i
            uses += [Use("Storage", "F%d" % i, 0, 0, t) for t in (season, autumn + 60, autumn - 3540, marker)]
        report = self.path("b.xml")
        host_report(zone, report, uses)
        data = self.read(report)
        for marker in markers:
            data = data.replace(time.ctime(marker).encode(), skipped.encode())
        self.write("b.xml", data)
        read = collections.defaultdict(set)
        for line in self.ok("export", report, zone=zone).splitlines():
            row = json.loads(line)
            read[row["time_text"]].add(row["time"])
        self.assertEqual(read["Sun Oct 27 02:01:00 2024"], {autumn - 3540})  # the earlier of the two
        self.assertEqual(read[skipped], {spring + 1800})  # 03:30 summer time: read as if not yet moved on


# ---- Time bounds and zones ---------------------------------------------------------

def utc(*fields):
    return calendar.timegm(fields + (0,) * (6 - len(fields)))


class TimeBounds(ToolCase):
    zone = "Europe/Berlin"
    # Uses around the days of 2024-05-31 and 2024-03-31 (a 23-hour day) in Berlin (UTC+2 and UTC+1).
    TIMES = {
        "may30-end": utc(2024, 5, 30, 21, 59, 59),
        "may31-start": utc(2024, 5, 30, 22, 0, 0),  # 2024-05-31 00:00 Berlin
        "may31-noon": utc(2024, 5, 31, 10, 0, 30),  # 12:00:30 Berlin
        "may31-end": utc(2024, 5, 31, 21, 59, 59),
        "jun1-start": utc(2024, 5, 31, 22, 0, 0),
        "mar31-end": utc(2024, 3, 31, 21, 59, 59),
        "apr1-start": utc(2024, 3, 31, 22, 0, 0),
    }

    def report(self):
        report = self.path("r.xml")
        host = Host()
        for name, t in self.TIMES.items():
            host.track(Use("App", name, 0, 0, t))
        host.report(report)
        host.run("Europe/Berlin")
        return report

    def counted(self, report, *options, zone=None):
        return set(self.rows(report, "feature", *options, zone=zone))

    def test_dates_times_and_offsets_as_bounds(self):
        report = self.report()
        cases = [  # options, uses counted
            (["--from", "2024-05-31", "--to", "2024-05-31"], {"may31-start", "may31-noon", "may31-end"}),
            (["--from", "2024-03-31", "--to", "2024-03-31"], {"mar31-end"}),
            (["--from", "2024-05-31T12:00", "--to", "2024-05-31T12:00"], {"may31-noon"}),
            (["--to", "2024-05-31T12:00:29"], {"mar31-end", "apr1-start", "may30-end", "may31-start"}),
            (["--from", "2024-05-31T10:00:30Z", "--to", "2024-05-31 10:00:30+00:00"], {"may31-noon"}),
            (["--from", "2024-05-31T12:00:30+0200", "--to", "2024-05-31T18:00-04"],
             {"may31-noon", "may31-end", "jun1-start"}),
            (["--from", str(self.TIMES["may31-noon"]), "--to", "2024-06-01"], {"may31-noon", "may31-end", "jun1-start"}),
            (["--from", "2024-06-02"], set()),
        ]
        for options, names in cases:
            self.assertEqual(self.counted(report, *options), {"App" + n for n in names}, options)

    def test_tz_reads_and_prints_in_its_zone_whatever_TZ_says(self):
        report = self.report()
        for options in (["--by", "day", "--from", "2024-05-31", "--tz", "Europe/Berlin"],
                        ["--tz", "Europe/Berlin", "--by", "day", "--from", "2024-05-31"]):
            in_berlin = self.ok("summary", report, "--by", "day", "--from", "2024-05-31", zone="Europe/Berlin")
            # --tz applies to the files after it; every other option wherever it stands.
            self.assertEqual(self.ok("summary", *options, report, zone="UTC"), in_berlin, options)
            self.assertIn("\n2024-05-31     3  2024-05-31 00:00:00  2024-05-31 23:59:59\n", in_berlin)
        # Read in UTC, the stored local texts and the bounds move together: the same day's uses.
        self.assertEqual(self.counted(report, "--from", "2024-05-31", "--to", "2024-05-31", zone="UTC"),
                         {"Appmay31-start", "Appmay31-noon", "Appmay31-end"})
        in_berlin = json.loads(self.ok("summary", "--tz", "Europe/Berlin", report, "--format", "json", "--from",
                                       "2024-05-31T00:00Z", "--to", "2024-05-31T23:59:59Z", zone="UTC"))
        self.assertEqual({r["key"] for r in in_berlin["rows"]},
                         {"Appmay31-noon", "Appmay31-end", "Appjun1-start"})


# ---- CSV for spreadsheets -----------------------------------------------------------

class Csv(ToolCase):
    # Keys a spreadsheet would run as a formula, and keys that need quoting.
    KEYS = ["=HYPERLINK(\"http://example.invalid\",\"x\")", "+1+1", "-2+3", "@SUM(A1)", "\tTabbed", "\rReturn",
            "cr\rinside", "crlf\r\ninside", "quote\"d", "comma,here", "plain", "a=b"]

    def report(self, times=(0,)):
        body = "".join("<instance><featureCode>%s</featureCode><action>read</action><trackTime>%d</trackTime>"
                       "</instance>" % (k.replace("&", "&amp;").replace("<", "&lt;").replace("\r", "&#13;")
                                        .replace("\t", "&#9;"), t) for k in self.KEYS for t in times)
        return self.write("r.xml", HEADER + "<UsageReport>" + body + "</UsageReport>")

    def parsed(self, text):
        return list(csv.reader(io.StringIO(text, newline="")))

    def test_formulas_are_inert_and_every_row_stays_one_row(self):
        report = self.report()
        text = self.ok("summary", report, "--format", "csv")
        rows = self.parsed(text)
        self.assertEqual(rows[0], ["feature", "uses", "first_use", "last_use", "first_seconds", "last_seconds"])
        keys = [r[0] for r in rows[1:]]
        expected = ["'" + k if k[0] in "=+-@\t\r" else k for k in self.KEYS]
        self.assertEqual(sorted(keys), sorted(expected))
        self.assertTrue(all(len(r) == 6 for r in rows), rows)
        for raw in ("\"'\rReturn\"", "\"cr\rinside\"", "\"crlf\r\ninside\"", "\"quote\"\"d\"", "\"comma,here\"",
                    "\n\"'=HYPERLINK(\"\"http", "\nplain,", "\na=b,"):
            self.assertIn(raw, text)
        # The JSON keeps the keys exactly.
        self.assertEqual(set(self.rows(report)), set(self.KEYS))

    def test_empty_keys_carry_the_table_labels(self):
        report = self.report()
        rows = self.parsed(self.ok("summary", report, "--format", "csv", "--by", "app"))
        self.assertEqual(rows[1][:2], ["(no application)", str(len(self.KEYS))])
        table = self.ok("summary", report, "--by", "app")
        self.assertIn("\n(no application)  %4d" % len(self.KEYS), table)

    def test_times_beyond_four_digit_years_are_printed_as_seconds(self):
        cases = [  # seconds, text
            (253402300799, "9999-12-31 23:59:59"),
            (253402300800, "253402300800"),
            (67767976233532800, "67767976233532800"),
            (-62167219200, "0000-01-01 00:00:00"),
            (-62167219201, "-62167219201"),
        ]
        for seconds, expected in cases:
            path = self.write("t.xml", HEADER + "<UsageReport><instance><featureCode>F</featureCode>"
                              "<trackTime>%d</trackTime></instance></UsageReport>" % seconds)
            rows = self.parsed(self.ok("summary", path, "--format", "csv"))
            self.assertEqual(rows[1][2:], [expected, expected, str(seconds), str(seconds)], seconds)
            self.assertEqual(self.summary(path)["total"]["first_use"], expected, seconds)
            day = self.ok("summary", path, "--by", "day").splitlines()[1]
            self.assertTrue(day.startswith(expected[:10] if "-" in expected[1:] else "(no date)"), day)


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
            ("namespaced root", '<r:UsageReport xmlns:r="urn:x"/>', "element <r:UsageReport> has an attribute"),
            ("default namespace", '<UsageReport xmlns="urn:y"/>', "element <UsageReport> has an attribute"),
            ("undeclared prefix", "<r:UsageReport/>", "malformed XML: Namespace prefix r"),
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

    def test_what_lies_at_the_record_name_is_left_alone_by_readers(self):
        path = self.write("r.xml", GOOD)
        record = path + ".rollback"
        # A torn record, or a folder in its place, is no record a reader applies or
        # removes: the file is read as it is and nothing changes.
        for name, make in [("torn", lambda: self.write("r.xml.rollback", "torn")), ("folder", lambda: os.mkdir(record))]:
            make()
            before = folder_sums(self.dir)
            self.assertEqual(self.summary(path)["total"]["uses"], 1, name)
            self.assertEqual(folder_sums(self.dir), before, name)
            self.assertTrue(os.path.lexists(record), name)
            (os.rmdir if os.path.isdir(record) else os.unlink)(record)

    def test_a_file_without_read_permission(self):
        if os.geteuid() == 0:
            self.skipTest("running as root, which reads any file")
        path = self.write("locked.xml", GOOD)
        os.chmod(path, 0)
        self.assert_failure(self.pelko("summary", path), path, "cannot open: Permission denied")


# ---- Inputs that are no ordinary report file --------------------------------------------

def host_report(zone, path, uses, window=None):
    """A report of `uses` written by the library: a full report, then a time-window one if asked."""
    host = Host()
    for u in uses:
        host.track(u)
    host.report(path)
    if window:
        host.window(path, *window)
    host.run(zone)


class Inputs(ToolCase):
    def small(self, name, n, seed):
        path = self.path(name)
        uses = random_uses(random.Random(seed), n, "Storage")
        host_report(self.zone, path, uses)
        return path, uses

    def test_several_files_and_standard_input_add_up(self):
        a, ua = self.small("a.xml", 40, 1)
        b, ub = self.small("b.xml", 30, 2)
        c, uc = self.small("c.xml", 20, 3)
        every = ua + ub + uc
        r = subprocess.run([OPTIONS.pelko, "summary", a, "-", c, "--by", "interface", "--format", "json"],
                           stdin=open(b, "rb"), capture_output=True, env=dict(os.environ, TZ=self.zone), timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        doc = json.loads(r.stdout)
        self.assertEqual(doc["file"], "%s, -, %s" % (a, c))
        rows = {x["key"]: (x["uses"], x["first_seconds"], x["last_seconds"]) for x in doc["rows"]}
        self.assertEqual(rows, expected_rows(every, lambda u: full_keys(u)["interface"]))

    def test_a_fifo_is_read_as_a_stream(self):
        path, uses = self.small("r.xml", 25, 4)
        data = self.read(path)
        fifo = self.path("fifo")
        os.mkfifo(fifo)

        def writer(chunks):
            with open(fifo, "wb") as f:
                for chunk in chunks:
                    f.write(chunk)
                    f.flush()
                    time.sleep(0.2)

        import threading
        for name, chunks in [("late writer in pieces", [data[:100], data[100:]]), ("one write", [data])]:
            t = threading.Timer(0.3, writer, [chunks])
            t.start()
            self.assertEqual(self.rows(fifo, "feature"), expected_rows(uses, lambda u: full_keys(u)["feature"]), name)
            t.join()
        t = threading.Timer(0.3, writer, [[]])  # a writer that comes and goes without a byte
        t.start()
        self.assert_failure(self.pelko("summary", fifo), fifo, "not a usage report: the file is empty")
        t.join()

    def test_a_fifo_without_a_writer_is_given_up(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        self.assert_failure(self.pelko("export", fifo), fifo, "nothing was written to the FIFO within 10 seconds")

    def test_devices_sockets_and_folders_are_refused_without_reading(self):
        import socket
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("sock"))
        os.mkdir(self.path("folder"))
        cases = [("/dev/zero", "cannot read: a character device, not a usage report file"),
                 ("/dev/null", "cannot read: a character device, not a usage report file"),
                 (self.path("sock"), "cannot read: a socket, not a usage report file"),
                 (self.path("folder"), "cannot read: Is a directory")]
        for path, fragment in cases:
            for command in ("summary", "export"):
                self.assert_failure(self.pelko(command, path), path, fragment, command + " " + path)

    def test_standard_input_of_zeros_or_nothing(self):
        env = dict(os.environ, TZ=self.zone)
        for name, source, fragment in [("zeros", "/dev/zero", "standard input:1: malformed XML"),
                                       ("nothing", "/dev/null", "not a usage report: the file is empty")]:
            with open(source, "rb") as f:
                r = subprocess.run([OPTIONS.pelko, "summary", "-"], stdin=f, capture_output=True, env=env,
                                   timeout=60)
            self.assertEqual((r.returncode, r.stdout), (1, b""), name)
            self.assertTrue(r.stderr.decode().startswith("pelko: standard input"), (name, r.stderr))
            self.assertIn(fragment, r.stderr.decode(), name)

    def test_attributes_are_refused_at_the_first_one(self):
        many = " ".join('a%d="x"' % i for i in range(100000))
        cases = [
            ("100,000 attributes", HEADER + "\n<UsageReport><instance " + many + "/></UsageReport>",
             ":2: not a usage report: element <instance> has an attribute"),
            ("on a field", HEADER + "<UsageReport><App_GUI><featureCode\tid='1'>A</featureCode></App_GUI>"
             "</UsageReport>", ":1: not a usage report: element <featureCode> has an attribute"),
            ("after a comment, a CDATA section and a PI that look like tags",
             HEADER + "<!-- <a b='c'> --><UsageReport><?pi <x y='z'>?><App_GUI><featureCode><![CDATA[<q r='s'>]]>"
             "</featureCode><trackTime>0</trackTime></App_GUI>\n<App_CLI x='1'/></UsageReport>",
             ":2: not a usage report: element <App_CLI> has an attribute"),
        ]
        for name, data, fragment in cases:
            path = self.write("a.xml", data)
            self.assert_failure(self.pelko("summary", path), path, fragment, name)

    def test_runs_of_comments_and_processing_instructions_are_read_through(self):
        # The reader keeps no comment or instruction it has passed (their memory is
        # measured by bench/reader_bench.py); here every run is read to its end and
        # the uses around it are counted.
        group = "<App_GUI>" + USE + "</App_GUI>"
        cases = [  # name, body inside the root, uses counted
            ("a million comments", "\n" + "<!---->" * 1000000 + group, 1),
            ("a million PIs", "<?p?>" * 1000000 + group, 1),
            ("comments between text in a field", "<App_GUI><featureCode>" + "x<!---->" * 1000000 +
             "</featureCode><trackTime>0</trackTime></App_GUI>", 1),
            ("two MiB in one comment", "<!--" + "c" * (2 << 20) + "-->" + group, 1),
            ("runs again and again", ("<!-- c -->" * 500 + "<?p x?>" * 500 + group) * 300, 300),
            ("comments inside fields and groups", ("<App_GUI><!--a--><featureCode>A<!--b-->pp</featureCode>"
                                                   "<?p?><trackTime>0</trackTime></App_GUI>") * 2000, 2000),
        ]
        for name, body, expected in cases:
            path = self.write("runs.xml", HEADER + "<UsageReport>" + body + "</UsageReport>")
            self.assertEqual(self.summary(path)["total"]["uses"], expected, name)
        long_field = HEADER + "<UsageReport><App_GUI><featureCode>" + "x<!---->" * 1000 + \
            "</featureCode><trackTime>0</trackTime></App_GUI></UsageReport>"
        rows = self.pelko("export", self.write("field.xml", long_field))
        self.assertEqual(json.loads(rows.out.splitlines()[0])["feature_code"], "x" * 1000)

    def test_messages_that_quote_the_file_escape_control_bytes_and_invalid_utf8(self):
        csi, bad = "\u009b", b"\xff\xfe"
        cases = [  # name, document, the message as shown
            ("raw bytes in a name with an attribute", HEADER.encode() + b"<UsageReport><App\x1b[31m\x07" + bad +
             b'\xc2\x9b2J x="1"/></UsageReport>',
             "element <App\\x1b[31m\\x07\ufffd\ufffd\\u009b2J> has an attribute"),
            ("C1 control in a time", HEADER + "<UsageReport><App_GUI><featureCode>A</featureCode><trackTime>"
             "&#x9b;31m" + csi + "</trackTime></App_GUI></UsageReport>", "unreadable time '\\u009b31m\\u009b'"),
            ("C1 control in an interface name", HEADER + "<UsageReport><instance><interface>G&#x85;UI</interface>"
             + USE + "</instance></UsageReport>", "unknown interface name 'G\\u0085UI'"),
            ("tab and line break in a use without time", HEADER + "<UsageReport><App_GUI><featureCode>a&#9;b&#10;c"
             "</featureCode></App_GUI></UsageReport>", "a use of 'a\\tb\\nc' has no <trackTime>"),
        ]
        for name, data, shown in cases:
            path = self.write("esc.xml", data)
            for command in ("summary", "export"):
                r = self.pelko(command, path)
                self.assert_failure(r, path, shown, "%s: %s" % (command, name))
                self.assertFalse(re.search("[\x00-\x1f\x7f-\x9f]", r.err.rstrip("\n")), (name, r.err))

    def test_a_memory_limit_ends_in_a_message_never_an_abort(self):
        with open(OPTIONS.pelko, "rb") as f:
            if re.search(rb"__[at]san_init", f.read()):
                self.skipTest("sanitizer runtimes reserve more address space than the limit")
        import resource
        uses = random_uses(random.Random(6), 200, "Storage")
        path = self.path("r.xml")
        host_report(self.zone, path, uses)
        one = self.read(path)
        body = one[one.index(b"<UsageReport>") + len(b"<UsageReport>"):one.rindex(b"</UsageReport>")]
        stream = self.write("big.xml", one[:one.index(b"<UsageReport>")] + b"<UsageReport>" + body * 400 +
                            b"</UsageReport>")  # about 20 MB, 80,000 uses
        limit = 64 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        # Every format counts the uses as it reads them and keeps none.
        for fmt, counted in [("table", rb"\ntotal +80000 "), ("html", rb" &#183; 80000 uses from ")]:
            with open(stream, "rb") as f:
                r = subprocess.run([OPTIONS.pelko, "summary", "-", "--format", fmt], stdin=f, capture_output=True,
                                   preexec_fn=limited, env=dict(os.environ, TZ=self.zone), timeout=120)
            self.assertEqual(r.returncode, 0, (fmt, r.stderr))
            self.assertRegex(r.stdout, counted)
        # Memory grows with the keys: 300,000 distinct features outgrow the limit.
        many = self.write("many.xml", HEADER + "<UsageReport>" + "".join(
            "<instance><featureCode>F%06d</featureCode><trackTime>%d</trackTime></instance>" % (i, 1717200000 + i)
            for i in range(300000)) + "</UsageReport>")
        for fmt in ("table", "html"):
            with open(many, "rb") as f:
                r = subprocess.run([OPTIONS.pelko, "summary", "-", "--format", fmt], stdin=f, capture_output=True,
                                   preexec_fn=limited, env=dict(os.environ, TZ=self.zone), timeout=120)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b"pelko: out of memory\n"), fmt)

    def test_progress_only_on_a_terminal(self):
        import pty
        path, uses = self.small("r.xml", 10, 5)
        data = self.read(path)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        p = subprocess.Popen([OPTIONS.pelko, "summary", fifo], stdout=subprocess.PIPE, stderr=slave,
                             env=dict(os.environ, TZ=self.zone))
        os.close(slave)
        with open(fifo, "wb") as f:  # half, a pause longer than the progress line waits, the rest
            f.write(data[:200])
            f.flush()
            time.sleep(1.6)
            f.write(data[200:])
        out, _ = p.communicate(timeout=60)
        shown = b""
        try:
            while True:
                piece = os.read(master, 4096)
                if not piece:
                    break
                shown += piece
        except OSError:
            pass
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"pelko: reading %s: 0 MiB" % fifo.encode(), shown)
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)  # the line is wiped at the end
        self.assertIn(b"\ntotal ", out)


# ---- pelko export ---------------------------------------------------------------------

EXPORT_FIELDS = ["source", "application", "feature_code", "interface", "action", "time", "time_text", "use_id"]
AWKWARD = ["a\rb", "cr\r\nlf", "tab\tand\nline", 'comma, "quote"', "\u00e9\u20ac\U0001F600", "del\x7f c1\u0085",
           "back\\slash", "]]>"]


def ctime_text(t):
    return time.strftime("%a %b %e %H:%M:%S %Y", time.localtime(t))


def export_row(u, source, window):
    code = u.app + u.feature.decode("utf-8", "replace") if isinstance(u.feature, bytes) else u.code
    return {"source": source,
            "application": None if window or u.interface == 4 else APP_KEYS[u.app],
            "feature_code": code,
            "interface": None if u.interface == 4 else INTERFACE_KEYS[u.interface],
            "action": ACTION_KEYS[u.op],
            "time": u.time,
            "time_text": ctime_text(u.time)}


def csv_rows(text):
    import csv
    import io
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]


def as_csv(row):
    """A row as the CSV holds it: null as empty, numbers as text."""
    return {k: "" if v is None else str(v) for k, v in row.items()}


def by_fields(rows):
    return sorted(rows, key=lambda r: json.dumps(r, sort_keys=True))


class Export(ToolCase):
    zone = "Europe/Berlin"
    # Around both changes of 2024: plain times on either side, and two times in
    # the hour that repeats in October (02:30 CEST and 02:30 CET).
    SPRING = [1711846799, 1711846800, 1711843200 - 1800, 1711850400 + 59]
    AUTUMN_PLAIN = [1729983600 + 1800, 1729994400, 1729994400 + 3599]
    AUTUMN_REPEATED = [1729987200 + 1800, 1729990800 + 1800]

    def uses(self):
        rng = random.Random(31)
        uses = []
        for t in self.SPRING + self.AUTUMN_PLAIN + self.AUTUMN_REPEATED:
            uses.append(Use(rng.choice(list(APP_KEYS)), rng.choice(FEATURE_NAMES), rng.choice(list(INTERFACE_KEYS)),
                            rng.choice(list(ACTION_KEYS)), t))
        for i, name in enumerate(AWKWARD + [b"\xff\xfe"]):
            for interface in INTERFACE_KEYS:  # every interface code, the unnamed one among them
                uses.append(Use(list(APP_KEYS)[i % len(APP_KEYS)], name, interface, i % 2, 1720000000 + 3600 * i))
        uses += random_uses(rng, 80, "Storage Manager")
        return uses

    def expected(self, uses, source, window):
        inside = [u for u in uses if window[0] <= u.time <= window[1]]
        return [export_row(u, source, False) for u in uses] + [export_row(u, source, True) for u in inside]

    def assert_same_rows(self, got, expected):
        """Field by field; a time in the repeated hour may read as either of its two instants."""
        repeated = set(self.AUTUMN_REPEATED)
        self.assertEqual(len({r["use_id"] for r in got}), len(got))  # one identity per use
        got = [{k: v for k, v in r.items() if k != "use_id"} for r in got]
        fix = lambda rows: [dict(r, time=min(repeated)) if int(r["time"]) in repeated else r for r in rows]
        for r in got:
            if int(r["time"]) in repeated:
                self.assertIn(r["time_text"], [ctime_text(t) for t in repeated])
        self.assertEqual(by_fields(fix(got)), by_fields(fix(expected)))

    def test_rows_equal_the_uses_the_host_wrote_in_ndjson_and_csv(self):
        uses = self.uses()
        report = self.path("r.xml")
        window = (1711000000, 1725000000)
        host = Host()  # one host run per application: a full report names its group after one
        for app in APP_KEYS:
            for u in uses:
                if u.app == app:
                    host.track(u)
            host.report(report)
            host.window(report, *window)
            host.restart()
        host.run(self.zone)
        expected = self.expected(uses, report, window)

        out = self.ok("export", report)
        lines = out.split("\n")
        self.assertEqual(lines[-1], "")
        rows = [json.loads(line) for line in lines[:-1]]
        self.assertTrue(all(list(r) == EXPORT_FIELDS for r in rows))
        self.assert_same_rows(rows, expected)
        self.assertIn("a\rb", {r["feature_code"][-3:] for r in rows})  # CR comes back as CR

        r = self.pelko("export", "--format", "csv", report)
        self.assertEqual((r.code, r.err), (0, ""))
        header, rows = csv_rows(r.out)
        self.assertEqual(header, EXPORT_FIELDS)
        self.assertTrue(r.out.startswith(",".join(EXPORT_FIELDS) + "\r\n") and r.out.endswith("\r\n"))
        self.assert_same_rows(rows, [as_csv(e) for e in expected])

    def test_tz_reads_the_stored_local_times_in_the_zone_given(self):
        uses = [Use("Storage", "Login", 0, 0, t) for t in self.SPRING + self.AUTUMN_PLAIN]
        report = self.path("r.xml")
        host_report(self.zone, report, uses)
        for tz_env, option in [(self.zone, []), ("UTC", ["--tz", self.zone]), ("Asia/Tokyo", ["--tz", ":" + self.zone])]:
            rows = [json.loads(x) for x in self.ok("export", *option, report, zone=tz_env).splitlines()]
            self.assertEqual(sorted(r["time"] for r in rows), sorted(u.time for u in uses), option)
        for tz in ("UTC", "UTC0", "/usr/share/zoneinfo/UTC"):  # the same texts read as UTC
            rows = [json.loads(x) for x in self.ok("export", "--tz", tz, report).splitlines()]
            for r in rows:
                self.assertEqual(r["time"], parse_time_text(r["time_text"]), tz)

    def test_sources_of_several_files_and_standard_input(self):
        a, b = self.path("a.xml"), self.path("b.xml")
        ua = [Use("Storage", "Login", 0, 0, 1717200000 + i) for i in range(3)]
        ub = [Use("7zip", "Pack", 1, 1, 1717300000 + i) for i in range(2)]
        host_report(self.zone, a, ua)
        host_report(self.zone, b, ub)
        env = dict(os.environ, TZ=self.zone)
        with open(b, "rb") as f:
            r = subprocess.run([OPTIONS.pelko, "export", a, "-", a], stdin=f, capture_output=True, env=env, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        sources = [json.loads(x)["source"] for x in r.stdout.decode().splitlines()]
        self.assertEqual(sources, [a] * 3 + ["-"] * 2 + [a] * 3)
        r = subprocess.run([OPTIONS.pelko.encode(), b"export", b"--source", b"host\xff,1", b"--format", b"csv", a],
                           capture_output=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0)
        _, rows = csv_rows(r.stdout.decode("utf-8"))
        self.assertEqual({x["source"] for x in rows}, {"host\ufffd,1"})
        self.assertEqual(len(rows), 3)

    def test_a_full_device_is_a_failure(self):
        report = self.path("r.xml")
        host_report(self.zone, report, [Use("Storage", "Login", 0, 0, 1717200000 + i) for i in range(2000)])
        for fmt in ("ndjson", "csv"):
            with open("/dev/full", "wb") as full:
                r = subprocess.run([OPTIONS.pelko, "export", "--format", fmt, report], stdout=full,
                                   stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(r.returncode, 1, fmt)
            self.assertEqual(r.stderr.decode(), "pelko: cannot write the output: No space left on device\n", fmt)

    def test_a_broken_input_stops_with_whole_rows_and_one_line(self):
        report = self.path("r.xml")
        uses = [Use("Storage", "Login", 0, 0, 1717200000 + i) for i in range(3000)]
        host_report(self.zone, report, uses)
        data = self.read(report)
        good = self.path("good.xml")
        host_report(self.zone, good, uses[:2])
        for name, cut, fragment in [("truncated in the middle", len(data) // 2, "malformed XML"),
                                    ("closing tag missing", len(data) - len("</UsageReport>"), "malformed XML"),
                                    ("no report at all", 0, "not a usage report: the file is empty")]:
            bad = self.write("bad.xml", data[:cut])
            for command, fmt in [("summary", "json"), ("export", "ndjson"), ("export", "csv")]:
                r = self.pelko(command, good, bad, "--format", fmt)
                self.assertEqual(r.code, 1, (name, command))
                self.assertEqual(len(r.err.splitlines()), 1, (name, command, r.err))
                self.assertTrue(r.err.startswith("pelko: " + bad), (name, command, r.err))
                self.assertIn(fragment, r.err, (name, command))
                if command == "summary":
                    self.assertEqual(r.out, "", name)  # nothing that looks like a whole summary
                    continue
                # Only whole rows, of uses that were read, and never as many as the files hold.
                self.assertTrue(r.out == "" or r.out.endswith("\n"), (name, fmt))
                if fmt == "ndjson":
                    rows = [json.loads(x) for x in r.out.splitlines()]
                else:
                    rows = csv_rows(r.out)[1] if r.out else []
                self.assertLess(len(rows), 2 + len(uses), (name, fmt))
                self.assertTrue(all(x["feature_code"] == "StorageLogin" for x in rows), (name, fmt))


class UseIdentity(ToolCase):
    """use_id: one per use of a file, kept by re-exports and appended reports, new after an overwrite."""

    def ids(self, *args):
        return [json.loads(x)["use_id"] for x in self.ok("export", *args).splitlines()]

    def test_ids_stay_when_the_file_grows_and_change_when_it_is_written_anew(self):
        report = self.path("r.xml")
        first = [Use("Storage", "Login", i % 5, i % 2, 1717200000 + i) for i in range(40)]
        host_report(self.zone, report, first, window=(1717200000, 1717200019))
        before = self.ids(report)
        self.assertEqual(len(set(before)), 60)
        self.assertEqual(self.ids(report), before)  # the same file again
        host_report(self.zone, report, [Use("Storage", "Login", 0, 0, 1717300000 + i) for i in range(7)])
        grown = self.ids(report)
        self.assertEqual(grown[:60], before)  # appended reports keep every identity
        self.assertEqual(len(set(grown)), 67)
        _, csv_out = csv_rows(self.ok("export", "--format", "csv", report))
        self.assertEqual([r["use_id"] for r in csv_out], grown)
        # Written anew: the same application and group, so the same bytes before
        # the first use, yet other uses (one second later).
        os.unlink(report)
        host_report(self.zone, report, [u._replace(time=u.time + 1) for u in first])
        self.assertFalse(set(self.ids(report)) & set(grown))

    def test_identical_one_use_reports_in_one_second_differ(self):
        report = self.path("r.xml")
        host = Host()
        for _ in range(4):
            host.track(Use("Storage", "Login", 0, 0, 1717200000))
            host.report(report)
            host.restart()
        host.run(self.zone)
        rows = [json.loads(x) for x in self.ok("export", report).splitlines()]
        self.assertEqual(len({json.dumps({k: v for k, v in r.items() if k != "use_id"}) for r in rows}), 1)
        self.assertEqual(len({r["use_id"] for r in rows}), 4)
        # Standard input reads the same bytes: the same identities.
        with open(report, "rb") as f:
            r = subprocess.run([OPTIONS.pelko, "export", "-"], stdin=f, capture_output=True, timeout=60)
        self.assertEqual([json.loads(x)["use_id"] for x in r.stdout.decode().splitlines()], [x["use_id"] for x in rows])


class PerFileOptions(ToolCase):
    """--source and --tz apply to the files after them; every other option wherever it stands."""

    def two_files(self):
        a, b = self.path("a.xml"), self.path("b.xml")
        ua = [Use("Storage", "Login", 0, 0, 1717200000 + 3600 * i) for i in range(3)]  # written in Berlin
        ub = [Use("7zip", "Pack", 1, 1, 1717200000 + 5400 * i) for i in range(2)]  # written in UTC
        host_report("Europe/Berlin", a, ua)
        host_report("UTC", b, ub)
        return a, b, ua, ub

    def test_each_file_gets_the_source_and_zone_before_it(self):
        a, b, ua, ub = self.two_files()
        out = self.ok("export", "--source", "m1", "--tz", "Europe/Berlin", a, "--source", "m2", "--tz", "UTC", b,
                      "--format", "csv", zone="Asia/Tokyo")
        got = [(r["source"], int(r["time"])) for r in csv_rows(out)[1]]
        self.assertEqual(sorted(got), sorted([("m1", u.time) for u in ua] + [("m2", u.time) for u in ub]))
        # One --source and --tz before every file: the form that always worked.
        rows = [json.loads(x) for x in self.ok("export", "--source", "m", "--tz", "UTC", b, b).splitlines()]
        self.assertEqual([r["source"] for r in rows], ["m"] * 4)
        # A file before any --source is named by its path, before any --tz read in TZ.
        rows = [json.loads(x) for x in self.ok("export", b, "--source", "m1", "--tz", "Europe/Berlin", a,
                                               zone="UTC").splitlines()]
        self.assertEqual([r["source"] for r in rows], [b] * 2 + ["m1"] * 3)
        self.assertEqual(sorted(r["time"] for r in rows), sorted(u.time for u in ua + ub))
        # summary adds up files read in their own zones; days are those of TZ's zone.
        day = json.loads(self.ok("summary", "--by", "day", "--tz", "Europe/Berlin", a, "--tz", "UTC", b,
                                 "--format", "json", zone="UTC"))
        self.assertEqual({r["key"]: r["uses"] for r in day["rows"]},
                         dict(collections.Counter(time.strftime("%Y-%m-%d", time.gmtime(u.time)) for u in ua + ub)))
        self.assertEqual((day["total"]["first_seconds"], day["total"]["last_seconds"]),
                         (min(u.time for u in ua + ub), max(u.time for u in ua + ub)))

    def test_a_source_or_zone_with_no_file_after_it_is_a_usage_error(self):
        a, b, _, _ = self.two_files()
        for args in (["export", a, "--source", "m1"], ["export", a, "--tz", "UTC"],
                     ["export", "--source", "m1", a, "--tz", "UTC", "--format", "csv"],
                     ["summary", a, "--tz", "UTC"], ["summary", "--tz", "UTC", a, b, "--tz", "Europe/Berlin"]):
            last = [x for x in args if x in ("--source", "--tz")][-1]
            self.assert_usage_error(self.pelko(*args), "'%s' applies to the files after it, and none follows" % last,
                                    args)


class ExportState(ToolCase):
    """export --state: each report once across runs, whatever the runs and the files do."""

    def export(self, *args):
        r = self.pelko("export", "--state", self.path("S"), *args)
        self.assertEqual((r.code, r.err), (0, ""), args)
        return [json.loads(x) for x in r.out.splitlines()]

    def commit(self):
        self.assertEqual(self.pelko("export", "--state", self.path("S"), "--commit"), (0, "", ""))

    def uses(self, first, n):
        return [Use("Storage", "Login", i % 3, i % 2, first + i) for i in range(n)]

    def test_new_grown_absent_and_overwritten_files(self):
        a, b = self.path("a.xml"), self.path("b.xml")
        host_report(self.zone, a, self.uses(1717200000, 5))
        host_report(self.zone, b, self.uses(1717300000, 3), window=(1717300000, 1717300001))
        first = self.export("--source", "A", a, "--source", "B", b)
        self.assertEqual(len(first), 10)
        self.assertFalse(os.path.exists(self.path("S")))
        self.assertEqual(self.export("--source", "A", a, "--source", "B", b), first)  # not committed: again
        self.commit()
        self.assertFalse(os.path.exists(self.path("S.next")))
        self.assertEqual(self.export("--source", "A", a, "--source", "B", b), [])
        self.commit()
        host_report(self.zone, a, self.uses(1717400000, 4))  # a grows; b is left out of the next run
        grown = self.export("--source", "A", a)
        self.assertEqual(sorted(r["time"] for r in grown), [1717400000 + i for i in range(4)])
        whole = [json.loads(x) for x in self.ok("export", "--source", "A", a).splitlines()]
        self.assertEqual(whole[5:], grown)  # the same identities as a whole export gives them
        self.commit()
        self.assertEqual(self.export("--source", "B", b), [])  # b kept its cursor
        os.unlink(a)  # written anew: exported whole
        host_report(self.zone, a, self.uses(1717500000, 2))
        self.assertEqual(sorted(r["time"] for r in self.export("--source", "A", a)), [1717500000, 1717500001])
        self.commit()
        self.assertEqual(self.export("--source", "A", a, "--source", "B", b), [])
        # A file copied elsewhere under its label carries on from the cursor.
        with open(a, "rb") as f, open(self.path("copy.xml"), "wb") as g:
            g.write(f.read())
        self.assertEqual(self.export("--source", "A", self.path("copy.xml")), [])

    def test_a_grown_file_reads_as_a_whole_export_of_it_does(self):
        # Only what follows the cursor is parsed again: the rows, the names of
        # applications and the messages stay those of a whole read.
        a = self.path("a.xml")
        host_report(self.zone, a, [Use("Storage Manager", "Login", 1, 0, 1717200000)])  # <Storage_Manager_CLI>
        self.assertEqual(len(self.export("--source", "A", a)), 1)
        self.commit()
        host = Host()  # one GUI group, named after Storage, with a use of Storage Manager's
        host.track(Use("Storage Manager", "Backup", 0, 0, 1717300000))
        host.track(Use("Storage", "Login", 0, 0, 1717300001))
        host.report(a)
        host.run(self.zone)
        whole = [json.loads(x) for x in self.ok("export", "--source", "A", a).splitlines()]
        self.assertEqual(self.export("--source", "A", a), whole[1:])
        self.assertEqual({r["feature_code"]: r["application"] for r in whole[1:]},
                         {"Storage ManagerBackup": None, "StorageLogin": "Storage"})
        self.commit()
        data = self.read(a)
        self.write("a.xml", data[:-len("</UsageReport>")] + b"<Storage_GUI><featureCode>x</featureCode>"
                   b"</Storage_GUI></UsageReport>")
        r = self.pelko("export", "--state", self.path("S"), "--source", "A", a)
        self.assertEqual((r.code, r.out, r.err), (1, "", self.pelko("export", a).err))
        self.assertIn("a use of 'x' has no <trackTime>", r.err)

    def test_a_broken_file_keeps_its_cursor_and_the_others_go_on(self):
        a, c = self.path("a.xml"), self.path("c.xml")
        host_report(self.zone, a, self.uses(1717200000, 5))
        host_report(self.zone, c, self.uses(1717300000, 3))
        data = self.read(c)
        self.write("c.xml", data[:-20])
        r = self.pelko("export", "--state", self.path("S"), "--source", "C", c, "--source", "A", a)
        self.assertEqual(r.code, 1)
        self.assertTrue(r.err.startswith("pelko: " + c) and len(r.err.splitlines()) == 1, r.err)
        self.assertEqual(len(r.out.splitlines()), 5)
        self.commit()
        self.write("c.xml", data)  # mended: all of it, and nothing of a again
        self.assertEqual(len(self.export("--source", "C", c, "--source", "A", a)), 3)

    def test_refusals(self):
        a = self.path("a.xml")
        host_report(self.zone, a, self.uses(1717200000, 2))
        S = self.path("S")
        r = self.pelko("export", "--state", S, "--commit")
        self.assertEqual(r.code, 1)
        self.assertIn("nothing to commit", r.err)
        for args, fragment in [(["--state", "-", a], "--state needs the path of a cursor file"),
                               (["--state", S, "--source", "m", a, a], "the source 'm' names two files"),
                               (["--state", S, a, "--source", a, a], "names two files"),
                               (["--commit"], "--commit needs --state"),
                               (["--state", S, "--commit", a], "--commit takes no report file")]:
            self.assert_usage_error(self.pelko("export", *args), fragment, args)
        # Without --state one label for a file and standard input stays allowed.
        with open(a, "rb") as f:
            p = subprocess.run([OPTIONS.pelko, "export", "--source", "m", a, "-"], stdin=f, capture_output=True)
        self.assertEqual((p.returncode, len(p.stdout.splitlines())), (0, 4))
        for name, content in [("not a cursor file", b"source,offset\n"),
                              ("a cursor line out of shape", b"pelko export state 1\n12 00 x6d\n"),
                              ("the same label twice", b"pelko export state 1\n" + (b"1 " + b"0" * 32 + b" x6d\n") * 2)]:
            self.write("S", content)
            r = self.pelko("export", "--state", S, a)
            self.assert_failure(r, S, "not a cursor file", name)
        os.unlink(S)
        os.symlink(self.path("elsewhere"), S)
        self.assert_failure(self.pelko("export", "--state", S, a), S, "cannot open", "a symbolic link")
        os.unlink(S)
        import fcntl
        with open(self.path("S.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.assert_failure(self.pelko("export", "--state", S, a), S + ".lock", "in use", "locked")
            self.assert_failure(self.pelko("export", "--state", S, "--commit"), S + ".lock", "in use", "locked")


class Applications(ToolCase):
    """application: only where the report shows it for the use, never another application's name."""

    def test_a_group_of_several_applications(self):
        report = self.path("r.xml")
        # One host, one GUI group named after the application of its newest
        # feature (Storage), holding the uses of three applications.
        uses = [Use("Storage Manager", "Login", 1, 0, 1717200000), Use("7zip", "Pack", 0, 0, 1717200001),
                Use("Storage Manager", "Backup & Restore", 0, 1, 1717200002), Use("Storage", "Login", 0, 0, 1717200003),
                Use("Storage", "Quotas", 4, 0, 1717200004)]
        host_report(self.zone, report, uses, window=(1717200000, 1717200004))
        shown = {("Storage ManagerLogin", "CLI"): "Storage_Manager", ("StorageLogin", "GUI"): "Storage",
                 ("7zipPack", "GUI"): None,  # filed under Storage's name
                 ("Storage ManagerBackup & Restore", "GUI"): None,  # "Storage" begins the code, but so does a longer name
                 ("StorageQuotas", None): None}
        for fmt in ("ndjson", "csv"):
            out = self.ok("export", "--format", fmt, report)
            rows = [json.loads(x) for x in out.splitlines()] if fmt == "ndjson" else csv_rows(out)[1]
            self.assertEqual(len(rows), 10)
            empty = None if fmt == "ndjson" else ""
            full = {(r["feature_code"], r["interface"] or None): r["application"] for r in rows[:5]}
            self.assertEqual(full, {k: empty if v is None else v for k, v in shown.items()}, fmt)
            self.assertEqual({r["application"] for r in rows[5:]}, {empty}, fmt)  # time-window rows name none


class LargeFiles(ToolCase):
    """A large report is read in parts side by side: the rows, identities and messages of one read."""
    zone = "Europe/Berlin"  # hours with a clock change among the hours the part threads share

    def test_parts_give_what_one_read_gives(self):
        report = self.path("r.xml")
        features = ["Login", "Backup & Restore", "Caf\u00e9", "a\rb"]
        first = [Use("Storage", features[i % 4], i % 5, i % 2, 1717200000 + 7 * i) for i in range(500)]
        host_report(self.zone, report, first)
        small = [json.loads(x) for x in self.ok("export", report).splitlines()]  # read in one go
        long = "x" * 60  # fewer, longer uses make the file large sooner
        many = [Use("Storage", features[i % 4] + long + str(i % 50), i % 5, i % 2, 1717300000 + 3 * i)
                for i in range(40000)]
        autumn = 1729990800  # 2024-10-27 01:00 UTC, when the clocks go back
        many += [Use("Storage", features[i % 4], i % 5, i % 2, t)
                 for i, t in enumerate(range(autumn - 3 * 3600, autumn + 3 * 3600, 61)) if reads_back(t)]
        window = (1717300000, 1717300000 + 3 * 20000)
        host_report(self.zone, report, many, window=window)
        self.assertGreater(os.path.getsize(report), 8 << 20)  # read in parts
        whole = self.ok("export", report)
        rows = [json.loads(x) for x in whole.splitlines()]
        self.assertEqual(rows[:len(small)], small)  # the same identities either way
        data = self.read(report)
        self.assertTrue(all(data[int(r["use_id"].split("-")[0]):].startswith(b"<featureCode>") for r in rows))
        self.assertEqual(len({r["use_id"] for r in rows}), len(rows))
        inside = [u for u in many if window[0] <= u.time <= window[1]]
        expected = [export_row(u, report, False) for u in first + many] + [export_row(u, report, True) for u in inside]
        fields = lambda r: tuple(v for k, v in sorted(r.items()) if k != "use_id")
        self.assertEqual(collections.Counter(map(fields, rows)), collections.Counter(map(fields, expected)))
        # Each file of one run is read in its own zone, though the parts of both
        # read the same hour texts: the second file's rows are those it gives alone.
        utc = self.ok("export", "--tz", "UTC", report)
        self.assertEqual(self.ok("export", "--tz", "UTC", report, "--tz", self.zone, report),
                         utc + whole)
        # Broken far into the file: no row, and the message one read gives.
        late = data.rindex(b"<trackTime>", 0, len(data) * 3 // 4)
        tag = len(b"<trackTime>")
        for name, content in [("cut", data[:len(data) * 3 // 4]),
                              ("a time no report holds", data[:late] + b"<trackTime>bad" + data[late + 35:]),
                              ("an attribute", data[:late] + b"<trackTime\nat='1'>" + data[late + tag:]),
                              ("a comment never closed", data[:late] + b"<!-- -- >" + data[late:])]:
            bad = self.write("bad.xml", content)
            r = self.pelko("export", bad)
            self.assertEqual((r.code, r.out), (1, ""), name)
            self.assertEqual(r.err, self.pelko("summary", bad).err, name)


    def test_times_in_the_repeated_hour_read_in_parts_as_in_one_read(self):
        # Groups of uses in the hour that repeats, each after times of winter
        # or of summer: mktime's choice followed the time read before, in any
        # thread, so that the parts read such times unlike one read.
        autumn = 1729990800  # 2024-10-27 01:00 UTC, when the clocks go back
        uses = [Use("Storage", "F" + "x" * 140 + str(i % 50), 0, 0, 1717300000 + 3 * i) for i in range(40000)]
        for k in range(300):
            season = (1704067200 if k % 2 else 1717200000) + 3600 * 3 * k
            around = [Use("Storage", "A%d" % k, 0, 0, season + 3600 * j) for j in range(3)]
            uses[k * 100:k * 100] = around + [Use("Storage", "A%d" % k, 0, 0, autumn - 3600 + 97 * j + k)
                                              for j in range(75)] + around
        report = self.path("r.xml")
        host_report(self.zone, report, uses)
        data = self.read(report)
        self.assertGreater(len(data), 8 << 20)  # read in parts
        header = b'<?xml version="1.0" encoding="UTF-8" standalone="no" ?>'
        self.assertTrue(data.startswith(header))
        once = self.write("once.xml", header.replace(b" ?>", b"?>") + data[len(header):])  # read in one go
        read = lambda path: [(r["feature_code"], r["time_text"], r["time"])
                             for r in map(json.loads, self.ok("export", path).splitlines())]
        rows = read(report)
        self.assertEqual(rows, read(once))
        repeated = {t for _, text, t in rows if text.startswith("Sun Oct 27 02:")}
        self.assertTrue(repeated and max(repeated) < autumn, "each the earlier of its two times")


class BrokenInputs(ToolCase):
    """A broken input is named and gives no row; the other inputs are exported whole."""

    def test_broken_files_among_good_ones(self):
        good = self.path("good.xml")
        host_report(self.zone, good, [Use("Storage", "Login", 0, 0, 1717200000 + i) for i in range(3)])
        data = self.read(good)
        cases = [("truncated", data[:len(data) // 2], "malformed XML"),
                 ("cut short of its end tag", data[:-len("</UsageReport>")], "malformed XML"),
                 ("a use without its time", data.replace(b"<trackTime>", b"<trackTimes>", 1)
                  .replace(b"</trackTime>", b"</trackTimes>", 1), "unexpected element <trackTimes>"),
                 ("not a report", b"<html><body>hello</body></html>", "not a usage report")]
        for name, content, fragment in cases:
            bad = self.write("bad.xml", content)
            for fmt in ("ndjson", "csv"):
                r = self.pelko("export", "--format", fmt, good, bad, good)
                self.assertEqual(r.code, 1, name)
                self.assertEqual(len(r.err.splitlines()), 1, (name, r.err))
                self.assertTrue(r.err.startswith("pelko: " + bad) and fragment in r.err, (name, r.err))
                lines = r.out.splitlines()
                self.assertEqual(len(lines), 6 + (fmt == "csv"), name)  # both good files, nothing of the bad one
            with open(bad, "rb") as f:  # the same through standard input
                p = subprocess.run([OPTIONS.pelko, "export", good, "-"], stdin=f, capture_output=True,
                                   env=dict(os.environ, TZ=self.zone))
            self.assertEqual((p.returncode, len(p.stdout.splitlines())), (1, 3), name)
            self.assertTrue(p.stderr.startswith(b"pelko: standard input"), (name, p.stderr))

    def test_standard_input_is_read_twice_from_where_it_stands(self):
        good = self.path("good.xml")
        host_report(self.zone, good, [Use("Storage", "Login", 0, 0, 1717200000 + i) for i in range(3)])
        framed = self.write("framed.bin", b"not the report\n" + self.read(good))
        with open(framed, "rb") as f:
            f.seek(len(b"not the report\n"))
            p = subprocess.run([OPTIONS.pelko, "export", "-"], stdin=f, capture_output=True,
                               env=dict(os.environ, TZ=self.zone))
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(p.stdout, self.ok("export", "--source", "-", good).encode())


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


# ---- Tables for people: display width, order and top N ------------------------------

def columns_of(text):
    """The columns a terminal draws text in: wide characters take two, combining marks none."""
    import unicodedata
    return sum(0 if unicodedata.combining(c) or c in "\u200b\u200d\ufe0f" or 0x1F3FB <= ord(c) <= 0x1F3FF else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def instances(counts, first=1717200000):
    """A report body of time-window uses: counts[name] uses of each name, a second apart."""
    t = first
    out = []
    for name, n in counts.items():
        for _ in range(n):
            out.append("<instance><featureCode>%s</featureCode><trackTime>%d</trackTime></instance>" % (name, t))
            t += 1
    return HEADER + "<UsageReport>" + "".join(out) + "</UsageReport>"


class Table(ToolCase):
    NAMES = {"日本語の機能": 3, "😀 smile": 12, "e\u0301te\u0301": 1, "Cafe": 7, "한국어": 5, "👍🏽 ok": 2,
             "z": 4}

    def test_columns_line_up_on_the_screen_whatever_the_script(self):
        report = self.write("r.xml", instances(self.NAMES))
        lines = self.ok("summary", report).splitlines()
        self.assertEqual(len(lines), len(self.NAMES) + 2)
        ends = set()
        for line in lines:
            m = re.match(r"^(.*?\S)  +(\d+|uses)(  )", line)
            self.assertIsNotNone(m, line)
            ends.add(columns_of(line[:m.end(2)]))  # where the uses column ends on screen
        self.assertEqual(len(ends), 1, lines)

    def test_sort_and_top_in_table_csv_and_json(self):
        report = self.write("r.xml", instances(self.NAMES))
        by_uses = sorted(self.NAMES, key=lambda k: (-self.NAMES[k], k.encode()))
        firsts = list(self.NAMES)  # uses were written a second apart, in this order
        orders = {"uses": by_uses, "name": sorted(self.NAMES, key=lambda k: k.encode()), "first": firsts,
                  "last": list(reversed(firsts))}
        for order, keys in orders.items():
            doc = self.summary(report, "feature", "--sort", order)
            self.assertEqual([r["key"] for r in doc["rows"]], keys, order)
            self.assertNotIn("rows_left_out", doc)
            for top in (1, 3, 100):
                doc = self.summary(report, "feature", "--sort", order, "--top", str(top))
                self.assertEqual([r["key"] for r in doc["rows"]], keys[:top], (order, top))
                self.assertEqual(doc.get("rows_left_out", 0), max(0, len(keys) - top))
                self.assertEqual(doc["total"]["uses"], sum(self.NAMES.values()))  # totals count every use
                rows = list(csv.reader(io.StringIO(self.ok("summary", report, "--format", "csv", "--sort", order,
                                                           "--top", str(top)))))
                self.assertEqual([r[0] for r in rows[1:]], keys[:top], (order, top))
        table = self.ok("summary", report, "--sort", "uses", "--top", "2").splitlines()
        rest = by_uses[2:]
        self.assertEqual([l.split("  ")[0] for l in table[1:3]], by_uses[:2])
        self.assertRegex(table[3], r"^\(%d others\) +%d  " % (len(rest), sum(self.NAMES[k] for k in rest)))
        self.assertRegex(table[4], r"^total +%d  " % sum(self.NAMES.values()))
        self.assertRegex(self.ok("summary", report, "--top", "6").splitlines()[-2], r"^\(1 other\) +")
        days = self.summary(report, "day", "--sort", "name")["rows"]
        self.assertEqual([d["key"] for d in days], ["2024-06-01"])

    def test_bad_sort_and_top(self):
        report = self.write("r.xml", instances(self.NAMES))
        for args, fragment in [(["--sort", "size"], "unknown --sort 'size' (uses, name, first, last)"),
                               (["--top", "0"], "--top needs a whole number above 0, not '0'"),
                               (["--top", "-3"], "--top needs a whole number above 0, not '-3'"),
                               (["--top", "2x"], "--top needs a whole number above 0, not '2x'"),
                               (["--format", "html", "--top", "3"], "--sort and --top are for table, csv and json"),
                               (["--format", "html", "--sort", "uses"], "--sort and --top are for table")]:
            self.assert_usage_error(self.pelko("summary", report, *args), fragment, args)


# ---- A forgiving tool: suggestions and examples ---------------------------------------

class Forgiving(ToolCase):
    def test_a_mistyped_command_or_option_gets_the_nearest_one(self):
        cases = [(["sumary", "r.xml"], "pelko", "unknown command 'sumary' (did you mean 'summary'?)"),
                 (["exprot"], "pelko", "unknown command 'exprot' (did you mean 'export'?)"),
                 (["hlep"], "pelko", "unknown command 'hlep' (did you mean 'help'?)"),
                 (["help", "purg"], "pelko", "unknown command 'purg' (did you mean 'purge'?)"),
                 (["--verison"], "pelko", "unknown option '--verison' (did you mean '--version'?)"),
                 (["summary", "r.xml", "--fromat", "csv"], "pelko summary",
                  "unknown option '--fromat' (did you mean '--format'?)"),
                 (["track", "--app", "A", "--feture", "F"], "pelko track",
                  "unknown option '--feture' (did you mean '--feature'?)"),
                 (["purge", "--froce", "x"], "pelko purge", "unknown option '--froce' (did you mean '--force'?)"),
                 (["export", "--sorce", "s", "x"], "pelko export",
                  "unknown option '--sorce' (did you mean '--source'?)")]
        for args, where, message in cases:
            r = self.pelko(*args)
            self.assertEqual((r.code, r.out, r.err), (2, "", "%s: %s (see '%s --help')\n" % (where, message, where)),
                             args)
        # Nothing near enough: no guess.
        for args in (["frobnicate"], ["summary", "r.xml", "--colour"], ["xy"]):
            r = self.pelko(*args)
            self.assertEqual(r.code, 2, args)
            self.assertNotIn("did you mean", r.err, args)

    def test_every_help_ends_with_examples_that_the_tool_takes(self):
        helps = [["--help"]] + [[c, "--help"] for c in listed_subcommands(self.ok("--help"))]
        for args in helps:
            text = self.ok(*args)
            examples = text.split("\nExamples:\n")[-1].splitlines()
            self.assertIn("\nExamples:\n", text, args)
            self.assertTrue(2 <= len(examples) <= 3, (args, examples))
            for e in examples:
                self.assertTrue(e.startswith("  pelko "), (args, e))
                words = e.split()
                command = words[1]
                if command in SUBCOMMANDS + ["help"]:  # every option an example names is one the command has
                    known = set(help_options(self.ok(command, "--help"))) if command != "help" else set()
                    for w in words[2:]:
                        if w.startswith("--"):
                            self.assertIn(w, known, (args, e))

    def test_the_environment_the_help_names(self):
        text = self.ok("--help")
        section = text.split("\nEnvironment:\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual([l.split()[0] for l in section.splitlines()], ["TZ", "DO_NOT_TRACK", "TMPDIR"])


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
                "rect", "div", "span", "table", "thead", "tbody", "tr", "th", "td", "colgroup", "col", "tfoot",
                "details", "summary"}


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
        """The chart of each key; each bar's nested SVG scales the bar only."""
        root = ET.fromstring(page)  # the page is also well-formed XML
        return {svg.get("data-chart"): svg for svg in root.iter(SVG + "svg") if svg.get("data-chart")}

    def bars(self, svg):
        """(label, full name, uses, bar width) of each bar of a chart, top to bottom."""
        out = []
        for g in svg.findall(SVG + "g"):
            name, uses = re.fullmatch(r"(.*): (\d+) uses?", g.find(SVG + "title").text, re.S).groups()
            label = g.find(SVG + "text").text
            count = g.find(SVG + "text[@class='count']").text
            self.assertEqual(count, uses)
            (bar,) = [r for r in g.iter(SVG + "rect") if r.get("class") == "bar"]
            out.append((label, name, int(uses), float(bar.get("width"))))
        return out

    def columns(self, svg):
        """(day, uses, column height) of each column of the day chart, left to right."""
        (plot,) = svg.findall(SVG + "svg")
        out = []
        for g in plot.findall(SVG + "g"):
            day, uses = re.fullmatch(r"(.*): (\d+) uses?", g.find(SVG + "title").text).groups()
            (bar,) = [r for r in g.iter(SVG + "rect") if r.get("class") == "bar"]
            out.append((day, int(uses), float(bar.get("height"))))
        return out

    def test_page_parses_and_holds_one_bar_per_key(self):
        report, hostile = self.make_report()
        page = self.ok("summary", report, "--format", "html")
        parser = PageParser()
        parser.feed(page)
        parser.close()
        self.assertEqual((parser.problems, parser.stack), ([], []))
        self.assertTrue(page.startswith("<!DOCTYPE html>"))
        self.assertLessEqual(set(parser.tags), ALLOWED_TAGS)
        charts = self.charts(page)
        self.assertEqual(set(charts), {"feature", "interface", "day"})
        for by in ("feature", "interface"):
            rows = self.rows(report, by)
            bars = self.bars(charts[by])
            widths = [b[3] for b in bars]
            for _, _, n, w in bars:  # bars in proportion to the uses
                self.assertAlmostEqual(w / max(widths), n / max(b[2] for b in bars), delta=0.01, msg=by)
            self.assertEqual(sorted(b[2] for b in bars), sorted(v[0] for v in rows.values()), by)
        features = self.bars(charts["feature"])
        self.assertEqual([b[2] for b in features], sorted((b[2] for b in features), reverse=True))
        # Every day from the first use to the last, the days without uses included.
        days = self.columns(charts["day"])
        for _, n, h in days:  # columns in proportion to the uses
            self.assertAlmostEqual(h / max(d[2] for d in days), n / max(d[1] for d in days), delta=0.02)
        first = min(v[1] for v in self.rows(report, "day").values())
        last = max(v[2] for v in self.rows(report, "day").values())
        expected_days = []
        t = first
        while day_of(t) <= day_of(last):
            if not expected_days or expected_days[-1] != day_of(t):
                expected_days.append(day_of(t))
            t += 3600
        self.assertEqual([d[0] for d in days], expected_days)
        per_day = {k: v[0] for k, v in self.rows(report, "day").items()}
        self.assertEqual({d[0]: d[1] for d in days}, {d: per_day.get(d, 0) for d in expected_days})
        self.assertIn(0, [d[1] for d in days])
        axis = [t.text for t in charts["day"].findall(SVG + "text") if t.get("class") == "day"]
        self.assertEqual((len(axis), axis[0], axis[-1]), (4, expected_days[0], expected_days[-1]))
        text = "".join(parser.texts)
        self.assertIn("Storage" + hostile, text)
        self.assertIn("Storage</svg><rect/>", text)

    def test_top_features_by_uses_with_distinct_labels_and_full_names_in_tooltips(self):
        long = "StorageAVeryLongFeatureNameThatGoesOnAndOnAndOn"
        names = ["F%02d" % i for i in range(27)] + [long + "One", long + "Two", "a\nb", "a\\nb", "(empty)"]
        counts = {name: 3 + i for i, name in enumerate(names)}
        counts["F00"] = 1
        counts["F01"] = 2
        body = "".join("<instance><featureCode>%s</featureCode><trackTime>%d</trackTime></instance>"
                       % (name.replace("\n", "&#10;"), 1717200000 + k)
                       for name, n in counts.items() for k in range(n))
        report = self.write("many.xml", HEADER + "<UsageReport>" + body + "</UsageReport>")
        page = self.ok("summary", report, "--format", "html")
        bars = self.bars(self.charts(page)["feature"])
        self.assertEqual(len(bars), 25)
        top = sorted(counts, key=lambda k: -counts[k])[:25]
        self.assertEqual([b[1] for b in bars], [display(k) for k in top])
        rest = [k for k in counts if k not in top]
        # The rest is a line of text under the chart, never a bar.
        section = [s for s in ET.fromstring(page).iter("section") if s.find("h2").text == "Uses per feature"][0]
        self.assertEqual([p.text for p in section.iter("p")],
                         ["and %d other features with %d uses in all" % (len(rest), sum(counts[k] for k in rest))])
        labels = [b[0] for b in bars]
        self.assertEqual(len(set(labels)), len(labels), labels)
        self.assertTrue(all(len(label) <= 40 for label in labels), labels)
        self.assertIn(long + "One", [b[1] for b in bars])

    def test_day_axis_of_long_ranges_and_of_times_without_a_date(self):
        times = [0, 86400 * 3, 1717200000, 67767976233532800]
        body = "".join("<instance><featureCode>F</featureCode><trackTime>%d</trackTime></instance>" % t for t in times)
        report = self.write("far.xml", HEADER + "<UsageReport>" + body + "</UsageReport>")
        page = self.ok("summary", report, "--format", "html")
        days = self.columns(self.charts(page)["day"])
        self.assertEqual(days, [("1970-01-01", 1, 120.0), ("1970-01-04", 1, 120.0), ("2024-06-01", 1, 120.0)])
        notes = [p.text for p in ET.fromstring(page).iter("p") if p.get("class") == "note"]
        self.assertEqual(notes, ["Days without uses are left out: the uses span more than 1000 days. 1 use has a "
                                 "time that local time cannot show as a date (no date)."])

    def test_charts_scale_with_the_page_and_keep_their_text_size(self):
        report, _ = self.make_report()
        page = self.ok("summary", report, "--format", "html")
        self.assertIn('name="viewport" content="width=device-width, initial-scale=1"', page)
        self.assertRegex(page, r"@media \(prefers-color-scheme:dark\)\{:root\{--fg:#[0-9a-f]{6};")
        for by, svg in self.charts(page).items():
            self.assertEqual(svg.get("width"), "100%", by)
            self.assertIsNone(svg.get("viewBox"), by)  # text in the chart is never scaled
            scaled = svg.findall(SVG + "svg") + [s for g in svg.findall(SVG + "g") for s in g.findall(SVG + "svg")]
            self.assertTrue(scaled, by)
            for plot in scaled:
                self.assertEqual((plot.get("width"), plot.get("preserveAspectRatio")), ("100%", "none"), by)
                self.assertRegex(plot.get("viewBox"), r"^0 0 \d+ \d+$", by)
                self.assertEqual(list(plot.iter(SVG + "text")), [], by)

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
            self.assertEqual(svg.find(SVG + "text").text, "no uses", by)
        self.assertIn("0 uses", page)


class HtmlScale(ToolCase):
    """The page of many features and of very long names."""

    charts = Html.charts
    bars = Html.bars

    def page_of(self, counts):
        report = self.write("r.xml", instances(counts))
        page = self.ok("summary", report, "--format", "html")
        return page, ET.fromstring(page)

    def table_rows(self, table):
        """(key, title, uses) of the body rows of a table, and the cells of its foot."""
        body = [(tr.find("td").text, tr.find("td").get("title"), int(tr.findall("td")[1].text), tr.get("class"))
                for tr in table.find("tbody").findall("tr")]
        return body, [td.text for td in table.find("tfoot").find("tr").findall("td")]

    def test_five_hundred_features(self):
        counts = {"Feature%03d" % i: 1 + (i * 37) % 200 for i in range(500)}
        page, root = self.page_of(counts)
        total = sum(counts.values())
        ranked = sorted(counts, key=lambda k: (-counts[k], k))
        # The 25 most used have bars scaled to the largest of them.
        bars = self.bars(self.charts(page)["feature"])
        self.assertEqual([b[1] for b in bars], ranked[:25])
        self.assertEqual(bars[0][3], 1000.0)
        for _, _, n, w in bars:
            self.assertAlmostEqual(w, 1000.0 * n / counts[ranked[0]], delta=0.06)
        section = [s for s in root.iter("section") if s.find("h2").text == "Uses per feature"][0]
        rest = sum(counts[k] for k in ranked[25:])
        self.assertEqual([p.text for p in section.iter("p")],
                         ["and 475 other features with %d uses in all" % rest])
        # The table: the top 25 by uses, the rest counted, the total; then every row behind a fold.
        table_section = [s for s in root.iter("section") if s.find("h2").text == "Uses per feature"][-1]
        self.assertIsNot(table_section, section)
        first, fold = table_section.find("div/table"), table_section.find("details")
        body, foot = self.table_rows(first)
        self.assertEqual([r[0] for r in body[:25]], ranked[:25])
        self.assertEqual([r[2] for r in body[:25]], [counts[k] for k in ranked[:25]])
        self.assertEqual((body[25][0], body[25][2], body[25][3]), ("475 others", rest, "rest"))
        self.assertEqual(len(body), 26)
        self.assertEqual(foot[:2], ["total", str(total)])
        self.assertEqual(fold.find("summary").text, "Every feature (500)")
        body, foot = self.table_rows(fold.find("div/table"))
        self.assertEqual([r[0] for r in body], ranked)
        self.assertEqual([r[2] for r in body], [counts[k] for k in ranked])
        self.assertEqual(foot[:2], ["total", str(total)])

    def test_a_long_name_is_cut_on_screen_and_whole_on_hover(self):
        long = "Storage" + "".join("Part%03d" % i for i in range(27)) + "Ends"  # 200 characters
        self.assertEqual(len(long), 200)
        counts = {long: 9, "Short": 3, "日本語の機能" * 30: 2}
        page, root = self.page_of(counts)
        bars = self.bars(self.charts(page)["feature"])
        self.assertEqual([b[1] for b in bars], [long, "Short", "日本語の機能" * 30])
        label = bars[0][0]
        self.assertLessEqual(len(label), 40)
        self.assertTrue(label.startswith("StoragePart") and label.endswith("Ends") and "\u2026" in label, label)
        wide = bars[2][0]  # cut to 40 screen columns: 19 wide characters around the ellipsis
        self.assertEqual(columns_of(wide), 39, wide)
        self.assertEqual(wide, ("日本語の機能" * 2)[:10] + "\u2026" + ("日本語の機能" * 2)[-9:])
        body, _ = self.table_rows(root.find(".//table"))
        for key, title, _, _ in body:  # the whole name in the cell and in its tooltip; CSS cuts the cell
            self.assertEqual(key, title)
        self.assertEqual(body[0][0], long)
        style = root.find("head/style").text
        self.assertIn("table{border-collapse:collapse;width:100%;table-layout:fixed}", style)
        self.assertIn("td.key{overflow:hidden;text-overflow:ellipsis}", style)
        self.assertRegex(style, r"col\.n\{width:\d+px\}col\.t\{width:\d+px\}")
        self.assertEqual([c.get("class") for c in root.find(".//table/colgroup")], ["key", "n", "t", "t"])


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

    def test_week_of_uses_in_daily_full_reports_and_its_summary(self):
        out = self.demo()
        report = self.path("UsageReport.xml")
        tracked, reports = map(int, re.search(
            r"Tracked (\d+) uses.*\nWrote (\d+) daily full reports into .*, each releasing the uses it wrote\.\n",
            out, re.S).groups())
        root = ET.fromstring(self.read(report))
        groups = list(root)
        # Full reports only, so every group names its application.
        self.assertEqual({g.tag for g in groups}, {"Storage_GUI", "Storage_CLI", "Monitor_SNMP", "Monitor_WMI"})
        self.assertEqual(sum(len(g.findall("featureCode")) for g in groups), tracked)
        self.assertEqual({a.text for g in groups for a in g.iter("action")}, {"read", "write"})
        # One report a day, appended oldest first: each group's uses lie in one
        # UTC day, and the days grow along the file.
        days = []
        for g in groups:
            group_days = {time.strftime("%Y-%m-%d", time.gmtime(parse_time_text(t.text))) for t in g.iter("trackTime")}
            self.assertEqual(len(group_days), 1, g.tag)
            days.append(group_days.pop())
        self.assertEqual(days, sorted(days))
        self.assertEqual(len(set(days)), reports)
        self.assertTrue(5 <= reports <= 7, reports)
        self.assertTrue("2024-05-25" <= days[0] and days[-1] <= "2024-05-31", days)
        summary = self.ok("summary", report)
        self.assertTrue(out.endswith("per feature:\n" + summary), out)
        self.assertRegex(summary, r"\ntotal +%d " % tracked)
        self.assertIn("StorageBackup & Restore", summary)
        apps = self.rows(report, "app")
        self.assertEqual(set(apps), {"Storage", "Monitor"})
        self.assertEqual(sum(v[0] for v in apps.values()), tracked)
        self.assertLessEqual(len(out.splitlines()), 14)

    def test_a_second_run_writes_the_file_afresh(self):
        out = self.demo("--seed", "3")
        tracked = int(re.search(r"Tracked (\d+) uses", out).group(1))
        self.assertEqual(self.summary(self.path("UsageReport.xml"))["total"]["uses"], tracked)
        self.demo("--seed", "3")
        self.assertEqual(self.summary(self.path("UsageReport.xml"))["total"]["uses"], tracked)
        self.assertEqual(self.read(self.path("UsageReport.xml")).count(b"<UsageReport>"), 1)

    def test_refuses_a_file_that_is_no_usage_report(self):
        path = self.write("notes.txt", "keep me\n")
        r = self.pelko("demo", "--report", path)
        self.assert_failure(r, path, "not a usage report")
        self.assertEqual(self.read(path), b"keep me\n")
        r = self.pelko("demo", "--report", self.path("missing/r.xml"))
        self.assert_failure(r, self.path("missing/r.xml"), "cannot open for writing")
        self.assertEqual(os.listdir(self.dir), ["notes.txt"])


# ---- pelko size and purge ----------------------------------------------------------

# Flips DIR/swapped between the real folder DIR/real and the link DIR/link,
# and puts a report back into the real folder whenever a purge removed it.
FLIPPER = """
import os, sys
folder, report = sys.argv[1], sys.argv[2]
real, link, swapped = (os.path.join(folder, n) for n in ("real", "link", "swapped"))
while True:
    if not os.path.exists(os.path.join(real, "UsageReport.xml")):
        with open(os.path.join(real, "UsageReport.xml"), "w") as f:
            f.write(report)
    for name in (real, link):
        os.rename(name, swapped)
        os.rename(swapped, name)
"""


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

    def test_a_fifo_is_never_opened_to_be_measured_purged_or_recovered(self):
        # Opening a FIFO or a device can act by itself: a writer waiting to open
        # the FIFO would be let through. Only summary and export read FIFOs.
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        cases = [("size", ["size", fifo], "cannot measure: not a regular file"),
                 ("purge --force", ["purge", "--force", fifo], "cannot measure: not a regular file"),
                 ("recover", ["recover", fifo], "cannot read: not a regular file")]
        for name, argv, fragment in cases:
            opened = threading.Event()
            writer = threading.Thread(target=lambda: (os.close(os.open(fifo, os.O_WRONLY)), opened.set()))
            writer.start()
            time.sleep(0.05)  # the writer waits in open
            self.assert_failure(self.pelko(*argv), fifo, fragment, name)
            self.assertFalse(opened.wait(0.2), "%s opened the FIFO" % name)
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # lets the writer go
            writer.join()
        self.assertTrue(os.path.exists(fifo))

    def test_purge_removes_the_file_and_prints_its_size(self):
        start = (HEADER + "<UsageReport>").encode()
        path = self.write("UsageReport.xml", start + b"<instance>" * ((4321 - len(start)) // 10) + b"x" * 1)
        self.assertEqual(os.path.getsize(path) // 1000, 4)
        self.assertEqual(self.ok("purge", path), "removed %s (4 thousand bytes)\n" % path)
        self.no_files_left()

    def test_purge_removes_only_usage_data_files_unless_forced(self):
        os.symlink(self.write("target.xml", GOOD), self.path("link.xml"))
        os.mkfifo(self.path("pipe"))
        removed = [("empty", b""), ("a report", GOOD.encode()),
                   ("after a comment and a byte order mark", b"\xef\xbb\xbf<?xml version='1.0'?>\n<!-- x -->"
                                                           b"\n<UsageReport/>"),
                   ("an empty report", b"<UsageReport\n></UsageReport>")]
        for name, data in removed:
            path = self.write("ok.xml", data)
            self.assertEqual(self.ok("purge", path), "removed %s (0 thousand bytes)\n" % path, name)
        refused = [("notes", self.write("notes.txt", "keep me\n"), "is not a usage report"),
                   ("another root", self.write("other.xml", HEADER + "<UsageReports></UsageReports>"),
                    "is not a usage report"),
                   ("only a declaration", self.write("decl.xml", HEADER), "is not a usage report"),
                   ("a symbolic link", self.path("link.xml"), "is a symbolic link"),
                   ("a pipe", self.path("pipe"), "is not a regular file")]
        for name, path, why in refused:
            r = self.pelko("purge", path)
            self.assert_failure(r, path, "not removed: it %s (--force removes it anyway)" % why, name)
            self.assertTrue(os.path.lexists(path), name)
        self.assertEqual(self.read(self.path("notes.txt")), b"keep me\n")
        for name, path, _ in refused[:4]:
            self.assertRegex(self.ok("purge", "--force", path), r"^removed .* thousand bytes\)\n$", name)
            self.assertFalse(os.path.lexists(path), name)
        self.assertTrue(os.path.exists(self.path("target.xml")))  # a link goes, never what it names

    def test_purge_refuses_folders_and_missing_files(self):
        os.mkdir(self.path("folder"))
        cases = [("missing", self.path("missing"), "cannot remove: No such file or directory"),
                 ("empty folder", self.path("folder"), "cannot remove: Is a directory")]
        for name, path, fragment in cases:
            self.assert_failure(self.pelko("purge", path), path, fragment, name)
        self.assertEqual(os.listdir(self.dir), ["folder"])

    def test_purge_never_removes_a_file_elsewhere_through_a_swapped_folder(self):
        # Another user's folder on the path flips between a real folder holding
        # a report and a symbolic link to a folder where a file of the same name,
        # not a report, must stay, while purges run: none may remove that file.
        victim, real, link = self.path("victim"), self.path("real"), self.path("link")
        os.mkdir(victim)
        keep = self.write("victim/UsageReport.xml", "keep me\n")
        os.mkdir(real)
        os.symlink(victim, link)
        flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, self.dir, GOOD])
        self.addCleanup(flipper.wait)
        self.addCleanup(flipper.kill)
        target = os.path.join(self.path("swapped"), "UsageReport.xml")
        deadline, runs = time.monotonic() + 2, 0
        while time.monotonic() < deadline and runs < 300 and os.path.exists(keep):
            self.pelko("purge", target)
            runs += 1
        self.assertTrue(os.path.exists(keep), "removed through the swapped folder after %d purges" % runs)


# ---- Report files cut short, shared, and read while reports wait ----------------------------

CUT_SHORT = ": a report into it was cut short; reading its last complete state (pelko recover %s repairs it)\n"


def folder_sums(folder):
    """{name: sha256} of every file in `folder` (symlinks as their target text)."""
    import hashlib
    sums = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            sums[name] = "-> " + os.readlink(path)
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                sums[name] = hashlib.sha256(f.read()).hexdigest()
    return sums


def cut_short_report(zone, folder, base_uses, crashed_uses):
    """A report file in `folder` (new) holding `base_uses`, into which a report of
    `crashed_uses` was cut short by SIGKILL after it had changed the file: the first
    file-system step of the crash host's report at which a record is left and the
    file differs. Returns (path, bytes of the last complete state)."""
    os.mkdir(folder)
    path = os.path.join(folder, "r.xml")
    host_report(zone, path, base_uses)
    with open(path, "rb") as f:
        committed = f.read()
    script = ["track %s %s %d %d %d" % (hexed(u.app), hexed(u.feature), u.interface, u.op, u.time)
              for u in crashed_uses]
    for step in range(0, 60):
        with open(path, "wb") as f:
            f.write(committed)
        for name in os.listdir(folder):  # what an earlier try left
            if name != "r.xml":
                os.unlink(os.path.join(folder, name))
        lines = script + ["crash %d" % step, "report %s" % hexed(path)]
        p = subprocess.run([OPTIONS.crash_host], input="\n".join(lines).encode() + b"\n",
                           env=dict(os.environ, TZ=zone), capture_output=True, timeout=120)
        if p.returncode == 0:
            break  # the report completed: no step left to crash at
        with open(path, "rb") as f:
            changed = f.read() != committed
        if p.returncode == -9 and changed and len(os.listdir(folder)) > 1:
            return path, committed
    raise AssertionError("no crash left a record and a changed file")


class OtherUser:
    """A second user, made for one test when running as root (unique name), removed after."""

    def __init__(self, case):
        if os.geteuid() != 0:
            case.skipTest("needs root to create a second user")
        self.name = "pelkot%d%d" % (os.getpid(), random.randrange(10 ** 6))
        for attempt in range(10):  # other test runs may hold the lock of the user database
            r = subprocess.run(["useradd", "--no-create-home", "--no-user-group", "--shell", "/usr/sbin/nologin",
                                self.name], capture_output=True, text=True)
            if r.returncode != 10:  # 10: cannot lock the user database
                break
            time.sleep(0.5)
        if r.returncode != 0:
            case.skipTest("cannot create a second user: " + r.stderr.strip())
        case.addCleanup(self.remove)
        import pwd
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def remove(self):
        for attempt in range(10):
            if subprocess.run(["userdel", self.name], capture_output=True).returncode != 10:
                return
            time.sleep(0.5)

    def run(self, argv, **kw):
        return subprocess.run(argv, user=self.uid, group=self.gid, extra_groups=[], capture_output=True,
                              timeout=120, **kw)


class Recover(ToolCase):
    def test_recover_repairs_a_cut_short_report_and_then_has_nothing_to_do(self):
        rng = random.Random(21)
        base, crashed = random_uses(rng, 30, "Storage"), random_uses(rng, 3000, "Monitor")
        path, committed = cut_short_report(self.zone, self.path("d"), base, crashed)
        self.assertEqual(self.ok("recover", path),
                         path + ": recovered: a report into it was cut short; it is back to its last complete state\n")
        self.assertEqual(self.read(path), committed)
        self.assertEqual(self.ok("recover", path), path + ": nothing to recover: no report into it was cut short\n")
        self.assertEqual(self.summary(path)["total"]["uses"], len(base))  # and no notice (ok() checks stderr)
        self.ok("track", "--app", "Storage", "--feature", "Login", "--report", path)
        self.assertEqual(self.summary(path)["total"]["uses"], len(base) + 1)

    def test_a_huge_sparse_file_is_told_apart_without_reading_it_all(self):
        # Whether a report was cut short is learned without copying the file:
        # 8 TiB of holes would take recover, under the file's lock, many minutes.
        path = self.write("sparse.xml", GOOD)
        try:
            os.truncate(path, 8 << 40)
        except OSError as e:
            self.skipTest("the file system takes no file that long: %s" % e)
        self.assertEqual(self.ok("recover", path), path + ": nothing to recover: no report into it was cut short\n")
        self.assertEqual(os.path.getsize(path), 8 << 40)

    def test_what_cannot_be_recovered_exits_1_with_the_reason(self):
        os.mkdir(self.path("folder"))
        linked = self.write("linked.xml", GOOD)
        os.link(linked, self.path("second-name.xml"))
        cases = [("missing", self.path("missing.xml"), "cannot open: No such file or directory"),
                 ("folder", self.path("folder"), "cannot read: Is a directory"),
                 ("hard-linked", linked, "cannot read: it has more than one hard link")]
        for name, path, fragment in cases:
            for command in ("recover", "summary", "export"):
                self.assert_failure(self.pelko(command, path), path, fragment, "%s %s" % (command, name))
        self.assert_failure(self.pelko("recover", "/dev/null"), "/dev/null", "cannot read: not a regular file")
        self.assertEqual(self.read(linked), GOOD.encode())
        self.assert_usage_error(self.pelko("recover"), "no file given")
        self.assert_usage_error(self.pelko("recover", "a", "b"), "only one file is taken")

    def test_a_user_who_cannot_write_the_file_is_told_why_and_changes_nothing(self):
        path, _ = cut_short_report(self.zone, self.path("d"), random_uses(random.Random(22), 20, "Storage"),
                                   random_uses(random.Random(23), 3000, "Monitor"))
        before = folder_sums(self.path("d"))
        other = OtherUser(self)
        os.chmod(self.dir, 0o755)
        os.chmod(self.path("d"), 0o755)
        # The file and its record writable by the owner alone: a record that the
        # file's group may write is trusted only while the group may write the file.
        for name in os.listdir(self.path("d")):
            os.chmod(os.path.join(self.path("d"), name), 0o644)
        r = other.run([OPTIONS.pelko, "recover", path], env=dict(os.environ, TZ=self.zone))
        self.assert_failure(Result(r.returncode, r.stdout.decode(), r.stderr.decode()), path,
                            ": not recovered: ", "another user")
        self.assertIn("(PELKO_REPORT_GENERATION_UNSUCCESSFUL (700))", r.stderr.decode())
        self.assertEqual(folder_sums(self.path("d")), before)
        # Readers without write permission read the last complete state all the same.
        r = other.run([OPTIONS.pelko, "summary", path, "--format", "json"], env=dict(os.environ, TZ=self.zone))
        self.assertEqual((r.returncode, r.stderr.decode()), (0, "pelko: " + path + CUT_SHORT % path))
        self.assertEqual(json.loads(r.stdout)["total"]["uses"], 20)
        self.assertEqual(folder_sums(self.path("d")), before)


def big_report(zone, path, copies):
    """A report of 200 host-written uses whose body is repeated `copies` times; its use count."""
    host_report(zone, path, random_uses(random.Random(30), 200, "Storage"))
    with open(path, "rb") as f:
        one = f.read()
    start = one.index(b"<UsageReport>") + len(b"<UsageReport>")
    body = one[start:one.rindex(b"</UsageReport>")]
    with open(path, "wb") as f:
        f.write(one[:start] + body * copies + b"</UsageReport>")
    return 200 * copies


class Sharing(ToolCase):
    def test_readers_read_the_last_complete_state_and_write_nothing(self):
        rng = random.Random(31)
        base, crashed = random_uses(rng, 40, "Storage"), random_uses(rng, 3000, "Monitor")
        path, committed = cut_short_report(self.zone, self.path("d"), base, crashed)
        before = folder_sums(self.path("d"))
        notice = "pelko: " + path + CUT_SHORT % path
        r = self.pelko("summary", path, path, "--format", "json")  # the notice comes once per file
        self.assertEqual((r.code, r.err), (0, notice))
        self.assertEqual(json.loads(r.out)["total"]["uses"], 2 * len(base))
        r = self.pelko("export", path)
        self.assertEqual((r.code, r.err), (0, notice))
        self.assertEqual(len(r.out.splitlines()), len(base))
        r = self.pelko("summary", path, extra_env={"TMPDIR": self.path("no-such-folder")})  # memory instead
        self.assertEqual((r.code, r.err), (0, notice))
        self.assertEqual(folder_sums(self.path("d")), before)

    def test_a_full_folder_for_the_copy_gives_way_to_memory(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root; not running as root")
        small = self.path("small")
        os.mkdir(small)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "pelko-test", small],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", small], capture_output=True)
        path = self.path("big.xml")
        uses = big_report(self.zone, path, 100)  # about 2.3 MB, more than the 1 MiB folder takes
        self.assertEqual(self.summary(path, extra_env={"TMPDIR": small})["total"]["uses"], uses)
        self.assertEqual(os.listdir(small), [])

    def test_another_users_planted_record_in_a_sticky_folder_changes_nothing(self):
        other = OtherUser(self)
        rng = random.Random(32)
        base = random_uses(rng, 40, "Storage")
        # A genuine record, left by a crash of the owner's own report.
        path, committed = cut_short_report(self.zone, self.path("d"), base, random_uses(rng, 3000, "Monitor"))
        records = {name: self.read(self.path("d/" + name)) for name in os.listdir(self.path("d")) if name != "r.xml"}
        self.ok("recover", path)
        self.ok("track", "--app", "Storage", "--feature", "Login", "--report", path)
        # The other user plants copies of it, byte for byte, in the sticky folder.
        os.chmod(self.dir, 0o755)
        os.chmod(self.path("d"), 0o1777)
        for name, data in records.items():
            if os.path.exists(self.path("d/" + name)):
                os.unlink(self.path("d/" + name))
            planted = other.run(["sh", "-c", 'cat > "$1"', "plant", self.path("d/" + name)], input=data)
            self.assertEqual(planted.returncode, 0, planted.stderr)
        before = folder_sums(self.path("d"))
        for command in (["summary", path, "--format", "json"], ["export", path]):
            r = self.pelko(*command)
            self.assertEqual((r.code, r.err), (0, ""), command)
            self.assertEqual(folder_sums(self.path("d")), before, command)
        self.assertEqual(self.summary(path)["total"]["uses"], len(base) + 1)
        # The owner still reports, and no planted record takes a use away.
        self.ok("track", "--app", "Storage", "--feature", "Login", "--report", path)
        self.assertEqual(self.summary(path)["total"]["uses"], len(base) + 2)

    def test_a_symlink_to_a_root_owned_file_that_is_no_report_stays_unread_and_unchanged(self):
        other = OtherUser(self)
        os.chmod(self.dir, 0o755)
        sticky = self.path("shared")
        rng = random.Random(34)
        # A root-owned file with a genuine pending record, whose contents are then replaced
        # in place by what is no report (the same inode).
        target, _ = cut_short_report(self.zone, sticky, random_uses(rng, 20, "Storage"),
                                     random_uses(rng, 3000, "Monitor"))
        os.chmod(sticky, 0o1777)
        records = {name: self.read(os.path.join(sticky, name)) for name in os.listdir(sticky) if name != "r.xml"}
        with open(target, "r+b") as f:
            f.write(b"root only\n")
            f.truncate()
        os.chmod(target, 0o644)
        # The other user's symlink to it, and the record planted again by that user under its own
        # name and under the name it would have for the link's path.
        link = os.path.join(sticky, "L.xml")
        self.assertEqual(other.run(["ln", "-s", target, link]).returncode, 0)
        for name, data in records.items():
            os.unlink(os.path.join(sticky, name))
            for planted in {name, name.replace("r.xml", "L.xml")}:
                r = other.run(["sh", "-c", 'cat > "$1"', "plant", os.path.join(sticky, planted)], input=data)
                self.assertEqual(r.returncode, 0, r.stderr)
        before = folder_sums(sticky)
        for command in ("summary", "export"):
            r = self.pelko(command, link)
            self.assert_failure(r, link, "malformed XML", command)
            self.assertEqual(folder_sums(sticky), before, command)
        r = self.pelko("track", "--app", "Storage", "--feature", "Login", "--report", link)
        self.assertEqual(r.code, 1, r.err)
        self.assertEqual(self.read(target), b"root only\n")

    def test_overlapping_readers_keep_no_report_waiting(self):
        path = self.path("big.xml")
        uses = big_report(self.zone, path, 2000)  # about 47 MB
        waits, reads = [], []
        for trial in range(3):
            waits.append(self.report_beside_reader_loops(path, reads))
        waits.sort()
        print("\n  pelko track beside two pelko summary loops on %.1f MB: waited %.3f s (median of %s); "
              "one summary took up to %.3f s" % (os.path.getsize(path) / 1e6, waits[1],
                                                 ", ".join("%.3f" % w for w in waits), max(reads)), file=sys.stderr)
        # Readers hold the lock only while they copy, and a waiting report goes before
        # readers that come after it: the report waits for a copy, never for a stream of
        # readers (which kept it out for tens of seconds when readers held the lock while
        # they parsed).
        self.assertLess(waits[1], 3 * max(reads))
        self.assertEqual(self.summary(path)["total"]["uses"], uses + 3)

    def report_beside_reader_loops(self, path, reads):
        """The wait of one pelko track while two loops of pelko summary read `path`;
        the time of each summary goes to `reads`."""
        import threading
        stop = threading.Event()
        runs = [0, 0]

        def loop(index):
            while not stop.is_set():
                start = time.monotonic()
                subprocess.run([OPTIONS.pelko, "summary", path], stdout=subprocess.DEVNULL, check=True, timeout=300)
                reads.append(time.monotonic() - start)
                runs[index] += 1

        loops = [threading.Thread(target=loop, args=(i,)) for i in range(2)]
        for t in loops:
            t.start()
        try:
            while min(runs) == 0:  # both loops are under way, and overlap from now on
                time.sleep(0.01)
            start = time.monotonic()
            r = subprocess.run([OPTIONS.pelko, "track", "--app", "Storage", "--feature", "Login", "--report", path],
                               capture_output=True, timeout=120)
            waited = time.monotonic() - start
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertTrue(all(t.is_alive() for t in loops), "the report completed while the readers still ran")
        finally:
            stop.set()
            for t in loops:
                t.join()
        return waited

    def test_a_stalled_consumer_keeps_no_report_waiting(self):
        path = self.path("r.xml")
        host_report(self.zone, path, random_uses(random.Random(33), 5000, "Storage"))  # rows far beyond a pipe
        waits = []
        for trial in range(3):
            export = subprocess.Popen([OPTIONS.pelko, "export", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                first = os.read(export.stdout.fileno(), 1)  # the export has its copy and writes it out
                time.sleep(0.3)  # it fills the pipe and waits for its consumer
                self.assertIsNone(export.poll(), "the export waits for its consumer")
                host = Host()
                for u in random_uses(random.Random(40 + trial), 1000, "Monitor"):
                    host.track(u)
                host.report(path)
                start = time.monotonic()
                host.run(self.zone)
                waits.append(time.monotonic() - start)
                self.assertIsNone(export.poll(), "the report completed before the consumer was released")
            finally:
                out, err = export.communicate(timeout=120)
            self.assertEqual((export.returncode, err), (0, b""))
            rows = (first + out).splitlines()
            self.assertEqual(len(rows), 5000 + 1000 * trial)  # the file as the export found it
            self.assertEqual(len([json.loads(row) for row in rows]), len(rows))
        waits.sort()
        print("\n  a 1,000-use report beside a stalled pelko export: waited %.3f s (median of %s)"
              % (waits[1], ", ".join("%.3f" % w for w in waits)), file=sys.stderr)


# ---- The manual page and the completion ------------------------------------------------

def roff_text(line):
    """A line of the manual page as it reads: no font changes, plain hyphens."""
    return re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-")


def manual_options(path):
    """{subcommand: {long option: (short option or None, value name or None)}} of the manual page."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections, current = {}, None
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            current = None
        elif line.startswith(".SS "):
            current = sections.setdefault(line[4:].strip(), {})
        elif line == ".TP" and current is not None:
            m = re.fullmatch(r"(?:(-[A-Za-z]), )?(--[a-z][a-z-]*)(?: ([A-Z][A-Za-z|]*))?", roff_text(lines[i + 1]))
            if m:
                current[m.group(2)] = (m.group(1), m.group(3))
    return sections


class Manual(ToolCase):
    def test_every_subcommand_and_option_of_the_help_is_in_the_manual_page(self):
        manual = manual_options(OPTIONS.manual)
        commands = listed_subcommands(self.ok("--help"))
        for command in commands:
            self.assertIn(command, manual, "the manual page has no section on %s" % command)
            self.assertEqual(manual[command], help_options(self.ok(command, "--help")), command)
        with open(OPTIONS.manual, encoding="utf-8") as f:
            page = f.read()
        self.assertIn('.TH PELKO 1 "" "pelko %s"' % OPTIONS.version, page)
        synopsis = roff_text(page.split(".SH SYNOPSIS\n", 1)[1].split(".SH ", 1)[0])
        for command in commands:
            self.assertRegex(synopsis, r"(?m)^\.B pelko %s\b" % command)


class Completion(ToolCase):
    def complete(self, *words):
        """What the completion offers for the last of `words` (the word being typed)."""
        script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pelko; printf "%s\\n" "${COMPREPLY[@]}"'
        p = subprocess.run(["bash", "-c", script, "complete", OPTIONS.completion, "pelko", *words], cwd=self.dir,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""), words)
        return set(p.stdout.split())

    def test_commands_and_options_are_those_of_the_help(self):
        commands = listed_subcommands(self.ok("--help"))
        self.assertLessEqual(set(commands) | {"help", "--help", "--version"}, self.complete(""))
        self.assertLessEqual(set(commands), self.complete("help", ""))
        for command in commands:
            options = help_options(self.ok(command, "--help"))
            self.assertEqual(self.complete(command, "--"), set(options), command)
            shorts = {short for short, _ in options.values() if short}
            self.assertEqual(self.complete(command, "-") - set(options), shorts, command)

    def test_values_of_options_with_a_fixed_choice_are_those_the_tool_takes(self):
        checked = 0
        for command in listed_subcommands(self.ok("--help")):
            for option, (_, value) in help_options(self.ok(command, "--help")).items():
                if value is None:
                    continue
                r = self.pelko(command, option, "bogus")
                m = re.search(r"unknown %s(?: key)? 'bogus' \(([a-z, ]+)\)" % re.escape(option), r.err)
                if m:
                    checked += 1
                    self.assertEqual(self.complete(command, option, ""), set(m.group(1).split(", ")),
                                     (command, option))
        self.assertGreaterEqual(checked, 4)
        self.write("UsageReport.xml", "")
        self.assertEqual(self.complete("track", "--report", "Usage"), {"UsageReport.xml"})
        self.assertIn("Europe/Berlin", self.complete("summary", "--tz", "Europe/Be"))

    def test_values_after_an_equals_sign_and_zone_names(self):
        self.write("UsageReport.xml", GOOD)
        # bash splits "--by=in" into "--by", "=" and "in"; "--by=" into "--by" and "=".
        cases = [(("summary", "--by", "=", "in"), {"interface"}),
                 (("summary", "--by", "="), {"app", "feature", "interface", "action", "day"}),
                 (("summary", "--sort", "=", ""), {"uses", "name", "first", "last"}),
                 (("summary", "--format", "=", "j"), {"json"}),
                 (("export", "--format", "="), {"ndjson", "csv"}),
                 (("summary", "-f", "c"), {"csv"}),
                 (("summary", "--top", ""), set()),  # a number: no file names
                 (("purge", "--force", "Usage"), {"UsageReport.xml"}),  # --force takes no value
                 (("purge", "--f"), {"--force"}),
                 (("summary", "--tz", "=", "Europe/Berl"), {"Europe/Berlin"})]
        for words, offered in cases:
            self.assertEqual(self.complete(*words), offered, words)
        zones = self.complete("summary", "--tz", "")
        self.assertLessEqual({"UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo"}, zones)
        self.assertFalse({z for z in zones if z.startswith(("posix/", "right/")) or "." in z or z[0].islower()},
                         sorted(zones)[:10])
        for zone in ("Europe/Berlin", "America/New_York"):  # what it offers the tool takes
            self.ok("summary", "--tz", zone, self.path("UsageReport.xml"))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--pelko", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--crash-host", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--default-report", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("--completion", required=True)
    parser.add_argument("tests", nargs="*")
    OPTIONS = parser.parse_args()
    argv = [sys.argv[0], "-v"] + OPTIONS.tests
    unittest.main(module=__name__, argv=argv)


if __name__ == "__main__":
    main()
