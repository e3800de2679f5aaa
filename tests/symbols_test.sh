#!/usr/bin/env bash
# The shared object exports exactly the operations of the export list, all
# with C linkage, each under the version node PELKO_1.0 as the default
# version, and nothing else (no list head, no C++ symbol), and carries the
# SONAME libpelko.so.1.
# Usage: symbols_test.sh LIBRARY EXPORT_LIST
set -euo pipefail
library=$1
list=$2
node=PELKO_1.0
status=0

# "T PELKOInitialize@@PELKO_1.0": the type and the versioned name of each
# defined dynamic symbol. The version node's own definition is an absolute
# symbol named after the node; it is no operation.
defined=$(nm -D --defined-only --with-symbol-versions "$library" | awk 'NF == 3 { print $2, $3 }' |
  grep -v -E -x "A $node(@@$node)?" || true)
exported=$(awk '{ sub(/@.*/, "", $2); print $2 }' <<<"$defined" | sort -u)
expected=$(grep -v '^[[:space:]]*$' "$list" | sort -u)

if [[ "$exported" != "$expected" ]]; then
  echo "exported symbols differ from $list (< exported only, > listed only):"
  diff <(echo "$exported") <(echo "$expected") || true
  status=1
fi
unversioned=$(awk -v want="@@$node" 'substr($2, length($2) - length(want) + 1) != want { print $2 }' <<<"$defined")
if [[ -n "$unversioned" ]]; then
  echo "exported symbols without the default version $node:"
  echo "$unversioned"
  status=1
fi
nodes=$(readelf --version-info "$library" | sed -n 's/.*Name: \(PELKO[^ ]*\).*/\1/p' | sort -u)
if [[ "$nodes" != "$node" ]]; then
  echo "version nodes defined are '$(echo $nodes)', expected $node"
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
not_functions=$(awk '$1 != "T" { print $2 }' <<<"$defined")
if [[ -n "$not_functions" ]]; then
  echo "exported symbols that are not functions: $not_functions"
  status=1
fi

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ "$soname" != "libpelko.so.1" ]]; then
  echo "SONAME is '$soname', expected libpelko.so.1"
  status=1
fi

((status == 0)) && echo "$(wc -l <<<"$exported") operations exported under $node, SONAME $soname"
exit $status
