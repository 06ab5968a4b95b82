#!/bin/bash
# Links googletest's own gtest_all_test (from the googletest package's
# sources, built here with clang++ -g -O1) as a static program with the
# xol-link driver (Release build) and with ld.lld --threads=1, from the one
# argument list clang++ gives ld.lld, and prints the ratios of wall time and
# peak memory (xol-link / ld.lld; below 1.0 is the goal).  Before timing,
# both outputs run and must report the same numbers of passed and failed
# tests.
#
# usage: bench/link-gtest.sh [-r runs] [-m 32]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
mflag=""
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -m) mflag="-m$2"; shift 2 ;;
    *) echo "usage: $0 [-r runs] [-m 32]" >&2; exit 2 ;;
  esac
done
src=/usr/src/googletest/googletest
[ -d "$src" ] || { echo "$0: needs the googletest package ($src)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

objs="$build/gtest-inputs$mflag"
mkdir -p "$objs"
for f in src/gtest-all.cc src/gtest_main.cc test/gtest_all_test.cc; do
  o="$objs/$(basename "$f" .cc).o"
  [ -f "$o" ] || clang++ $mflag -g -O1 -I"$src/include" -I"$src" -c "$src/$f" -o "$o" &
done
wait

args=$(clang++ $mflag -### -fuse-ld=lld -static "$objs/gtest_all_test.o" "$objs/gtest-all.o" \
         "$objs/gtest_main.o" -lpthread -o OUT 2>&1 | grep 'ld.lld"' | head -1 |
       sed 's/^ *"[^"]*ld.lld" //; s/"//g')
xol_cmd="$linker ${args/OUT/$tmp/xol}"
lld_cmd="ld.lld --threads=1 ${args/OUT/$tmp/lld}"
$xol_cmd 2>"$tmp/xol.err" || { cat "$tmp/xol.err" >&2; exit 1; }
$lld_cmd
summary() { (cd "$tmp" && "$1" 2>&1 | grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ test' | sort); }
if [ "$(summary ./xol)" = "$(summary ./lld)" ]; then check="same results"; else check="RESULTS DIFFER"; fi

run_xol() { "$@" $xol_cmd; }
run_lld() { "$@" $lld_cmd; }
best_of "$runs" run_xol run_lld
echo "gtest_all_test -g ${mflag:+($mflag) }static; best of $runs runs; ratio = xol-link / ld.lld --threads=1"
printf '%10s %10s %8s %10s %10s %8s  %s\n' "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
ratio_row "" "$check"
