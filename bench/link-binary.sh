#!/bin/bash
# Links a generated freestanding program into raw binary output with the
# xol-link driver (Release build) and with ld.lld --oformat=binary
# --threads=1 and a link script, and prints the ratios of wall time and
# peak memory (xol-link / ld.lld; below 1.0 is the goal).
#
# The program: OBJECTS objects of FUNCS functions each (-O2,
# -ffunction-sections), calling functions of other objects, with string
# literals shared between objects (mergeable string sections), some data
# and commons.  Before timing, the driver's image is checked against
# ld.lld -O0's (which, like the generic linker, merges no strings).
#
# usage: bench/link-binary.sh [-r runs] [-n objects] [-f funcs]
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

# Object I: FUNCS functions, each calling one function of object I+1 and
# returning a string; a data array and a common.
for ((i = 0; i < objects; i++)); do
  next=$(( (i + 1) % objects ))
  {
    echo "extern int total;"
    for ((f = 0; f < funcs; f++)); do echo "const char *fn_${next}_${f}(int);"; done
    echo "int table_$i[16] = {$i, 1, 2, 3};"
    echo "int counter_$i;"
    for ((f = 0; f < funcs; f++)); do
      echo "const char *fn_${i}_${f}(int x) {"
      echo "  static const char *const s[] = {\"shared string $((f % 7))\", \"object $i function $f\", \"common tail $f\"};"
      echo "  counter_$i += x + table_$i[x & 15];"
      echo "  if (x > $((f + 3))) return fn_${next}_$(( (f + 1) % funcs ))(x - 1);"
      echo "  return s[x % 3];"
      echo "}"
    done
  } > "$tmp/o$i.c"
done
echo "int total; const char *fn_0_0(int); int start(void) { return fn_0_0(9)[0] + total; }" > "$tmp/main.c"
flags="-c -O2 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -fcommon -ffunction-sections"
for f in "$tmp"/*.c; do echo "$f"; done | xargs -P 8 -I{} sh -c "clang $flags {} -o {}.o"
objs=("$tmp/main.c.o")
for ((i = 0; i < objects; i++)); do objs+=("$tmp/o$i.c.o"); done
echo 'SECTIONS { . = 0x100000; .text : { *(.text .text.*) } .rodata : { *(.rodata .rodata.*) } .data : { *(.data .data.*) } .bss : { *(.bss .bss.*) *(COMMON) } }' > "$tmp/link.ld"

xol_cmd=("$linker" --oformat=binary -Ttext=0x100000 -e start -o "$tmp/xol.bin" "${objs[@]}")
lld_cmd=(ld.lld --oformat=binary --threads=1 -T "$tmp/link.ld" -e start -o "$tmp/lld.bin" "${objs[@]}")

"${xol_cmd[@]}"
ld.lld -O0 --oformat=binary --threads=1 -T "$tmp/link.ld" -e start -o "$tmp/lld0.bin" "${objs[@]}"
if cmp -s "$tmp/xol.bin" "$tmp/lld0.bin"; then check=same; else check=DIFFERENT; fi

# Best of RUNS, the linkers taking turns, once the new inputs are on disk
# (their write-back would otherwise fall into the first runs).
sync
run_xol() { "$@" "${xol_cmd[@]}"; }
run_lld() { "$@" "${lld_cmd[@]}"; }
best_of "$runs" run_xol run_lld

echo "$((objects + 1)) objects, $((objects * funcs)) functions; best of $runs runs; ratio = xol-link / ld.lld"
printf '%10s %10s %8s %10s %10s %8s  %s\n' "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "image vs ld.lld -O0"
ratio_row "" "$check"
[ "$check" = same ]
