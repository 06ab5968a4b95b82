#!/bin/bash
# Links a large program made of LLVM's static libraries (bench/inputs/
# llvm-tool.cpp, a small compiler driver over the llvm-14 package's 167
# archives: about 100 MB of output) with the xol-link driver (Release build)
# and with ld.lld --threads=1, from the one argument list clang++ gives
# ld.lld, and prints the ratios of wall time and peak memory (xol-link /
# ld.lld; below 1.0 is the goal) for a PIE, a static program and a PIE with
# --gc-sections.  Before timing, each output compiles a small IR function and
# must print what ld.lld's output prints.
#
# usage: bench/link-llvm.sh [-r runs]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    *) echo "usage: $0 [-r runs]" >&2; exit 2 ;;
  esac
done
config=/usr/lib/llvm-14/bin/llvm-config
[ -x "$config" ] || { echo "$0: needs the llvm-14-dev package ($config)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

obj="$build/llvm-tool.o"
if [ ! -f "$obj" ] || [ "$root/bench/inputs/llvm-tool.cpp" -nt "$obj" ]; then
  clang++ $($config --cxxflags) -std=c++17 -O1 -c "$root/bench/inputs/llvm-tool.cpp" -o "$obj"
fi
# Polly is listed by llvm-config but not shipped as an archive.
libs=$($config --libs all --link-static | tr ' ' '\n' | grep -v -i polly | tr '\n' ' ')
printf 'define i32 @f(i32 %%x) {\n  %%y = mul i32 %%x, 3\n  ret i32 %%y\n}\n' > "$tmp/t.ll"

echo "LLVM-based tool ($(echo $libs | wc -w) archives); best of $runs runs; ratio = xol-link / ld.lld --threads=1"
printf '%-14s %10s %10s %8s %10s %10s %8s  %s\n' link "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
for kind in pie static pie-gc; do
  case $kind in
    pie) flags="-pie"; extra="" ;;
    static) flags="-static"; extra="" ;;
    pie-gc) flags="-pie"; extra="--gc-sections" ;;
  esac
  # libz3 and libxml2 come only as shared libraries: the static link takes
  # what it needs of LLVM's system libraries from their archives alone.
  sys=$($config --system-libs --link-static)
  [ $kind = static ] && sys="-lrt -ldl -lm -lz -ltinfo"
  args=$(clang++ -### -fuse-ld=lld $flags "$obj" -L/usr/lib/llvm-14/lib $libs $sys -o OUT 2>&1 |
         grep 'ld.lld"' | head -1 | sed 's/^ *"[^"]*ld.lld" //; s/"//g')
  [ -n "$extra" ] && args="$extra $args"
  xol_cmd="$linker ${args/OUT/$tmp/xol}"
  lld_cmd="ld.lld --threads=1 ${args/OUT/$tmp/lld}"
  $xol_cmd 2>"$tmp/xol.err" || { cat "$tmp/xol.err" >&2; exit 1; }
  $lld_cmd 2>/dev/null
  a=$("$tmp/xol" -S "$tmp/t.ll" -o - 2>&1 | md5sum); b=$("$tmp/lld" -S "$tmp/t.ll" -o - 2>&1 | md5sum)
  if [ "$a" = "$b" ]; then check="same output"; else check="OUTPUTS DIFFER"; fi
  run_xol() { "$@" $xol_cmd; }
  run_lld() { "$@" $lld_cmd; }
  best_of "$runs" run_xol run_lld
  ratio_row "$(printf '%-14s ' "$kind")" "$check"
done
