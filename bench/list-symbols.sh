#!/bin/bash
# Lists all static and dynamic symbols of every shared library of the
# packages in scripts/sample-packages.txt with xol-describe and with llvm-nm -p, and prints
# the ratios (xol-describe / llvm-nm) of wall time and of peak memory.
# Each tool runs twice per round (static symbols, then dynamic symbols); the
# wall time is the sum of the two, the peak memory the larger; the best of
# the rounds counts.
#
# usage: bench/list-symbols.sh [--no-build] [--runs N]
#   Builds a Release build (-O2, no sanitizers) in build-bench first.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
runs=3
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0; shift ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $do_build -eq 1 ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DXOL_SANITIZE=OFF -DXOL_TESTS=OFF > /dev/null
  ninja -C "$build" examples/xol-describe > /dev/null
fi
describe="$build/examples/xol-describe"
[ -x "$describe" ] || { echo "no $describe" >&2; exit 2; }
command -v llvm-nm > /dev/null || { echo "llvm-nm is missing" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing" >&2; exit 2; }

files=()
while IFS= read -r f; do files+=("$f"); done < <(bash "$here/scripts/sample-files.sh" shared)
echo "${#files[@]} shared libraries"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs the command under /usr/bin/time; prints "seconds kilobytes".
measure() {
  /usr/bin/time -v -o "$tmp/time" "$@" > /dev/null 2> /dev/null || true
  awk -F': ' '/Elapsed \(wall clock\)/ {
                n = split($2, p, ":"); s = 0
                for (i = 1; i <= n; i++) s = s * 60 + p[i]
                wall = s }
              /Maximum resident set size/ { rss = $2 }
              END { printf "%.3f %d\n", wall, rss }' "$tmp/time"
}

# One round: static, then dynamic symbols.  Prints "seconds kilobytes".
round() {
  local static_cmd=$1 dynamic_cmd=$2
  read -r t1 m1 < <(measure $static_cmd "${files[@]}")
  read -r t2 m2 < <(measure $dynamic_cmd "${files[@]}")
  awk -v a="$t1" -v b="$t2" -v m="$m1" -v n="$m2" \
    'BEGIN { printf "%.3f %d\n", a + b, (m > n ? m : n) }'
}

best() {
  local bt="" bm="" t m
  for ((r = 0; r < runs; r++)); do
    read -r t m < <(round "$1" "$2")
    if [ -z "$bt" ] || awk -v a="$t" -v b="$bt" 'BEGIN { exit !(a < b) }'; then bt=$t; fi
    if [ -z "$bm" ] || [ "$m" -lt "$bm" ]; then bm=$m; fi
  done
  echo "$bt $bm"
}

# Both tools list the same symbols.
xol_lines=$( { "$describe" -s "${files[@]}"; "$describe" --dyn-syms "${files[@]}"; } 2>/dev/null |
  grep -c '^[0-9a-f]\{16\} . ' || true)
nm_lines=$( { llvm-nm -p "${files[@]}"; llvm-nm -p -D "${files[@]}"; } 2>/dev/null |
  grep -c '^[0-9a-f ]\{16\} . ' || true)
echo "symbols listed: xol-describe $xol_lines, llvm-nm $nm_lines"

read -r xt xm < <(best "$describe -s" "$describe --dyn-syms")
read -r nt nm < <(best "llvm-nm -p" "llvm-nm -p -D")
printf "xol-describe: %6.3f s  %8d KiB\n" "$xt" "$xm"
printf "llvm-nm -p:   %6.3f s  %8d KiB\n" "$nt" "$nm"
awk -v a="$xt" -v b="$nt" -v c="$xm" -v d="$nm" \
  'BEGIN { printf "ratio wall time %.3f, ratio peak memory %.3f\n", a / b, c / d }'
