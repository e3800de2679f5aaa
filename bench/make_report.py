#!/usr/bin/env python3
"""Writes a large usage report in the library's exact format, quickly.

Usage: make_report.py OUT MEGABYTES [--seed N]

Prints the number of uses written.

The file alternates full-report bodies (one group per application and
interface, <instance> for no interface) and time-window bodies (one
<instance> per use, with <interface> where there is one), as the library
writes them: no whitespace between elements, times as ctime text in UTC
(read the file with TZ=UTC), names escaped. 12 applications with 40 features
each, times spread over 90 days.
"""

import argparse
import random
import time

HEADER = '<?xml version="1.0" encoding="UTF-8" standalone="no" ?><UsageReport>'
INTERFACES = ["GUI", "CLI", "SNMP", "WMI", None]
ACTIONS = ["read", "write"]
START = 1717200000 - 90 * 86400


def ctime_text(t, hours):
    """ctime's text of t in UTC, built from a per-hour cache."""
    hour = t - t % 3600
    prefix = hours.get(hour)
    if prefix is None:
        prefix = hours[hour] = time.strftime("%a %b %e %H:", time.gmtime(hour)), time.gmtime(hour).tm_year
    rest = t - hour
    return "%s%02d:%02d %d\n" % (prefix[0], rest // 60, rest % 60, prefix[1])


def use_xml(code, action, t, hours):
    return ("<featureCode>%s</featureCode><action>%s</action><trackTime>%s</trackTime>"
            % (code, action, ctime_text(t, hours)))


def full_body(rng, apps, hours, uses):
    """A full report: `uses` uses per application and interface."""
    out = []
    for app, codes in apps:
        for interface in INTERFACES:
            tag = "%s_%s" % (app, interface) if interface else "instance"
            out.append("<%s>" % tag)
            for _ in range(uses):
                out.append(use_xml(rng.choice(codes), rng.choice(ACTIONS), START + rng.randrange(90 * 86400), hours))
            out.append("</%s>" % tag)
    return "".join(out)


def window_body(rng, apps, hours, uses):
    """A time-window report of `uses` uses."""
    out = []
    for _ in range(uses):
        app, codes = rng.choice(apps)
        interface = rng.choice(INTERFACES)
        out.append("<instance>")
        if interface:
            out.append("<interface>%s</interface>" % interface)
        out.append(use_xml(rng.choice(codes), rng.choice(ACTIONS), START + rng.randrange(90 * 86400), hours))
        out.append("</instance>")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("megabytes", type=float)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    apps = [("App%02d" % a, ["App%02dFeature%02d &amp; more" % (a, f) if f % 10 == 0 else "App%02dFeature%02d" % (a, f)
                             for f in range(40)]) for a in range(12)]
    target = int(args.megabytes * 1e6)
    hours = {}
    written = count = 0
    with open(args.out, "w", encoding="utf-8", newline="") as f:
        f.write(HEADER)
        written += len(HEADER)
        while written < target:
            if rng.random() < 0.5:
                body = full_body(rng, apps, hours, 50)
                count += 50 * len(apps) * len(INTERFACES)
            else:
                body = window_body(rng, apps, hours, 3000)
                count += 3000
            f.write(body)
            written += len(body)
        f.write("</UsageReport>")
    print(count)


if __name__ == "__main__":
    main()
