#!/usr/bin/env bash
# scripts/skipped-tests.py names what ctest did not run and the cases that
# GoogleTest and unittest skipped inside suites that ran, once each.
# Usage: skippedTests_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-skipped-XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/normal.junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="x" tests="4">
<testcase name="faults_test" status="run"><system-out>[ RUN      ] SmallDevice.FillsDuringReport
[  SKIPPED ] SmallDevice.FillsDuringReport (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] SmallDevice.FillsDuringReport
</system-out></testcase>
<testcase name="tool_BadInput" status="run"><system-out>test_locked (__main__.BadInput.test_locked) ... skipped 'running as root'
test_other (__main__.BadInput.test_other) ... ok
</system-out></testcase>
<testcase name="memcheck_gone" status="notrun"><skipped message="Disabled"/></testcase>
<testcase name="clean" status="run"><system-out>[  PASSED  ] 3 tests.</system-out></testcase>
</testsuite>
XML
cat >"$work/tsan.junit.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="y" tests="1"><testcase name="clean" status="run"><system-out>ok</system-out></testcase></testsuite>
XML
expected="skipped: normal/faults_test:SmallDevice.FillsDuringReport, normal/tool_BadInput:BadInput.test_locked, normal/memcheck_gone"
got=$(python3 "$script" "$work/normal.junit.xml" "$work/tsan.junit.xml")
[[ $got == "$expected" ]] || { echo "got:      $got"; echo "expected: $expected"; exit 1; }
got=$(python3 "$script" "$work/tsan.junit.xml")
[[ $got == "nothing skipped" ]] || { echo "got '$got' for a run without skips"; exit 1; }
echo "skipped tests named"
