#!/bin/bash
# Links generated freestanding x86-64 PE programs of 300, 1,000 and 3,000
# objects with the xol-link driver (Release build) and with lld-link
# -threads:1 from the same inputs, and prints the ratios of wall time and
# peak memory (xol-link / lld-link; at most 1.0 is the goal), one row a
# size.  A last row links one MSVC-target C++ object of many inline
# functions: three COMDAT sections a function (code, unwind data and its
# table entry), 60,000 sections.
#
# The program: objects of a dozen functions each (clang -O1 for
# x86_64-w64-mingw32), calling each other and a function of the next
# object, with a table of function pointers and string literals per object;
# kernel32 imports from an llvm-dlltool library.  Both images run under
# wine first and must print the same.
#
# usage: bench/link-pe.sh [-r runs] [-s "object counts"] [-c inline functions]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
sizes="300 1000 3000"
inlines=20000
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -s) sizes=$2; shift 2 ;;
    -n) sizes=$2; shift 2 ;;
    -c) inlines=$2; shift 2 ;;
    *) echo "usage: $0 [-r runs] [-s \"object counts\"] [-c inline functions]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'WINEPREFIX="$tmp/wine" wineserver -k 2>/dev/null || true; rm -rf "$tmp"' EXIT
cd "$tmp"

printf 'LIBRARY kernel32.dll\nEXPORTS\nExitProcess\nGetStdHandle\nWriteFile\n' > k32.def
llvm-dlltool -m i386:x86-64 -d k32.def -l libk32.a
functions=12

# The objects of a program of N objects, in directory pN.
make_program() {
  local n=$1 d="p$1" i f
  mkdir -p "$d"
  for ((i = 0; i < n; i++)); do
    local next=$(( (i + 1) % n ))
    {
      echo "long run_$next(long);"
      echo "static const char *const names_$i[] = {"
      for ((f = 0; f < functions; f++)); do echo "  \"name $i $f\","; done
      echo "};"
      echo "__attribute__((noinline)) long fn_${i}_0(long x) { return x + names_$i[0][0]; }"
      for ((f = 1; f < functions; f++)); do
        echo "__attribute__((noinline)) long fn_${i}_$f(long x) { return fn_${i}_$((f - 1))(x * $((f + 1))) % 1000003 + names_$i[$f][5]; }"
      done
      echo "long (*const table_$i[])(long) = {"
      for ((f = 0; f < functions; f++)); do echo "  fn_${i}_$f,"; done
      echo "};"
      echo "long run_$i(long x) { for (int k = 0; k < $functions; k++) x = table_$i[k](x) % 1000003; return x; }"
      echo "long chain_$i(long x) { return x > 0 ? run_$next(x - 1) : 0; }"
    } > "$d/u$i.c"
  done
  {
    echo 'typedef void *HANDLE;'
    echo '__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned);'
    echo '__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned, unsigned *, void *);'
    echo '__declspec(dllimport) void __stdcall ExitProcess(unsigned);'
    for ((i = 0; i < n; i++)); do echo "long run_$i(long);"; done
    echo 'void start(void) {'
    echo '  long x = 1;'
    for ((i = 0; i < n; i++)); do echo "  x = run_$i(x);"; done
    echo '  char b[24]; int n = 23; b[n] = 0;'
    echo '  do { b[--n] = (char)("0123456789"[x % 10]); x /= 10; } while (x);'
    echo '  unsigned w; WriteFile(GetStdHandle((unsigned)-11), b + n, 23 - n, &w, 0);'
    echo '  ExitProcess(0);'
    echo '}'
  } > "$d/main.c"
  (cd "$d" && ls u*.c main.c | xargs -P 8 -I{} sh -c 'clang --target=x86_64-w64-mingw32 -O1 -c {} -o $(basename {} .c).o')
}

export WINEDEBUG=-all WINEPREFIX="$tmp/wine"
echo "PE programs of a dozen functions an object; best of $runs runs; ratio = xol-link / lld-link -threads:1"
printf '%8s %10s %10s %8s %10s %10s %8s  %s\n' objects "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
ok=1
for n in $sizes; do
  make_program "$n"
  objs="$(printf 'p%d/main.o ' "$n" && for ((i = 0; i < n; i++)); do printf 'p%d/u%d.o ' "$n" "$i"; done)"
  xol_cmd="$linker -m i386pep --entry=start -o $tmp/xol$n.exe $objs libk32.a"
  lld_cmd="lld-link -lldmingw -threads:1 -entry:start -subsystem:console -out:$tmp/lld$n.exe $objs libk32.a"
  $xol_cmd 2>/dev/null
  $lld_cmd
  x=$(wine "$tmp/xol$n.exe" 2>/dev/null || true)
  l=$(wine "$tmp/lld$n.exe" 2>/dev/null || true)
  check="prints \"$x\" (lld-link's: \"$l\")"
  { [ -n "$x" ] && [ "$x" = "$l" ]; } || ok=0
  run_xol() { "$@" $xol_cmd; }
  run_lld() { "$@" $lld_cmd; }
  best_of "$runs" run_xol run_lld
  ratio_row "$(printf '%8d ' "$n")" "$check"
done

# One object of N inline functions, each called once from one function.
make_inlines() {
  local n=$1 i
  {
    for ((i = 0; i < n; i++)); do echo "inline long g$i(long x) { return x * $((i + 3)) % 1000003 + 1; }"; done
    echo 'long use(long x) {'
    for ((i = 0; i < n; i++)); do echo "  x = g$i(x);"; done
    echo '  return x;'
    echo '}'
    echo 'extern "C" int start(void) { return (int)(use(1) & 63); }'
  } > inl.cpp
  clang++ --target=x86_64-pc-windows-msvc -O0 -c inl.cpp -o inl.o
}
if [ "$inlines" -gt 0 ]; then
  make_inlines "$inlines"
  xol_cmd="$linker -m i386pep --entry=start -o $tmp/xolinl.exe inl.o"
  lld_cmd="lld-link -threads:1 -entry:start -subsystem:console -nodefaultlib -out:$tmp/lldinl.exe inl.o"
  $xol_cmd 2>/dev/null
  $lld_cmd
  wine "$tmp/xolinl.exe" >/dev/null 2>&1 && x=0 || x=$?
  wine "$tmp/lldinl.exe" >/dev/null 2>&1 && l=0 || l=$?
  check="C++ inline functions: exits $x (lld-link's: $l)"
  [ "$x" = "$l" ] || ok=0
  run_xol() { "$@" $xol_cmd; }
  run_lld() { "$@" $lld_cmd; }
  best_of "$runs" run_xol run_lld
  ratio_row "$(printf '%8s ' "1 C++")" "$check"
fi
[ "$ok" = 1 ]
