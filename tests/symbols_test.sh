#!/usr/bin/env bash
# The shared object exports exactly the operations of the export list, all
# with C linkage, and nothing else (no list head, no C++ symbol), and carries
# the SONAME libpelko.so.1.
# Usage: symbols_test.sh LIBRARY EXPORT_LIST
set -euo pipefail
library=$1
list=$2
status=0

exported=$(nm -D --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)
expected=$(grep -v '^[[:space:]]*$' "$list" | sort -u)

if [[ "$exported" != "$expected" ]]; then
  echo "exported symbols differ from $list (< exported only, > listed only):"
  diff <(echo "$exported") <(echo "$expected") || true
  status=1
fi
if grep -E '^_Z' <<<"$exported"; then
  echo "C++ symbols leak from $library"
  status=1
fi
if grep -E '^(gFeatureObjectRecordHead|gTrackingTable)$' <<<"$exported"; then
  echo "a list head is exported from $library"
  status=1
fi
not_functions=$(nm -D --defined-only "$library" | awk 'NF == 3 && $2 != "T" { print $3 }')
if [[ -n "$not_functions" ]]; then
  echo "exported symbols that are not functions: $not_functions"
  status=1
fi

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ "$soname" != "libpelko.so.1" ]]; then
  echo "SONAME is '$soname', expected libpelko.so.1"
  status=1
fi

((status == 0)) && echo "$(wc -l <<<"$exported") operations exported, SONAME $soname"
exit $status
