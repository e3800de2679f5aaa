#!/usr/bin/env bash
# Builds the C++ wrapper's test with g++ and with clang++ as a host would
# (C++17, -Wall -Wextra -Wpedantic -Werror, the shared library of the build)
# and runs both.
# Usage: cpp_compilers.sh TEST_SOURCE INCLUDE_DIR GENERATED_INCLUDE_DIR LIBRARY_DIR
set -euo pipefail
source=$1 include=$2 generated=$3 libdir=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-cpp-compilers-XXXXXX")
trap 'rm -rf "$work"' EXIT
for compiler in g++ clang++; do
  "$compiler" -std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$include" -I"$generated" "$source" \
    -o "$work/test-$compiler" -L"$libdir" -lpelko -Wl,-rpath,"$libdir"
  "$work/test-$compiler" || { echo "FAIL: the $compiler build of the test failed"; exit 1; }
  echo "$compiler: built with every warning an error, and passed"
done
