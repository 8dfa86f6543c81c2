#!/bin/sh
# orvi.dll exports exactly the functions of the C interface under their plain names (no C++
# symbols, no decorations), and imports nothing but Windows' own DLLs (the compiler's run-time
# libraries and zlib are linked in).
set -eu
dll=$1
expected=$2
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")
actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$actual" != "$(sort "$expected")" ]; then
  echo "exported symbols differ from $expected:" >&2
  printf '%s\n' "$actual" | diff "$expected" - >&2 || true
  exit 1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
allowed="advapi32.dll crypt32.dll kernel32.dll msvcrt.dll ole32.dll shell32.dll shlwapi.dll user32.dll winhttp.dll wininet.dll ws2_32.dll"
for name in $imports; do
  case " $allowed " in
    *" $name "*) ;;
    *) echo "orvi.dll imports $name, which Windows does not have" >&2; exit 1 ;;
  esac
done
echo "exports: ok; imports: $(echo $imports)"
