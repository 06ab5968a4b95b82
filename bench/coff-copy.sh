#!/bin/bash
# Copies a large PE image with the xol-copy driver (Release build) and with
# llvm-objcopy, and prints the ratios of wall time and peak memory
# (xol-copy / llvm-objcopy; below 1.0 is the goal).  The image is made here:
# a program of UNITS x N generated C functions with DWARF (-g), linked by lld-link
# with its debugging sections and COFF symbol table kept, so that the copy
# carries code, data, unwind tables, long section names and symbols.
# Each copy is checked to read back with llvm-readobj with the input's
# sections.
#
# usage: bench/coff-copy.sh [-r runs] [-u units] [-n functions per unit] [image...]
#   images given replace the made one
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench-copy"
runs=5
n=2000
units=12
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -n) n=$2; shift 2 ;;
    -u) units=$2; shift 2 ;;
    *) break ;;
  esac
done
. "$root/bench/best-of.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-copy >/dev/null
copier="$build/tests/xol-copy"
objcopy=$(command -v llvm-objcopy || ls /usr/bin/llvm-objcopy-* 2>/dev/null | tail -1)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A freestanding program of UNITS units of N generated C functions each,
# calling each other through a table, with a string and a word of data
# each; the units are compiled side by side.
make_image() {
  local u
  for ((u = 0; u < units; u++)); do
    awk -v n="$n" -v u="$u" 'BEGIN {
      print "typedef int (*fn)(int);"
      for (i = 0; i < n; i++) printf "int u%d_f%d(int);\n", u, i
      for (i = 0; i < n; i++) {
        printf "static const char s%d[] = \"function number %d\";\n", i, i
        printf "int u%d_w%d = %d;\n", u, i, i
        printf "int u%d_f%d(int x) { return x > 0 ? u%d_f%d(x - 1) + s%d[x & 7] + u%d_w%d : u%d_w%d; }\n",
          u, i, u, (i + 1) % n, i, u, i, u, i
      }
      printf "fn u%d_table[] = {", u
      for (i = 0; i < n; i++) printf "u%d_f%d,", u, i
      print "};"
      printf "int u%d_run(void) { int r = 0; for (int i = 0; i < %d; i++) r += u%d_table[i](3); return r; }\n", u, n, u
    }' > "$tmp/u$u.c"
  done
  awk -v units="$units" 'BEGIN {
    for (u = 0; u < units; u++) printf "int u%d_run(void);\n", u
    printf "int start(void) { return 0"
    for (u = 0; u < units; u++) printf " + u%d_run()", u
    print "; }"
  }' > "$tmp/start.c"
  ls "$tmp"/u*.c "$tmp/start.c" | xargs -P "$(nproc)" -I{} \
    clang --target=x86_64-w64-mingw32 -c -O1 -g -ffunction-sections {} -o {}.o
  (cd "$tmp" && lld-link -lldmingw -debug:dwarf -entry:start -subsystem:console -nodefaultlib \
     u*.c.o start.c.o -out:big.exe >/dev/null)
}

section_list() {
  llvm-readobj --sections "$1" | awk '/Name:/ { name = $2 } /VirtualSize:/ { print name, $2 }'
}

check_copy() {
  if llvm-readobj --file-headers --sections "$2" 2>&1 | grep -q -i -e warning -e error; then
    echo "llvm-readobj complains"
  elif ! cmp -s <(section_list "$1") <(section_list "$2"); then
    echo "sections differ"
  else
    echo "ok"
  fi
}

if [ $# -gt 0 ]; then
  inputs=("$@")
else
  make_image
  inputs=("$tmp/big.exe")
fi

run_xol() { "$@" "$copier" "$in" "$tmp/xol.out"; }
run_llvm() { "$@" "$objcopy" "$in" "$tmp/llvm.out"; }

echo "best of $runs runs; ratio = xol-copy / llvm-objcopy"
printf '%-22s %10s %10s %10s %8s %10s %10s %8s  %s\n' input bytes "xol ms" "llvm ms" time \
  "xol KiB" "llvm KiB" memory check
status=0
for in in "${inputs[@]}"; do
  "$copier" "$in" "$tmp/xol.out" || { echo "coff-copy.sh: xol-copy failed on $in" >&2; exit 1; }
  check=$(check_copy "$in" "$tmp/xol.out")
  [ "$check" = ok ] || status=1
  best_of "$runs" run_xol run_llvm
  ratio_row "$(printf '%-22s %10d ' "$(basename "$in")" "$(stat -c %s "$in")")" "$check"
done
exit $status
