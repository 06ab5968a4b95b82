#!/bin/bash
# Copies files with the xol-copy driver (Release build) and with
# llvm-objcopy, and prints the ratios of wall time and peak memory
# (xol-copy / llvm-objcopy; at most 1.0 is the goal) for each input, best of
# several runs taking turns (bench/best-of.sh), and the system calls of one
# copy by each (strace -c -f; "-" without strace), per copy and per MB of
# input:
#   - objects of about 1k, 10k, 70k and 140k sections made here with clang,
#     in three shapes: C functions each in its own section with its
#     relocations (-ffunction-sections), C++ inline functions each in its
#     own COMDAT group (group, code and relocation sections), and C
#     functions each placed by __attribute__((section)) in a section of its
#     own without relocations (clang -O0 -c);
#   - the largest shared library of the packages in
#     scripts/sample-packages.txt.
# Each copy is also checked to read back with llvm-readelf, without
# warnings and with the input's sections.
#
# usage: bench/copy.sh [-r runs] [-s "sizes"] [-c xol-copy] [file...]
#   files given replace the default inputs; -c copies with the xol-copy
#   given (say, of an earlier build) instead of building one
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-copy"
runs=5
copier=""
sizes="1000 10000 70000 140000"
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -s) sizes=$2; shift 2 ;;
    -c) copier=$2; shift 2 ;;
    *) break ;;
  esac
done

if [ -z "$copier" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
  ninja -C "$build" xol-copy >/dev/null
  copier="$build/tests/xol-copy"
fi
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

# An object of N C functions, each in a section of its own by attribute.
make_sections_object() {
  local n=$1 out=$2
  awk -v n="$n" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "__attribute__((section(\".text.f%d\"))) int f%d(void) { return %d; }\n", i, i, i
  }' > "$tmp/gen.c"
  clang -O0 -c "$tmp/gen.c" -o "$out"
}

# The copy of each tool, run under the measuring command given.
in=""
run_xol() { "$@" "$copier" "$in" "$tmp/xol.out"; }
run_llvm() { "$@" "$objcopy" "$in" "$tmp/llvm.out"; }

# The system calls of one run of a copy command (all threads), or "-".
syscalls() {
  if ! command -v strace >/dev/null; then echo -; return; fi
  strace -c -f -o "$tmp/strace" "$@" >/dev/null 2>&1 || { echo -; return; }
  awk '$NF == "total" { print $4 + 0 }' "$tmp/strace"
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
  for shape in functions comdat sections; do
    for n in $sizes; do
      if [ $shape = sections ]; then
        make_sections_object "$n" "$tmp/$shape-$n.o"
      else
        make_object "$shape" "$n" "$tmp/$shape-$n.o"
      fi
      inputs+=("$tmp/$shape-$n.o")
      names+=("$shape $n")
    done
  done
  lib=$(bash "$root/scripts/sample-files.sh" shared | xargs ls -S | sed -n 1p)
  inputs+=("$lib")
  names+=("$(basename "$lib")")
fi

echo "best of $runs runs; ratio = xol-copy / llvm-objcopy; calls: system calls of one copy"
printf '%-22s %9s %10s %10s %8s %10s %10s %8s %9s %9s %8s %8s  %s\n' input sections "xol ms" "llvm ms" time \
  "xol KiB" "llvm KiB" memory "xol calls" "llvm calls" "xol/MB" "llvm/MB" check
status=0
for k in "${!inputs[@]}"; do
  in=${inputs[$k]}
  nsec=$(section_count "$in")
  for tool in xol llvm; do
    "run_$tool" env >/dev/null 2>"$tmp/err" ||
      { echo "copy.sh: $tool failed on $in: $(head -c 300 "$tmp/err")" >&2; exit 1; }
  done
  check=$(check_copy "$in" "$tmp/xol.out")
  cx=$(syscalls "$copier" "$in" "$tmp/xol.out")
  cy=$(syscalls "$objcopy" "$in" "$tmp/llvm.out")
  best_of "$runs" run_xol run_llvm
  read -r rt rm < <(awk -v a="$bx" -v b="$by" -v c="$mx" -v d="$my" 'BEGIN { printf "%.2f %.2f\n", a / b, c / d }')
  awk -v r="$rt" -v s="$rm" 'BEGIN { exit !(r > 1.0 || s > 1.0) }' && status=1
  read -r px py < <(awk -v a="$cx" -v b="$cy" -v s="$(stat -c %s "$in")" 'BEGIN {
    mb = s / 1048576; if (mb < 1) mb = 1
    printf "%s %s\n", a == "-" ? "-" : sprintf("%.0f", a / mb), b == "-" ? "-" : sprintf("%.0f", b / mb) }')
  printf '%-22s %9s %10.1f %10.1f %8s %10s %10s %8s %9s %9s %8s %8s  %s\n' "${names[$k]}" "$nsec" \
    "$(awk -v t="$bx" 'BEGIN { print t / 1000 }')" "$(awk -v t="$by" 'BEGIN { print t / 1000 }')" \
    "$rt" "$mx" "$my" "$rm" "$cx" "$cy" "$px" "$py" "$check"
  [ "$check" = ok ] || status=1
done
exit $status
