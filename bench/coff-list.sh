#!/bin/bash
# Lists the symbols and relocations of the largest PE object and PE image
# made here (a C++ program of thousands of functions, with templates in
# COMDAT sections, compiled by clang for x86_64-w64-mingw32 with -g and
# linked by lld-link) with xol-describe (-s -r) and with llvm-nm and
# llvm-readobj --relocations, and prints the ratios (xol-describe / llvm) of
# wall time and of peak memory; the best of the rounds counts.
#
# usage: bench/coff-list.sh [--no-build] [--runs N] [--functions N]
#   Builds a Release build (-O2, no sanitizers) in build-bench first.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
runs=3
functions=20000
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0; shift ;;
    --runs) runs="$2"; shift 2 ;;
    --functions) functions="$2"; shift 2 ;;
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
for t in clang++ lld-link llvm-nm llvm-readobj; do
  command -v $t > /dev/null || { echo "$t is missing" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

{
  echo 'template <int N> struct Box { int v; int get() const { return v * N + N; } };'
  echo 'template <class T> T twice(T t) { return t + t; }'
  echo 'extern int sink;'
  for ((i = 0; i < functions; i++)); do
    echo "int function_number_$i(int x) { Box<$((i % 200))> b{x}; sink += $i; return twice(b.get()) + $i; }"
  done
  echo 'int sink;'
  echo 'extern "C" int start() { int r = 0;'
  for ((i = 0; i < functions; i += 1)); do echo "  r += function_number_$i(r);"; done
  echo '  return r; }'
} > "$tmp/big.cpp"
clang++ -c -g -O1 -ffunction-sections --target=x86_64-w64-mingw32 "$tmp/big.cpp" -o "$tmp/big.o"
lld-link -lldmingw /entry:start /subsystem:console /nodefaultlib /debug:dwarf \
  /machine:x64 "$tmp/big.o" /out:"$tmp/big.exe" > /dev/null 2>&1
echo "object: $(stat -c %s "$tmp/big.o") bytes; image: $(stat -c %s "$tmp/big.exe") bytes"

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

# The peer lists symbols and relocations in two runs: the sum of the times,
# the larger peak memory.
peer() {
  read -r t1 m1 < <(measure llvm-nm "$1")
  read -r t2 m2 < <(measure llvm-readobj --relocations "$1")
  awk -v a="$t1" -v b="$t2" -v m="$m1" -v n="$m2" \
    'BEGIN { printf "%.3f %d\n", a + b, (m > n ? m : n) }'
}

for f in big.o big.exe; do
  best_ours="" best_peer=""
  for ((r = 0; r < runs; r++)); do
    read -r t m < <(measure "$describe" -s -r "$tmp/$f")
    if [ -z "$best_ours" ] || awk -v a="$t" -v b="${best_ours% *}" 'BEGIN { exit !(a < b) }'; then
      best_ours="$t $m"
    fi
    read -r t m < <(peer "$tmp/$f")
    if [ -z "$best_peer" ] || awk -v a="$t" -v b="${best_peer% *}" 'BEGIN { exit !(a < b) }'; then
      best_peer="$t $m"
    fi
  done
  read -r ot om <<< "$best_ours"
  read -r pt pm <<< "$best_peer"
  awk -v f="$f" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    printf "%s: xol-describe %.3f s %d KB, llvm-nm + llvm-readobj %.3f s %d KB\n", f, ot, om, pt, pm
    printf "%s: time ratio %.2f, memory ratio %.2f\n", f, (pt > 0 ? ot / pt : 0), (pm > 0 ? om / pm : 0) }'
done
