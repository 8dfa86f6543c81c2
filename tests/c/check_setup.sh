#!/bin/sh
# scripts/setup.sh with stand-ins for the package tools and the service managers, in a scratch copy of
# the tree: the demo profile asks only for what building the library and the demo needs, the test
# profile for everything, and neither touches a system service.
#   check_setup.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/.deps/sqlite3" "$work/bin"
cp "$src/scripts/setup.sh" "$work/tree/scripts/"
: > "$work/tree/.deps/sqlite3/sqlite3.c"
# Every package counts as installed; what was asked is recorded, and any service call is.
cat > "$work/bin/dpkg-query" <<STUB
#!/bin/sh
for a; do last=\$a; done
echo "\$last" >> "$work/asked"
printf 'install ok installed'
STUB
cat > "$work/bin/dpkg" <<STUB
#!/bin/sh
[ "\$1" = --print-foreign-architectures ] && { echo i386; exit 0; }
echo "dpkg \$*" >> "$work/services"
STUB
for tool in systemctl service apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/services"\n' "$tool" "$work" > "$work/bin/$tool"
done
for tool in node npm; do printf '#!/bin/sh\nexit 0\n' > "$work/bin/$tool"; done
chmod +x "$work/bin/"*
fail() { echo "setup check: $*" >&2; exit 1; }
for profile in demo test; do
  rm -f "$work/asked"
  PATH="$work/bin:$PATH" bash "$work/tree/scripts/setup.sh" "$profile" || fail "setup.sh $profile failed"
  mv "$work/asked" "$work/asked.$profile"
done
[ ! -e "$work/services" ] || fail "a service or package manager was called: $(cat "$work/services")"
for p in build-essential cmake ninja-build pkg-config libboost1.81-dev libssl-dev libsqlite3-dev zlib1g-dev \
         rapidjson-dev duktape-dev libglib2.0-dev libpsl-dev nginx-light curl python3; do
  grep -qx "$p" "$work/asked.demo" || fail "the demo profile does not ask for $p"
  grep -qx "$p" "$work/asked.test" || fail "the test profile does not ask for $p"
done
for p in wine g++-mingw-w64-i686-posix clang googletest libgtest-dev aria2 axel gnuplot-nox tinyproxy; do
  ! grep -qx "$p" "$work/asked.demo" || fail "the demo profile asks for $p"
  grep -qx "$p" "$work/asked.test" || fail "the test profile does not ask for $p"
done
if PATH="$work/bin:$PATH" bash "$work/tree/scripts/setup.sh" nonsense 2>/dev/null; then fail "an unknown profile was taken"; fi
echo "setup check passed"
