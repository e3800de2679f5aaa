#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks what lands there, and
# builds and runs small hosts against the installed copy only: a C99 and a
# C++17 host through pkg-config, and both again through find_package(pelko) in
# a CMake project. Warnings are errors throughout. Last, it runs the README's
# install-and-link example exactly as written, with the README's C example as
# host.c, in a folder whose build/release is this build tree.
# Usage: install_test.sh CMAKE BUILD_DIR CONSUMER_DIR LIBDIR INCLUDEDIR CC CXX GENERATOR README
set -euo pipefail
cmake=$1 build=$2 consumers=$3 libdir=$4 includedir=$5 cc=$6 cxx=$7 generator=$8 readme=$9

work=$(mktemp -d "${TMPDIR:-/tmp}/pelko-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

here_source=$(cd "$(dirname "$0")/../.." && pwd)
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

# ---- The installed files -----------------------------------------------------
lib=$prefix/$libdir
[[ -f $lib/libpelko.so.1.0.0 && ! -L $lib/libpelko.so.1.0.0 ]] || fail "no library file $lib/libpelko.so.1.0.0"
[[ $(readlink "$lib/libpelko.so.1" 2>/dev/null) == libpelko.so.1.0.0 ]] || fail "libpelko.so.1 is not a link to libpelko.so.1.0.0"
[[ $(readlink "$lib/libpelko.so" 2>/dev/null) == libpelko.so.1 ]] || fail "libpelko.so is not a link to libpelko.so.1"
headers=$(cd "$prefix/$includedir/pelko" 2>/dev/null && ls | sort | tr '\n' ' ')
[[ $headers == "PELKOErrorCodes.h PELKOObject.h pelko.hpp pelkoAPIs.h pelkoExport.h pelkoVersion.h tracker.h " ]] \
  || fail "installed headers are '$headers'"
[[ -f $lib/pkgconfig/pelko.pc ]] || fail "no $lib/pkgconfig/pelko.pc"
[[ -f $lib/cmake/pelko/pelkoConfig.cmake ]] || fail "no $lib/cmake/pelko/pelkoConfig.cmake"
grep -q '^License: MIT$' "$lib/pkgconfig/pelko.pc" || fail "pelko.pc names no licence"
cmp -s "$here_source/LICENSE" "$prefix/share/doc/pelko/LICENSE" || fail "no share/doc/pelko/LICENSE"
for file in uses.sql cluster.sql pelko-cluster.xml; do
  cmp -s "$here_source/share/pelko/clickhouse/$file" "$prefix/share/pelko/clickhouse/$file" \
    || fail "no share/pelko/clickhouse/$file"
done
grep -q "^#define PELKO_VERSION_STRING \"1.0.0\"$" "$prefix/$includedir/pelko/pelkoVersion.h" \
  || fail "pelkoVersion.h does not define PELKO_VERSION_STRING \"1.0.0\""
if [[ -x $prefix/bin/pelko ]]; then
  [[ -f $prefix/share/man/man1/pelko.1 ]] || fail "no share/man/man1/pelko.1"
  [[ -f $prefix/share/bash-completion/completions/pelko ]] || fail "no share/bash-completion/completions/pelko"
  [[ $(env -u LD_LIBRARY_PATH "$prefix/bin/pelko" --version) == "pelko 1.0.0" ]] \
    || fail "the installed pelko does not run or reports another version"
fi
((failures == 0)) || exit 1
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../symbols_test.sh" "$lib/libpelko.so.1.0.0" "$here/../../cmake/exported-symbols.txt" \
  || fail "the installed library exports the wrong symbols"

# ---- pkg-config hosts ----------------------------------------------------------
export PKG_CONFIG_PATH=$lib/pkgconfig
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
version=$(pkg-config --modversion pelko) || fail "pkg-config cannot find pelko"
[[ $version == 1.0.0 ]] || fail "pkg-config version is '$version'"
cflags=$(pkg-config --cflags pelko | xargs)
libs=$(pkg-config --libs pelko | xargs)
# The flags must name the installed folders (any spelling of them): the
# headers' own folder for "pelkoAPIs.h", its parent for <pelko/pelko.hpp>.
same_folder() { [[ -d $1 && $(realpath "$1") == $(realpath "$2") ]]; }
read -r cflag_headers cflag_parent cflag_more <<<"$cflags"
[[ -z $cflag_more ]] && same_folder "${cflag_headers#-I}" "$prefix/$includedir/pelko" \
  && same_folder "${cflag_parent#-I}" "$prefix/$includedir" \
  || fail "pkg-config --cflags gives '$cflags', not the installed folders $prefix/$includedir/pelko and $prefix/$includedir"
libs_dir=${libs%% *}
[[ ${libs#* } == -lpelko && $libs_dir == -L* ]] && same_folder "${libs_dir#-L}" "$lib" \
  || fail "pkg-config --libs gives '$libs', not -L$lib -lpelko"

# Runs a host and makes sure it loads the installed library: found through
# LD_LIBRARY_PATH=SEARCH, or with an empty SEARCH through the host's own RPATH.
run_host() {
  local host=$1 search=$2
  local loaded
  loaded=$(env -u LD_LIBRARY_PATH ${search:+LD_LIBRARY_PATH=$search} ldd "$host" |
    awk '$1 == "libpelko.so.1" { print $3 }')
  [[ $loaded == "$lib/libpelko.so.1" ]] || fail "$(basename "$host") loads '$loaded', not $lib/libpelko.so.1"
  env -u LD_LIBRARY_PATH ${search:+LD_LIBRARY_PATH=$search} "$host" || fail "$(basename "$host") failed"
}

# shellcheck disable=SC2086 # the flags are lists of words
if "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags "$consumers/consumer.c" -o "$work/pc_c" $libs; then
  run_host "$work/pc_c" "$lib"
else
  fail "the C99 host does not build with pkg-config"
fi
# shellcheck disable=SC2086
if "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $cflags "$consumers/consumer.cpp" -o "$work/pc_cpp" $libs; then
  run_host "$work/pc_cpp" "$lib"
else
  fail "the C++17 host does not build with pkg-config"
fi

# A pelko.pc linked into another folder names the installed folders still.
mkdir -p "$work/linked-pc"
ln -s "$lib/pkgconfig/pelko.pc" "$work/linked-pc/pelko.pc"
# shellcheck disable=SC2046 # the flags are lists of words
if PKG_CONFIG_PATH=$work/linked-pc "$cc" -std=c99 -Wall -Werror "$consumers/consumer.c" -o "$work/linked_c" \
  $(PKG_CONFIG_PATH=$work/linked-pc pkg-config --cflags --libs pelko); then
  run_host "$work/linked_c" "$lib"
else
  fail "a host does not build with a symlinked pelko.pc"
fi

# The C++ wrapper, included as the README shows it.
# shellcheck disable=SC2086
if printf '#include <pelko/pelko.hpp>\nint main() { pelko::session s; return pelko::library_version()[0] == 0; }\n' \
  | "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror $cflags -x c++ - -o "$work/pc_hpp" $libs; then
  run_host "$work/pc_hpp" "$lib"
else
  fail "a host of pelko/pelko.hpp does not build with pkg-config"
fi

# ---- The Python package ----------------------------------------------------------
python=$prefix/lib/python3/dist-packages/pelko
for file in __init__.py _native.py _paths.py _tables.py; do
  [[ -f $python/$file ]] || fail "no $python/$file"
done
grep -qx "LIBRARY = \"$lib/libpelko.so.1\"" "$python/_paths.py" \
  || fail "the installed _paths.py does not name $lib/libpelko.so.1"
got=$(cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/lib/python3/dist-packages" python3 -c \
  'import pelko; print(pelko.__file__, pelko.library_version(), pelko.__version__)') \
  || fail "the installed Python package does not import"
[[ $got == "$python/__init__.py 1.0.0 1.0.0" ]] || fail "the installed Python package gives '$got'"

# ---- find_package host ---------------------------------------------------------
unset PKG_CONFIG_PATH
if "$cmake" -S "$consumers" -B "$work/cmake-host" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >"$work/cmake-host.log" 2>&1 && "$cmake" --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1; then
  found=$(sed -n 's/^pelko_DIR:PATH=//p' "$work/cmake-host/CMakeCache.txt")
  [[ $found == "$lib/cmake/pelko" ]] || fail "find_package found pelko in '$found', not $lib/cmake/pelko"
  run_host "$work/cmake-host/consumer_c" ""
  run_host "$work/cmake-host/consumer_cpp" ""
else
  cat "$work/cmake-host.log"
  fail "the find_package host does not build"
fi

# ---- The README's example, as written --------------------------------------------
# The block after the marker line, and the C example under "Using it from C".
readme_block() { awk -v start="$1" 'found && /^```/ { if (inside) exit; inside = 1; next }
  index($0, start) == 1 { found = 1 } found && inside { print }' "$readme"; }
example=$(readme_block "<!-- install-example")
host_source=$(readme_block "## Using it from C")
if [[ -z $example || -z $host_source ]]; then
  fail "the README has no install example or no C example"
else
  mkdir -p "$work/readme/build" "$work/home"
  ln -s "$build" "$work/readme/build/release"
  printf '%s\n' "$host_source" >"$work/readme/host.c"
  if (cd "$work/readme" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH HOME="$work/home" bash -euo pipefail -c "$example") \
    >"$work/readme.log" 2>&1; then
    installed=$(env -u LD_LIBRARY_PATH ldd "$work/readme/host" | awk '$1 == "libpelko.so.1" { print $3 }')
    [[ $installed == "$work/home/"* ]] || fail "the README's host loads '$installed', not the library it installed"
  else
    cat "$work/readme.log"
    fail "the README's install-and-link example fails as written"
  fi
fi

if ((failures > 0)); then
  echo "$failures install check(s) failed"
  exit 1
fi
echo "installed into a temporary prefix; pkg-config and find_package hosts built and ran"
