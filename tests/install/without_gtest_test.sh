#!/usr/bin/env bash
# Installing from source needs neither GoogleTest nor Google Benchmark: a
# build of the sources with BUILD_TESTING=OFF, in which CMake is forbidden to
# find either, configures, builds, installs into a temporary prefix, and its
# tool and a pkg-config host run from there.
# Usage: without_gtest_test.sh CMAKE SOURCE_DIR GENERATOR CC CXX
set -euo pipefail
cmake=$1 source=$2 generator=$3 cc=$4 cxx=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-nogtest-XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
run() { "$@" >>"$log" 2>&1 || { cat "$log"; echo "FAIL: $*"; exit 1; }; }

run "$cmake" -S "$source" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
run "$cmake" --build "$work/build" -j "${PELKO_JOBS:-2}"
run "$cmake" --install "$work/build" --prefix "$work/prefix"
prefix=$work/prefix
[[ $(env -u LD_LIBRARY_PATH "$prefix/bin/pelko" --version) == "pelko 1.0.0" ]] \
  || { echo "FAIL: the installed pelko does not run"; exit 1; }
lib=$(dirname "$(find "$prefix" -name libpelko.so.1)")
printf '#include <pelkoAPIs.h>\nint main(void) { return PELKOInitialize(0) != PELKO_SUCCESS; }\n' >"$work/host.c"
# shellcheck disable=SC2046 # the flags are lists of words
run "$cc" -std=c99 -Wall -Werror "$work/host.c" -o "$work/host" \
  $(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --cflags --libs pelko) -Wl,-rpath,"$lib"
run env -u LD_LIBRARY_PATH "$work/host"
echo "built and installed with BUILD_TESTING=OFF, GoogleTest and Google Benchmark out of reach"
