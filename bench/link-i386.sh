#!/bin/bash
# Links a generated i386 C program with the xol-link driver -m elf_i386
# (Release build) and with ld.lld -m elf_i386 --threads=1, as a PIE against
# the 32-bit libc and as a static program, and prints the ratios of wall
# time and peak memory (xol-link / ld.lld; below 1.0 is the goal).
#
# The program: OBJECTS objects of FUNCS functions each (clang -m32 -O2,
# -ffunction-sections), calling functions of the next object, with string
# literals, data, thread-local counters and printf.  Before timing, both
# outputs are run and must print the same.
#
# usage: bench/link-i386.sh [-r runs] [-n objects] [-f funcs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
objects=300
funcs=20
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -n) objects=$2; shift 2 ;;
    -f) funcs=$2; shift 2 ;;
    *) echo "usage: $0 [-r runs] [-n objects] [-f funcs]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for ((i = 0; i < objects; i++)); do
  next=$(( (i + 1) % objects ))
  {
    echo "extern int total; extern __thread int depth;"
    for ((f = 0; f < funcs; f++)); do echo "const char *fn_${next}_${f}(int);"; done
    echo "int table_$i[16] = {$i, 1, 2, 3};"
    echo "__thread int counter_$i;"
    for ((f = 0; f < funcs; f++)); do
      echo "const char *fn_${i}_${f}(int x) {"
      echo "  static const char *const s[] = {\"shared string $((f % 7))\", \"object $i function $f\", \"common tail $f\"};"
      echo "  counter_$i += x + table_$i[x & 15]; depth++;"
      echo "  if (x > $((f + 3))) return fn_${next}_$(( (f + 1) % funcs ))(x - 1);"
      echo "  return s[x % 3];"
      echo "}"
    done
  } > "$tmp/o$i.c"
done
cat > "$tmp/main.c" <<'EOC'
#include <stdio.h>
int total; __thread int depth;
const char *fn_0_0(int);
int main(void) { const char *s = fn_0_0(9); printf("%s depth=%d\n", s, depth); return 0; }
EOC
flags="-m32 -c -O2 -fPIE -ffunction-sections"
for f in "$tmp"/*.c; do echo "$f"; done | xargs -P 8 -I{} sh -c "clang $flags {} -o {}.o"
objs="$tmp/main.c.o"
for ((i = 0; i < objects; i++)); do objs="$objs $tmp/o$i.c.o"; done

c=/usr/lib32
rt=$(dirname "$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/clang_rt.crtbegin-i386.o | tail -1)")
gcc=$(dirname "$(ls /usr/lib/gcc/x86_64-linux-gnu/*/32/libgcc.a | tail -1)")
begin="$rt/clang_rt.crtbegin-i386.o"; end="$rt/clang_rt.crtend-i386.o"
pie="-pie $c/Scrt1.o --dynamic-linker /lib/ld-linux.so.2 $c/crti.o $begin $objs $rt/libclang_rt.builtins-i386.a $c/libc.so.6 $c/libc_nonshared.a /lib/ld-linux.so.2 $end $c/crtn.o"
static="-static $c/crt1.o $c/crti.o $begin $objs $c/libc.a $gcc/libgcc.a $gcc/libgcc_eh.a $c/libc.a $end $c/crtn.o"

echo "i386 program of $objects objects x $funcs functions; best of $runs runs; ratio = xol-link / ld.lld --threads=1"
printf '%-7s %10s %10s %8s %10s %10s %8s  %s\n' kind "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
run_xol() { "$@" $xol_cmd; }
run_lld() { "$@" $lld_cmd; }
status=0
for kind in pie static; do
  if [ $kind = pie ]; then args=$pie; else args=$static; fi
  xol_cmd="$linker -m elf_i386 -o $tmp/xol $args"
  lld_cmd="ld.lld -m elf_i386 --threads=1 -o $tmp/lld $args"
  $xol_cmd && $lld_cmd
  sync   # the inputs and outputs written back before the timed runs
  if [ "$("$tmp/xol")" = "$("$tmp/lld")" ]; then check=same; else check=DIFFERENT; status=1; fi
  best_of "$runs" run_xol run_lld
  ratio_row "$(printf '%-7s ' "$kind")" "$check"
done
exit $status
