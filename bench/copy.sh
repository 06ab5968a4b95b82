#!/bin/sh
# Copies the largest shared library of the packages in
# scripts/sample-packages.txt with the xol-copy driver
# (Release build) and with llvm-objcopy, and prints the ratios of wall time
# and peak memory (xol-copy / llvm-objcopy; below 1.0 is the goal).
#
# usage: bench/copy.sh [library] [runs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench-copy"
runs=${2:-5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-copy >/dev/null

lib=${1:-}
if [ -z "$lib" ]; then
  lib=$(bash "$root/scripts/sample-files.sh" shared | xargs ls -S | head -1)
fi
[ -f "$lib" ] || { echo "copy.sh: no library" >&2; exit 1; }
objcopy=$(command -v llvm-objcopy || ls /usr/bin/llvm-objcopy-* 2>/dev/null | tail -1)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Best of RUNS: wall seconds and peak resident kilobytes.
measure() {
  best_t=""; best_m=""
  i=0
  while [ $i -lt "$runs" ]; do
    /usr/bin/time -f "%e %M" -o "$tmp/t" "$@" >/dev/null 2>&1
    set -- "$@"
    t=$(cut -d' ' -f1 "$tmp/t"); m=$(cut -d' ' -f2 "$tmp/t")
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; fi
    if [ -z "$best_m" ] || [ "$m" -lt "$best_m" ]; then best_m=$m; fi
    i=$((i + 1))
  done
  echo "$best_t $best_m"
}

size=$(stat -c %s "$lib")
echo "library: $lib ($size bytes), best of $runs runs"
set -- $(measure "$build/tests/xol-copy" "$lib" "$tmp/xol.out")
xt=$1; xm=$2
set -- $(measure "$objcopy" "$lib" "$tmp/llvm.out")
lt=$1; lm=$2
printf 'xol-copy:     %8.3f s %8d KiB\n' "$xt" "$xm"
printf 'llvm-objcopy: %8.3f s %8d KiB\n' "$lt" "$lm"
awk -v a="$xt" -v b="$lt" -v c="$xm" -v d="$lm" \
  'BEGIN { printf "ratio wall time: %.2f\nratio peak memory: %.2f\n", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
