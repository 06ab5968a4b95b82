#!/bin/sh
# Looks up every function address of a large -g program with the
# xol-addr2line example (Release build) and with llvm-addr2line, and prints
# the ratios of wall time and peak memory (xol / llvm; below 1.0 is better).
#
# usage: bench/addr2line.sh [PROGRAM]
# Without PROGRAM the largest test executable of this library, built with
# -gdwarf-4 in build-bench-dwarf, is used.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench-dwarf"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="-gdwarf-4" -DCMAKE_CXX_FLAGS="-gdwarf-4" >/dev/null
ninja -C "$build" xol-addr2line >/dev/null

if [ $# -ge 1 ]; then
  prog=$1
else
  # Every test executable that builds; the largest is the input.
  ninja -C "$build" -k 0 >/dev/null 2>&1 || true
  prog=$(ls -S "$build"/tests/test_* 2>/dev/null | grep -v '\.cmake$' | head -n 1)
  [ -n "$prog" ] || { echo "no test executable was built" >&2; exit 1; }
fi

tool="$build/examples/xol-addr2line"
addrs=$(mktemp)
trap 'rm -f "$addrs" "$addrs".*' EXIT
llvm-nm --defined-only "$prog" | awk '$2 ~ /^[tTwW]$/ { print "0x" $1 }' | sort -u > "$addrs"

# Runs a command with the addresses on standard input three times; prints
# the best "seconds kilobytes" (the machine may be busy with other work).
measure() {
  best=""
  for run in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$addrs.time" "$@" < "$addrs" > "$addrs.out" 2>/dev/null || true
    best=$(printf '%s\n%s\n' "$best" "$(cat "$addrs.time")" | awk 'NF == 2' | sort -n | head -n 1)
  done
  echo "$best"
}

set -- $(measure "$tool" -f -i -e "$prog")
xol_s=$1 xol_kb=$2
set -- $(measure llvm-addr2line -f -i -e "$prog")
llvm_s=$1 llvm_kb=$2

echo "program: $prog ($(wc -c < "$prog") bytes, $(wc -l < "$addrs") function addresses)"
echo "xol-addr2line:  ${xol_s}s ${xol_kb}KB"
echo "llvm-addr2line: ${llvm_s}s ${llvm_kb}KB"
awk -v a="$xol_s" -v b="$llvm_s" -v c="$xol_kb" -v d="$llvm_kb" 'BEGIN {
  if (b > 0) printf "time ratio:   %.3f\n", a / b; else print "time ratio:   n/a";
  if (d > 0) printf "memory ratio: %.3f\n", c / d; else print "memory ratio: n/a";
}'
