#!/usr/bin/env bash
# The Debian packages of scripts/package.
#   build OUTDIR      builds them into OUTDIR, lints them (no lintian error),
#                     and checks their fields and contents in a temporary root
#                     (dpkg-deb -x), where the tool and the Python package run.
#   install OUTDIR    installs the packages of OUTDIR, builds and runs hosts
#                     through pkg-config and CMake, runs the tool and imports
#                     the Python package, then purges them and checks that no
#                     file is left. Only as root, and only when no pelko
#                     package is installed: it never replaces nor removes a
#                     package it did not install. Otherwise it says why and
#                     exits 77, which ctest reports as skipped.
# Usage: package_test.sh build|install OUTDIR SOURCE_DIR
set -euo pipefail
mode=$1 out=$2 source=$3
packages=(libpelko1 libpelko-dev pelko python3-pelko)
work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-package-test-XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
version=$(sed -n 's/^project(pelko VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb() { echo "$out/${1}_${version}_${arch}.deb"; }

# The files (not folders) of a package, without its doc folder, one a line.
files_of() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' |
  grep -v "^usr/share/doc/$1/" | LC_ALL=C sort | tr '\n' ' '; }

check_contents() {
  local lib=usr/lib/$triplet
  local -A expected=(
    [libpelko1]="$lib/libpelko.so.1 $lib/libpelko.so.$version"
    [libpelko-dev]="$lib/cmake/pelko/pelkoConfig.cmake $lib/cmake/pelko/pelkoConfigVersion.cmake
      $lib/cmake/pelko/pelkoTargets-none.cmake $lib/cmake/pelko/pelkoTargets.cmake $lib/libpelko.so
      $lib/pkgconfig/pelko.pc usr/include/pelko/PELKOErrorCodes.h usr/include/pelko/PELKOObject.h
      usr/include/pelko/pelko.hpp usr/include/pelko/pelkoAPIs.h usr/include/pelko/pelkoExport.h
      usr/include/pelko/pelkoVersion.h usr/include/pelko/tracker.h"
    [pelko]="usr/bin/pelko usr/share/bash-completion/completions/pelko usr/share/man/man1/pelko.1.gz
      usr/share/pelko/clickhouse/cluster.sql usr/share/pelko/clickhouse/pelko-cluster.xml
      usr/share/pelko/clickhouse/uses.sql"
    [python3-pelko]="usr/lib/python3/dist-packages/pelko/__init__.py usr/lib/python3/dist-packages/pelko/_native.py
      usr/lib/python3/dist-packages/pelko/_paths.py usr/lib/python3/dist-packages/pelko/_tables.py"
  )
  local package want got
  for package in "${packages[@]}"; do
    [[ -f $(deb "$package") ]] || { fail "no $(deb "$package")"; continue; }
    want=$(tr -s ' \n' '\n\n' <<<"${expected[$package]}" | grep . | LC_ALL=C sort | tr '\n' ' ')
    got=$(files_of "$package")
    [[ $got == "$want" ]] || fail "$package holds '$got', not '$want'"
    [[ $(dpkg-deb -c "$(deb "$package")") == *" ./usr/share/doc/$package/copyright"* ]] \
      || fail "$package has no copyright file"
    dpkg-deb -x "$(deb "$package")" "$work/root"
  done
  # Dependencies: the shared libraries' packages found by dpkg-shlibdeps, and
  # the library of the very same build for the development files and Python.
  local depends
  depends=$(dpkg-deb -f "$(deb libpelko1)" Depends)
  [[ $depends == *libc6* && $depends == *libstdc++6* ]] || fail "libpelko1 depends on '$depends'"
  depends=$(dpkg-deb -f "$(deb pelko)" Depends)
  [[ $depends == *"libpelko1 (>= $version)"* && $depends == *libxml2* ]] || fail "pelko depends on '$depends'"
  for package in libpelko-dev python3-pelko; do
    depends=$(dpkg-deb -f "$(deb "$package")" Depends)
    [[ $depends == *"libpelko1 (= $version)"* ]] || fail "$package depends on '$depends'"
  done
  [[ $(dpkg-deb -f "$(deb python3-pelko)" Depends) == *python3* ]] || fail "python3-pelko does not depend on python3"

  local root=$work/root
  grep -qx "prefix=/usr" "$root/$lib/pkgconfig/pelko.pc" || fail "pelko.pc does not name the prefix /usr"
  grep -qx "LIBRARY = \"/$lib/libpelko.so.1\"" "$root/usr/lib/python3/dist-packages/pelko/_paths.py" \
    || fail "the packaged _paths.py does not name /$lib/libpelko.so.1"
  if readelf -d "$root/usr/bin/pelko" | grep -Eq "RPATH|RUNPATH"; then fail "the packaged tool has a run path"; fi
  # In the temporary root the fixed path of the library is not there: the
  # Python package finds it by its soname, here through LD_LIBRARY_PATH.
  [[ $(LD_LIBRARY_PATH=$root/$lib "$root/usr/bin/pelko" --version) == "pelko $version" ]] \
    || fail "the packaged tool does not run"
  local imported
  imported=$(cd "$work" && LD_LIBRARY_PATH=$root/$lib PYTHONPATH=$root/usr/lib/python3/dist-packages python3 -c \
    'import pelko; print(pelko.__version__, pelko.library_version())') || true
  [[ $imported == "$version $version" ]] || fail "the packaged Python package gives '$imported'"
}

lint() {
  # Errors fail; the warnings and notes that remain are printed for the log.
  local report=$work/lintian.txt debs=() package
  for package in "${packages[@]}"; do debs+=("$(deb "$package")"); done
  lintian --fail-on error --info --display-level ">=pedantic" --display-experimental --tag-display-limit 0 \
    "${debs[@]}" >"$report" 2>&1 || fail "lintian fails the packages"
  grep -v "^running with root privileges" "$report" | sed 's/^/lintian: /'
  if grep -q "^E: " "$report"; then fail "lintian reports errors"; fi
}

if [[ $mode == build ]]; then
  rm -rf "$out"
  bash "$source/scripts/package" "$out" || exit 1
  check_contents
  lint
  ((failures == 0)) || { echo "$failures package check(s) failed"; exit 1; }
  echo "built, linted and checked: ${packages[*]}"
  exit 0
fi

# ---- install ------------------------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing the packages needs root"
  exit 77
fi
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv "^not-installed$"; then
    echo "skipped: $package is installed already; this test installs and removes only packages of its own"
    exit 77
  fi
done
# apt-get installs the local files, and would fetch any dependency that is
# missing: a dry run first makes sure it has nothing else to install.
debs=()
for package in "${packages[@]}"; do debs+=("$(deb "$package")"); done
apt=(apt-get -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300)
others=$("${apt[@]}" install -s "${debs[@]}" | awk '$1 == "Inst" { print $2 }' | grep -vxF -f <(printf '%s\n' "${packages[@]}")) || true
[[ -z $others ]] || { fail "installing the packages would fetch: $others"; exit 1; }
installed=false
purge() {
  local present=()
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qxv "not-installed" && present+=("$package")
  done
  ((${#present[@]} == 0)) || "${apt[@]}" purge "${present[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; return 1; }
}
trap '$installed && purge; cleanup' EXIT
installed=true
"${apt[@]}" install "${debs[@]}" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "the packages do not install"; exit 1; }
for package in "${packages[@]}"; do
  dpkg-query -L "$package" >>"$work/files.txt"
done

[[ $(pelko --version) == "pelko $version" ]] || fail "the installed pelko does not run"
cd "$work"
# shellcheck disable=SC2046 # the flags are lists of words
if cc -std=c99 -Wall -Werror "$source/tests/install/consumer.c" -o pc_c $(pkg-config --cflags --libs pelko); then
  env -u LD_LIBRARY_PATH ./pc_c || fail "the pkg-config host fails"
else
  fail "a host does not build through pkg-config"
fi
printf '#include <pelko/pelko.hpp>\nint main() { pelko::session s; return pelko::library_version()[0] == 0; }\n' >hpp.cpp
# shellcheck disable=SC2046
if c++ -std=c++17 -Wall -Wextra -Werror hpp.cpp -o pc_hpp $(pkg-config --cflags --libs pelko); then
  env -u LD_LIBRARY_PATH ./pc_hpp || fail "the pelko.hpp host fails"
else
  fail "a pelko.hpp host does not build through pkg-config"
fi
if cmake -S "$source/tests/install" -B cmake-host -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >cmake.log 2>&1 \
  && cmake --build cmake-host >>cmake.log 2>&1; then
  found=$(sed -n 's/^pelko_DIR:PATH=//p' cmake-host/CMakeCache.txt)
  [[ $found == "/usr/lib/$triplet/cmake/pelko" ]] || fail "find_package found pelko in '$found'"
  env -u LD_LIBRARY_PATH cmake-host/consumer_c && env -u LD_LIBRARY_PATH cmake-host/consumer_cpp \
    || fail "the CMake hosts fail"
else
  cat cmake.log
  fail "the CMake host does not build"
fi
# Debian's own interpreter, which the package is for (another one on PATH may
# not search /usr/lib/python3/dist-packages).
got=$(env -u PYTHONPATH -u LD_LIBRARY_PATH /usr/bin/python3 -c 'import pelko; print(pelko.__file__, pelko.library_version())') \
  || true
[[ $got == "/usr/lib/python3/dist-packages/pelko/__init__.py $version" ]] || fail "import pelko gives '$got'"

installed=false
purge || fail "the packages do not purge"
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv "^not-installed$"; then
    fail "$package is still known to dpkg"
  fi
done
# Every file and every folder of pelko's own is gone (shared folders stay).
while read -r path; do
  if [[ -d $path && ! -L $path ]]; then
    case $path in */pelko | */pelko/*) [[ -e $path ]] && fail "the folder $path is left" ;; esac
  elif [[ -e $path || -L $path ]]; then
    fail "$path is left"
  fi
done <"$work/files.txt"
((failures == 0)) || { echo "$failures install check(s) failed"; exit 1; }
echo "installed, linked through pkg-config and CMake, ran, imported and purged: ${packages[*]}"
