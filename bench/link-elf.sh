#!/bin/bash
# Links a large C++ program, one of the project's own test binaries (a
# PIE against libstdc++, libm, libgcc_s and libc, with the runtime files
# clang++ names), with the xol-link driver (Release build) and with
# ld.lld --threads=1, from the one argument list clang++ gives ld.lld, and
# prints the ratios of wall time and peak memory (xol-link / ld.lld; below
# 1.0 is the goal).  Before timing, both outputs are run with a test filter
# that needs no C++ exceptions.
#
# With -g both sides link with --gc-sections --eh-frame-hdr, and the
# output sizes are compared too.
#
# usage: bench/link-elf.sh [-r runs] [-t test-binary] [-g]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
target=tests/test_elf
gc=""
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -t) target=$2; shift 2 ;;
    -g) gc="--gc-sections --eh-frame-hdr"; shift ;;
    *) echo "usage: $0 [-r runs] [-t test-binary] [-g]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link "$target" >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The link clang++ runs for the target, as ld.lld arguments.
args=$(link_args "$build" "$target")
[ -n "$gc" ] && args="$gc $args"
xol_cmd="$linker ${args/OUT/$tmp/xol}"
lld_cmd="ld.lld --threads=1 ${args/OUT/$tmp/lld}"

(cd "$build" && $xol_cmd 2>/dev/null && $lld_cmd)
filter='ElfRecognise.*:ElfGroups.*:ElfSections.*:BadElf*:ElfSwap.*:ElfHashes.*'
x=$(cd "$build" && XOL_BINARY_DIR="$build" "$tmp/xol" --gtest_filter="$filter" 2>&1 | grep -c '^\[       OK' || true)
l=$(cd "$build" && XOL_BINARY_DIR="$build" "$tmp/lld" --gtest_filter="$filter" 2>&1 | grep -c '^\[       OK' || true)
check="$x of $l tests pass"

run_xol() { (cd "$build" && "$@" $xol_cmd); }
run_lld() { (cd "$build" && "$@" $lld_cmd); }
best_of "$runs" run_xol run_lld

echo "$target linked as a PIE; best of $runs runs; ratio = xol-link / ld.lld --threads=1"
printf '%10s %10s %8s %10s %10s %8s  %s\n' "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
ratio_row "" "$check"
if [ -n "$gc" ]; then
  sx=$(stat -c %s "$tmp/xol"); sl=$(stat -c %s "$tmp/lld")
  awk -v a="$sx" -v b="$sl" -v o="$gc" 'BEGIN { printf "with %s: output %d vs %d bytes, size ratio %.3f\n", o, a, b, a / b }'
fi
[ "$x" = "$l" ]
