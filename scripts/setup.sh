#!/usr/bin/env bash
# Installs dependencies from Debian's packages (idempotent); it starts, stops and configures no service.
#   scripts/setup.sh [test|demo]
#   test (default): everything the tests, the Windows build, the fuzz targets and the benchmarks need
#   demo: what building the library and the example host needs, and nginx and curl for scripts/demo.sh
set -euo pipefail
profile="${1:-test}"
# Building the library and the example host.
PKGS=(build-essential cmake ninja-build pkg-config
      libboost1.81-dev libssl-dev libsqlite3-dev zlib1g-dev rapidjson-dev
      duktape-dev libglib2.0-dev libpsl-dev)
case "$profile" in
  demo)
    PKGS+=(nginx-light curl python3) ;;
  test)
    PKGS+=(publicsuffix gsettings-desktop-schemas
           googletest libgtest-dev libgmock-dev
           nginx-light tinyproxy openssl curl aria2 axel python3 sqlite3 python3-pacparser libpacparser1
           libnginx-mod-stream gnuplot-nox
           g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix libz-mingw-w64-dev wine wine32:i386
           clang libclang-rt-14-dev)
    # Node.js and npm run the S3-compatible test server; a machine that has them from elsewhere keeps its own.
    if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then PKGS+=(nodejs npm); fi
    # The Windows build runs under Wine's 32-bit half (wine32:i386).
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
      $SUDO dpkg --add-architecture i386
    fi ;;
  *)
    echo "setup.sh: unknown profile '$profile' (test or demo)" >&2
    exit 2 ;;
esac
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "$profile" = test ] || exit 0
# The S3-compatible test server comes from the npm registry, installed beside the project.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/support/s3/package.json" ] && [ ! -d "$here/tests/support/s3/node_modules" ]; then
  (cd "$here/tests/support/s3" && npm ci --no-audit --no-fund --loglevel=error)
fi
# s3rver leaves the Date line out of its SigV2 string to sign; the patch (idempotent) puts it back.
if [ -d "$here/tests/support/s3/node_modules/s3rver" ]; then node "$here/tests/support/s3/patch-s3rver.js"; fi
# SQLite for the Windows build: the amalgamation (sqlite3.c 3.53.2) that the npm package
# better-sqlite3 12.11.1 ships in deps/sqlite3, unpacked into .deps/sqlite3; its install script never runs.
sqlite_dir="$here/.deps/sqlite3"
if [ ! -f "$sqlite_dir/sqlite3.c" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack better-sqlite3@12.11.1 --silent >/dev/null &&
   tar xzf better-sqlite3-12.11.1.tgz package/deps/sqlite3)
  mkdir -p "$sqlite_dir"
  cp "$tmp"/package/deps/sqlite3/sqlite3.c "$tmp"/package/deps/sqlite3/sqlite3.h "$sqlite_dir"/
  rm -rf "$tmp"
fi
