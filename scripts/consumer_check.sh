#!/usr/bin/env bash
# Installs liborvi.so into a temporary prefix, packages it as Debian packs a library (liborvi1: the shared
# library and its shlibs; liborvi-dev: the header, the .so link, orvi.pc and the CMake package; orvi-cli:
# the example host), checks the packages with dpkg-deb, and builds the README's short example against
# the installed files (pkg-config, with LD_LIBRARY_PATH and with an rpath; CMake's find_package) and
# against the unpacked packages; each build downloads a file from nginx on loopback, and the copy must match.
#   scripts/consumer_check.sh [build-dir]   (default build/install; a plain configure, as the README's, with
#                                            -DCMAKE_INSTALL_PREFIX=/usr, and a plain build of everything)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$here/build/install}")"
jobs=$(nproc)

# The defaults are what is checked, not what an earlier configure of this folder cached (-U).
cmake -S "$here" -B "$build" -G Ninja -U 'ORVI_*' -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$jobs"
if [ -e "$build/tests" ]; then echo "consumer check: a plain configure builds the test suites" >&2; exit 1; fi

. "$here/scripts/nginx_lib.sh"
work="$(mktemp -d /tmp/orvi-consumer.XXXXXX)"
cleanup() {
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "consumer check: $*" >&2; exit 1; }

echo "-- install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name liborvi.so -print -quit)")
for f in include/orvi.h bin/orvi_cli; do [ -e "$prefix/$f" ] || fail "$f is not installed"; done
[ -e "$libdir/liborvi.so.1" ] && [ -e "$libdir/pkgconfig/orvi.pc" ] && [ -e "$libdir/cmake/orvi/orviConfig.cmake" ] ||
  fail "library files missing under $libdir"
[ "$(readelf -d "$libdir/liborvi.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = liborvi.so.1 ] ||
  fail "liborvi.so has no soname liborvi.so.1"
if find "$prefix" -name '*.a' | grep -q .; then fail "static archives installed"; fi
if nm -D "$libdir/liborvi.so" | grep -q 'OrviWinHttpTest'; then fail "test hooks in the installed library"; fi
LD_LIBRARY_PATH="$libdir" "$prefix/bin/orvi_cli" --version | grep -q '^orvi_cli 1\.3\.0' || fail "orvi_cli --version"

echo "-- packages (cpack -G DEB)"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb_of() { find "$work/pkg" -maxdepth 1 -name "$1_1.3.0_*.deb" -print -quit; }
runtime=$(deb_of liborvi1); dev=$(deb_of liborvi-dev); cli=$(deb_of orvi-cli)
[ -n "$runtime" ] && [ -n "$dev" ] && [ -n "$cli" ] || fail "liborvi1, liborvi-dev and orvi-cli were not all built"
if find "$work/pkg" -maxdepth 1 -name '*.deb' | grep -vqE '/(liborvi1|liborvi-dev|orvi-cli)_'; then
  fail "an unexpected package was built"
fi
for deb in "$runtime" "$dev" "$cli"; do
  echo "   $(basename "$deb"): Section: $(dpkg-deb -f "$deb" Section); Depends: $(dpkg-deb -f "$deb" Depends)"
done
# has DEB PATTERN... / lacks DEB PATTERN...: the file list holds (or holds no) path ending in each pattern.
has() { local deb=$1; shift; for f in "$@"; do dpkg-deb -c "$deb" | awk '{print $6}' | grep -qE "$f\$" || fail "$(basename "$deb") lacks $f"; done; }
lacks() { local deb=$1; shift; for f in "$@"; do ! dpkg-deb -c "$deb" | awk '{print $6}' | grep -qE "$f\$" || fail "$(basename "$deb") holds $f"; done; }
has "$runtime" '/liborvi\.so\.1' '/liborvi\.so\.1\.3\.0'
lacks "$runtime" '/liborvi\.so' 'orvi\.h' 'orvi\.pc' 'orvi_cli'
has "$dev" '^\./usr/include/orvi\.h' '/liborvi\.so' 'pkgconfig/orvi\.pc' 'cmake/orvi/orviConfig\.cmake' 'cmake/orvi/orviTargets\.cmake'
lacks "$dev" '/liborvi\.so\.1' '/liborvi\.so\.1\.3\.0' 'orvi_cli'
has "$cli" '^\./usr/bin/orvi_cli'
lacks "$cli" '/liborvi\.so.*' 'orvi\.h'
[ "$(dpkg-deb -f "$runtime" Section)" = libs ] && [ "$(dpkg-deb -f "$dev" Section)" = libdevel ] || fail "package sections"
for d in libc6 libssl3 libsqlite3-0 zlib1g libstdc++6; do
  dpkg-deb -f "$runtime" Depends | grep -q "$d" || fail "liborvi1 does not depend on $d"
done
[ "$(dpkg-deb -f "$dev" Depends)" = "liborvi1 (= 1.3.0)" ] || fail "liborvi-dev does not depend on exactly liborvi1 1.3.0"
dpkg-deb -f "$cli" Depends | grep -qF "liborvi1 (>= 1.3.0)" || fail "orvi-cli does not depend on liborvi1 (>= 1.3.0)"
# Programs built against 1.3.0 run with any later 1.x.
mkdir -p "$work/control"
dpkg-deb -e "$runtime" "$work/control"
[ "$(cat "$work/control/shlibs" 2>/dev/null)" = "liborvi 1 liborvi1 (>= 1.3.0)" ] ||
  fail "liborvi1's shlibs is not 'liborvi 1 liborvi1 (>= 1.3.0)': $(cat "$work/control/shlibs" 2>/dev/null)"
for deb in "$runtime" "$dev" "$cli"; do dpkg-deb -x "$deb" "$work/root"; done
rootlib=$(dirname "$(find "$work/root" -name liborvi.so.1 -print -quit)")
# Installed under /usr, pkg-config gives the plain system folders.
pc="$rootlib/pkgconfig"
[ "$(PKG_CONFIG_PATH="$pc" pkg-config --variable=includedir orvi)" = /usr/include ] || fail "orvi.pc's includedir under /usr"
[ "$(PKG_CONFIG_PATH="$pc" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags orvi | xargs)" = "-I/usr/include" ] ||
  fail "pkg-config --cflags orvi under /usr: $(PKG_CONFIG_PATH="$pc" PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 pkg-config --cflags orvi)"
LD_LIBRARY_PATH="$rootlib" "$work/root/usr/bin/orvi_cli" --version | grep -q '^orvi_cli 1\.3\.0' || fail "packaged orvi_cli --version"
# apt resolves their dependencies on this machine (a simulation: nothing is installed).
if command -v apt-get >/dev/null 2>&1; then
  apt-get -s install "$runtime" "$dev" "$cli" >/dev/null 2>&1 || fail "apt-get cannot install the packages"
fi

echo "-- nginx on loopback"
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"  # nginx's workers may run as another user
head -c $((5 * 1024 * 1024 + 12345)) /dev/urandom > "$work/www/file.bin"
chmod 644 "$work/www/file.bin"
nginx_start "$work"
url="http://127.0.0.1:$nginx_port/file.bin"

# The README's short example, as it stands there.
mkdir -p "$work/example"
awk '/^## A short example/{on=1} on && /^```c$/{code=1; next} code && /^```$/{exit} code{print}' \
  "$here/README.md" > "$work/example/example.c"
grep -q orviDownload "$work/example/example.c" || fail "no example found in README.md"

run() {  # run NAME BINARY [env...]: downloads the file and compares it
  local name=$1 bin=$2; shift 2
  local out="$work/$name.out"
  env XDG_DATA_HOME="$work/xdg" "$@" "$bin" "$url" "$out" > "$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "$name: the example failed"; }
  grep -q '^done$' "$work/$name.log" || fail "$name: no completion"
  cmp -s "$out" "$work/www/file.bin" || fail "$name: the downloaded file differs"
  echo "   $name: $(tr '\n' ' ' < "$work/$name.log")"
}

echo "-- the README example with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --variable=prefix orvi)" = "$prefix" ] || fail "orvi.pc's prefix is not the install prefix"
cc -std=gnu11 -Wall -Wextra -Werror -o "$work/example_pc" "$work/example/example.c" $(pkg-config --cflags --libs orvi)
[ "$(pkg-config --modversion orvi)" = 1.3.0 ] || fail "pkg-config --modversion"
run pkg-config "$work/example_pc" LD_LIBRARY_PATH="$libdir"
# As the README says: an rpath finds the library of a private prefix without LD_LIBRARY_PATH.
cc -std=gnu11 -Wall -Wextra -Werror -o "$work/example_rpath" "$work/example/example.c" $(pkg-config --cflags --libs orvi) \
  -Wl,-rpath,"$(pkg-config --variable=libdir orvi)"
run rpath "$work/example_rpath" LD_LIBRARY_PATH=

echo "-- the README example with find_package"
cat > "$work/example/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(orvi_consumer C)
find_package(orvi 1.3 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE orvi::orvi)
CMAKE
cmake -S "$work/example" -B "$work/example/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example/build" >/dev/null
run find_package "$work/example/build/example"
# A major version it does not have is refused.
sed 's/find_package(orvi 1.3 REQUIRED)/find_package(orvi 2.0 REQUIRED)/' "$work/example/CMakeLists.txt" > "$work/v2.txt"
mkdir -p "$work/example-v2" && cp "$work/example/example.c" "$work/example-v2/" && mv "$work/v2.txt" "$work/example-v2/CMakeLists.txt"
if cmake -S "$work/example-v2" -B "$work/example-v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
  fail "find_package(orvi 2.0) accepted version 1.3.0"
fi

echo "-- the README example against the unpacked packages"
cc -std=gnu11 -Wall -Wextra -Werror -o "$work/example_deb" "$work/example/example.c" \
  $(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_PATH="$rootlib/pkgconfig" pkg-config --cflags --libs orvi)
run package "$work/example_deb" LD_LIBRARY_PATH="$rootlib"
echo "consumer check passed"
