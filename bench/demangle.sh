#!/bin/bash
# Demangling speed and memory of examples/xol-demangle against llvm-cxxfilt,
# on every C++ symbol name of libLLVM-14.so.1 (static and dynamic symbol
# tables, as llvm-nm lists them).  The name list is fed REPEAT times (default
# 20) so that start-up costs do not dominate.  Prints the wall-time and
# peak-memory ratios (ours / llvm-cxxfilt); below 1.0 is the goal.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-bench-demangle"
LIB=${LIB:-/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1}
REPEAT=${REPEAT:-20}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF \
  -DXOL_TESTS=OFF >/dev/null
ninja -C "$BUILD" xol-demangle >/dev/null

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
{ llvm-nm "$LIB" 2>/dev/null || true; llvm-nm -D "$LIB" 2>/dev/null || true; } |
  awk '{print $NF}' | sed 's/@.*//' | grep '^_Z' | sort -u > "$WORK/names"
for _ in $(seq "$REPEAT"); do cat "$WORK/names"; done > "$WORK/input"
echo "names: $(wc -l < "$WORK/names") distinct, $(wc -l < "$WORK/input") lines fed"

measure() {  # prints "seconds kbytes" for the command in "$@"
  /usr/bin/time -v "$@" < "$WORK/input" > "$WORK/out" 2> "$WORK/time"
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$WORK/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time")
  # wall is [h:]m:ss.cc
  echo "$wall" | awk -F: -v rss="$rss" '{s=0; for (i=1;i<=NF;i++) s=s*60+$i; print s, rss}'
}

best() {  # best of three runs
  local b="" m=""
  for _ in 1 2 3; do
    read -r s k < <(measure "$@")
    if [ -z "$b" ] || awk -v a="$s" -v b="$b" 'BEGIN{exit !(a<b)}'; then b=$s; fi
    if [ -z "$m" ] || [ "$k" -lt "$m" ]; then m=$k; fi
  done
  echo "$b $m"
}

read -r ours_s ours_k < <(best "$BUILD/examples/xol-demangle")
read -r llvm_s llvm_k < <(best llvm-cxxfilt)
echo "xol-demangle: ${ours_s}s, ${ours_k} KB peak"
echo "llvm-cxxfilt: ${llvm_s}s, ${llvm_k} KB peak"
awk -v a="$ours_s" -v b="$llvm_s" -v c="$ours_k" -v d="$llvm_k" \
  'BEGIN{printf "time ratio %.3f, memory ratio %.3f\n", (b>0?a/b:0), (d>0?c/d:0)}'
