#!/bin/bash
# Copies files with the xol-copy driver (Release build) and with
# llvm-objcopy, and prints the ratios of wall time and peak memory
# (xol-copy / llvm-objcopy; below 1.0 is the goal) for each input:
#   - objects of about 1k, 10k, 70k and 140k sections made here with clang,
#     in two shapes: C functions each in its own section with its
#     relocations (-ffunction-sections), and C++ inline functions each in
#     its own COMDAT group (group, code and relocation sections);
#   - the largest shared library of the packages in
#     scripts/sample-packages.txt.
# Each copy is also checked to read back with llvm-readelf, without
# warnings and with the input's sections.
#
# usage: bench/copy.sh [-r runs] [-s "sizes"] [file...]
#   files given replace the default inputs
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench-copy"
runs=5
sizes="1000 10000 70000 140000"
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -s) sizes=$2; shift 2 ;;
    *) break ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-copy >/dev/null
copier="$build/tests/xol-copy"
objcopy=$(command -v llvm-objcopy || ls /usr/bin/llvm-objcopy-* 2>/dev/null | tail -1)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# An object of about N sections of SHAPE (functions or comdat).
make_object() {
  local shape=$1 n=$2 out=$3
  awk -v shape="$shape" -v n="$n" 'BEGIN {
    print "\t.text"
    if (shape == "functions") {
      for (i = 0; i < n / 2; i++) {
        f = "function_" i
        printf "\t.section .text.%s,\"ax\",@progbits\n\t.globl %s\n\t.type %s,@function\n", f, f, f
        printf "%s:\n\tcall function_%d\n\tret\n\t.size %s, .-%s\n", f, (i + 1) % int(n / 2), f, f
      }
    } else {
      for (i = 0; i < n / 3; i++) {
        f = "_Z8functionILi" i "EEvv"
        printf "\t.section .text.%s,\"axG\",@progbits,%s,comdat\n\t.weak %s\n", f, f, f
        printf "\t.type %s,@function\n%s:\n\tcall _Z8functionILi%dEEvv\n\tret\n", f, f, (i + 1) % int(n / 3)
        printf "\t.size %s, .-%s\n", f, f
      }
    }
  }' > "$tmp/gen.s"
  clang -c "$tmp/gen.s" -o "$out"
}

# Best of RUNS, the two tools taking turns: wall milliseconds and peak
# resident kilobytes of each.
measure() {
  local in=$1 i=0 t s e
  bx=""; by=""; mx=""; my=""
  while [ $i -lt "$runs" ]; do
    for tool in xol llvm; do
      if [ $tool = xol ]; then set -- "$copier" "$in" "$tmp/xol.out"; else set -- "$objcopy" "$in" "$tmp/llvm.out"; fi
      s=$(date +%s%N)
      /usr/bin/time -f "%M" -o "$tmp/m" "$@" >/dev/null 2>"$tmp/err" || { echo "copy.sh: $tool failed on $in: $(head -c 300 "$tmp/err")" >&2; exit 1; }
      e=$(date +%s%N)
      t=$(( (e - s) / 1000 ))
      m=$(tail -1 "$tmp/m")
      if [ $tool = xol ]; then
        { [ -z "$bx" ] || [ "$t" -lt "$bx" ]; } && bx=$t
        { [ -z "$mx" ] || [ "$m" -lt "$mx" ]; } && mx=$m
      else
        { [ -z "$by" ] || [ "$t" -lt "$by" ]; } && by=$t
        { [ -z "$my" ] || [ "$m" -lt "$my" ]; } && my=$m
      fi
    done
    i=$((i + 1))
  done
}

# The number of section headers of an ELF file.
section_count() {
  llvm-readelf -h "$1" | awk -F: '/Number of section headers/ {
    n = $2; if (n ~ /\(/) { sub(/.*\(/, "", n); sub(/\).*/, "", n) } print n + 0 }'
}

# Name, type, flags and size of each section outside the symbol and
# string tables, which the writer renumbers and may split.
section_list() {
  llvm-readelf -S -W "$1" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    awk '$1 !~ /^\.(symtab|strtab|shstrtab|symtab_shndx)$/ { print $1, $2, $5 }' | sort
}

# The copy reads back without warnings, with the input's sections.
check_copy() {
  if llvm-readelf -S -l "$2" 2>&1 | grep -q -i -e warning -e error; then
    echo "llvm-readelf complains"
  elif ! cmp -s <(section_list "$1") <(section_list "$2"); then
    echo "sections differ"
  else
    echo "ok"
  fi
}

inputs=()
names=()
if [ $# -gt 0 ]; then
  for f in "$@"; do inputs+=("$f"); names+=("$(basename "$f")"); done
else
  for shape in functions comdat; do
    for n in $sizes; do
      make_object "$shape" "$n" "$tmp/$shape-$n.o"
      inputs+=("$tmp/$shape-$n.o")
      names+=("$shape $n")
    done
  done
  lib=$(bash "$root/scripts/sample-files.sh" shared | xargs ls -S | sed -n 1p)
  inputs+=("$lib")
  names+=("$(basename "$lib")")
fi

echo "best of $runs runs; ratio = xol-copy / llvm-objcopy"
printf '%-22s %9s %10s %10s %8s %10s %10s %8s  %s\n' input sections "xol ms" "llvm ms" time "xol KiB" "llvm KiB" memory check
status=0
for k in "${!inputs[@]}"; do
  in=${inputs[$k]}
  nsec=$(section_count "$in")
  measure "$in"
  check=$(check_copy "$in" "$tmp/xol.out")
  read -r rt rm < <(awk -v a="$bx" -v b="$by" -v c="$mx" -v d="$my" 'BEGIN { printf "%.2f %.2f\n", a / b, c / d }')
  awk -v r="$rt" -v s="$rm" 'BEGIN { exit !(r >= 1.0 || s >= 1.0) }' && status=1
  printf '%-22s %9s %10.1f %10.1f %8s %10s %10s %8s  %s\n' "${names[$k]}" "$nsec" \
    "$(awk -v t="$bx" 'BEGIN { print t / 1000 }')" "$(awk -v t="$by" 'BEGIN { print t / 1000 }')" \
    "$rt" "$mx" "$my" "$rm" "$check"
  [ "$check" = ok ] || status=1
done
exit $status
