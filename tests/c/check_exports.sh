#!/bin/sh
# liborvi.so exports exactly the functions of the C interface, under their plain names.
set -eu
library=$1
expected=$2
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$actual" != "$(sort "$expected")" ]; then
  echo "exported symbols differ from $expected:" >&2
  printf '%s\n' "$actual" | diff "$expected" - >&2 || true
  exit 1
fi
echo "exports: ok"
