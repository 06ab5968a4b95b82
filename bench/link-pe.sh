#!/bin/bash
# Links a large freestanding x86-64 PE program (generated C: many objects
# of functions, pointer tables and strings, kernel32 imports from an
# llvm-dlltool library) with the xol-link driver (Release build) and with
# lld-link -threads:1 (ld.lld -m i386pep has no thread option) from the
# same inputs, and prints the ratios of wall time and peak memory
# (xol-link / lld-link; below 1.0 is the goal).  Both images run under
# wine first and must print the same.
#
# usage: bench/link-pe.sh [-r runs] [-n objects]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
objects=400
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -n) objects=$2; shift 2 ;;
    *) echo "usage: $0 [-r runs] [-n objects]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'WINEPREFIX="$tmp/wine" wineserver -k 2>/dev/null; rm -rf "$tmp"' EXIT
cd "$tmp"

printf 'LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n' > k32.def
llvm-dlltool -m i386:x86-64 -d k32.def -l libk32.a
functions=40
for ((i = 0; i < objects; i++)); do
  {
    echo "static const char *const names_$i[] = {"
    for ((f = 0; f < functions; f++)); do echo "  \"name $i $f\","; done
    echo "};"
    for ((f = 0; f < functions; f++)); do
      echo "__attribute__((noinline)) long fn_${i}_$f(long x) { return x * $((f + 1)) + names_$i[$f][0]; }"
    done
    echo "long (*const table_$i[])(long) = {"
    for ((f = 0; f < functions; f++)); do echo "  fn_${i}_$f,"; done
    echo "};"
    echo "long run_$i(long x) { for (int k = 0; k < $functions; k++) x = table_$i[k](x) % 1000003; return x; }"
  } > "u$i.c"
done
{
  echo 'typedef void *HANDLE;'
  echo '__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned);'
  echo '__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned, unsigned *, void *);'
  echo '__declspec(dllimport) void __stdcall ExitProcess(unsigned);'
  for ((i = 0; i < objects; i++)); do echo "long run_$i(long);"; done
  echo 'void start(void) {'
  echo '  long x = 1;'
  for ((i = 0; i < objects; i++)); do echo "  x = run_$i(x);"; done
  echo '  char b[24]; int n = 23; b[n] = 0;'
  echo '  do { b[--n] = (char)("0123456789"[x % 10]); x /= 10; } while (x);'
  echo '  unsigned w; WriteFile(GetStdHandle((unsigned)-11), b + n, 23 - n, &w, 0);'
  echo '  ExitProcess(0);'
  echo '}'
} > main.c
ls u*.c main.c | xargs -P 8 -I{} sh -c 'clang --target=x86_64-w64-mingw32 -O1 -c {} -o $(basename {} .c).o'
objs="main.o $(for ((i = 0; i < objects; i++)); do printf 'u%d.o ' $i; done)"
args="--entry=start $objs libk32.a"
xol_cmd="$linker -m i386pep -o $tmp/xol.exe $args"
lld_cmd="lld-link -lldmingw -threads:1 -entry:start -subsystem:console -out:$tmp/lld.exe $objs libk32.a"
$xol_cmd 2>/dev/null
$lld_cmd
export WINEDEBUG=-all WINEPREFIX="$tmp/wine"
x=$(wine "$tmp/xol.exe" 2>/dev/null || true)
l=$(wine "$tmp/lld.exe" 2>/dev/null || true)
check="prints \"$x\" (lld-link's: \"$l\")"

run_xol() { "$@" $xol_cmd; }
run_lld() { "$@" $lld_cmd; }
best_of "$runs" run_xol run_lld

size=$(stat -c %s "$tmp/xol.exe")
echo "PE program of $objects objects ($size bytes); best of $runs runs; ratio = xol-link / lld-link -threads:1"
printf '%10s %10s %8s %10s %10s %8s  %s\n' "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
ratio_row "" "$check"
[ -n "$x" ] && [ "$x" = "$l" ]
