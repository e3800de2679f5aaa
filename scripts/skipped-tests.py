#!/usr/bin/env python3
"""Names every skipped test of the ctest runs whose JUnit files are given.

ctest marks a test it did not run; a test program that ran can still have
skipped cases inside it: GoogleTest prints "[  SKIPPED ] Suite.Case" and
Python's unittest prints "test_name (module.Class.test_name) ... skipped 'why'".
Prints one line: "nothing skipped", or "skipped: " and each skipped test as
BUILD/CTEST_TEST[:CASE], the builds named after their JUnit files.

Usage: skipped-tests.py BUILD.junit.xml...
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (?!\d+ tests?, )(\S+)", re.M)
UNITTEST_SKIPPED = re.compile(r"^(test\w*) \([\w.]*?(\w+)\.\1\) \.\.\. skipped", re.M)


def skipped_in(path):
    build = os.path.basename(path).split(".")[0]
    found = []
    for case in ET.parse(path).getroot().iter("testcase"):
        name = "%s/%s" % (build, case.get("name"))
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            found.append(name)
            continue
        output = "".join(part.text or "" for part in case.iter("system-out"))
        cases = GTEST_SKIPPED.findall(output) + ["%s.%s" % (c, t) for t, c in UNITTEST_SKIPPED.findall(output)]
        found += ["%s:%s" % (name, c) for c in sorted(set(cases))]
    return found


def main():
    skipped = [name for path in sys.argv[1:] for name in skipped_in(path)]
    print("skipped: " + ", ".join(skipped) if skipped else "nothing skipped")


if __name__ == "__main__":
    main()
