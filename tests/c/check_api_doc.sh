#!/bin/sh
# docs/api.md names every export and every callback type of include/orvi.h (as `name`).
set -eu
header=$1
page=$2
names=$( (sed -n 's/^ORVI_API [^(]*[ *]\(orvi[A-Za-z0-9_]*\)(.*/\1/p' "$header"
          sed -n 's/^typedef [^(]*(\*\([A-Za-z0-9_]*\))(.*/\1/p' "$header") | sort -u)
[ -n "$names" ] || { echo "no exports found in $header" >&2; exit 1; }
missing=""
for n in $names; do
  grep -qF "\`$n\`" "$page" || missing="$missing $n"
done
if [ -n "$missing" ]; then
  echo "not described in $page:$missing" >&2
  exit 1
fi
echo "api reference: $(echo "$names" | wc -l) names ok"
