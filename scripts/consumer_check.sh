#!/usr/bin/env bash
# Installs liborvi.so into a temporary prefix, packages it as a .deb, and builds the README's short example
# against the installed files twice (pkg-config, CMake's find_package) and once against the unpacked
# package; each build downloads a file from nginx on loopback, and the copy must match.
#   scripts/consumer_check.sh [build-dir]   (default build/install; configured with -DCMAKE_INSTALL_PREFIX=/usr,
#                                            without test hooks and tests)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$here/build/install}")"
jobs=$(nproc)

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVI_TEST_HOOKS=OFF -DORVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvi orvi_cli -j"$jobs"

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

echo "-- package (cpack -G DEB)"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(find "$work/pkg" -maxdepth 1 -name 'orvi_*.deb' -print -quit)
[ -n "$deb" ] || fail "no package built"
depends=$(dpkg-deb -f "$deb" Depends)
echo "   $(basename "$deb"): Depends: $depends"
for d in libc6 libssl3 libsqlite3-0 zlib1g libstdc++6; do
  echo "$depends" | grep -q "$d" || fail "the package does not depend on $d"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/include/orvi.h ./usr/bin/orvi_cli liborvi.so.1 pkgconfig/orvi.pc cmake/orvi/orviConfig.cmake; do
  echo "$contents" | grep -qF "$f" || fail "the package lacks $f"
done
dpkg-deb -x "$deb" "$work/root"
# apt resolves its dependencies on this machine (a simulation: nothing is installed).
if command -v apt-get >/dev/null 2>&1; then
  apt-get -s install "$deb" >/dev/null 2>&1 || fail "apt-get cannot install $(basename "$deb")"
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
cc -std=gnu11 -Wall -Wextra -Werror -o "$work/example_pc" "$work/example/example.c" $(pkg-config --cflags --libs orvi)
[ "$(pkg-config --modversion orvi)" = 1.3.0 ] || fail "pkg-config --modversion"
run pkg-config "$work/example_pc" LD_LIBRARY_PATH="$libdir"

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

echo "-- the README example against the unpacked package"
rootlib=$(dirname "$(find "$work/root" -name liborvi.so -print -quit)")
cc -std=gnu11 -Wall -Wextra -Werror -o "$work/example_deb" "$work/example/example.c" \
  $(PKG_CONFIG_PATH="$rootlib/pkgconfig" pkg-config --cflags --libs orvi)
run package "$work/example_deb" LD_LIBRARY_PATH="$rootlib"
echo "consumer check passed"
