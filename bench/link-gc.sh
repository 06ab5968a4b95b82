#!/bin/bash
# Section garbage collection on one of the project's own test binaries (a
# PIE against libstdc++, libm, libgcc_s and libc, as clang++ links it):
# the xol-link driver (Release build) with --gc-sections against
# ld.lld --threads=1 --gc-sections, from the one argument list clang++
# gives ld.lld.  Prints the ratios of wall time and peak memory of the
# collected links (xol-link / ld.lld; at most 1.0 is the goal), then what
# the collection itself costs each linker (the collected link's best time
# less the plain link's), best of several interleaved runs.  Both collected
# outputs must pass the same tests (a filter that needs no C++ exceptions
# on the other side's inputs) and keep about the same bytes.
#
# usage: bench/link-gc.sh [-r runs] [-t test-binary]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=7
target=tests/test_elf
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -t) target=$2; shift 2 ;;
    *) echo "usage: $0 [-r runs] [-t test-binary]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link "$target" >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The link clang++ runs for the target, as ld.lld arguments.
args=$(link_args "$build" "$target")

xol_gc="$linker --gc-sections ${args/OUT/$tmp/xol}"
lld_gc="ld.lld --threads=1 --gc-sections ${args/OUT/$tmp/lld}"
xol_plain="$linker ${args/OUT/$tmp/xol.plain}"
lld_plain="ld.lld --threads=1 ${args/OUT/$tmp/lld.plain}"

(cd "$build" && $xol_gc 2>/dev/null && $lld_gc)
filter='ElfRecognise.*:ElfGroups.*:ElfSections.*:BadElf*:ElfSwap.*:ElfHashes.*'
x=$(cd "$build" && XOL_BINARY_DIR="$build" "$tmp/xol" --gtest_filter="$filter" 2>&1 | grep -c '^\[       OK' || true)
l=$(cd "$build" && XOL_BINARY_DIR="$build" "$tmp/lld" --gtest_filter="$filter" 2>&1 | grep -c '^\[       OK' || true)
check="$x of $l tests pass"

run_xol_gc() { (cd "$build" && "$@" $xol_gc); }
run_lld_gc() { (cd "$build" && "$@" $lld_gc); }
run_xol_plain() { (cd "$build" && "$@" $xol_plain); }
run_lld_plain() { (cd "$build" && "$@" $lld_plain); }

best_of "$runs" run_xol_plain run_lld_plain
px=$bx py=$by
best_of "$runs" run_xol_gc run_lld_gc

echo "$target linked as a PIE with --gc-sections; best of $runs runs; ratio = xol-link / ld.lld --threads=1"
printf '%10s %10s %8s %10s %10s %8s  %s\n' "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
ratio_row "" "$check"
awk -v a="$bx" -v b="$by" -v c="$px" -v d="$py" 'BEGIN {
  printf "the collection costs: xol-link %.1f ms, ld.lld %.1f ms (collected link less plain link)\n",
    (a - c) / 1000, (b - d) / 1000 }'
sx=$(stat -c %s "$tmp/xol"); sl=$(stat -c %s "$tmp/lld")
awk -v a="$sx" -v b="$sl" 'BEGIN { printf "output %d vs %d bytes, size ratio %.3f\n", a, b, a / b }'
[ "$x" = "$l" ]
