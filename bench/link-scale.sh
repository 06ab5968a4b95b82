#!/bin/bash
# Links generated programs of 10k, 100k and 1M functions with the xol-link
# driver (Release build) and with ld.lld --threads=1, from the one argument
# list clang gives ld.lld for a PIE, and prints the ratios of wall time and
# peak memory (xol-link / ld.lld; below 1.0 is the goal) for each size, so
# that a cost that grows faster than the input shows as a growing ratio.
#
# The program: objects of 1,000 functions each (-O0 -ffunction-sections
# -fdata-sections), each function calling one of the next object and
# returning a string literal, with a data array and a common per object.
# Before timing, both outputs are run and must print the same.
#
# usage: bench/link-scale.sh [-r runs] [-s "sizes"] [-m 32] [-g]
#   -m 32: i386 objects and an i386 PIE;  -g: link with --gc-sections
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/best-of.sh"
build="$root/build-bench-link"
runs=5
sizes="10000 100000 1000000"
mflag=""
gc=""
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -s) sizes=$2; shift 2 ;;
    -m) mflag="-m$2"; shift 2 ;;
    -g) gc="--gc-sections"; shift ;;
    *) echo "usage: $0 [-r runs] [-s sizes] [-m 32] [-g]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF >/dev/null
ninja -C "$build" xol-link >/dev/null
linker="$build/tests/xol-link"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
per=1000

# The objects of N functions, made once and kept beside the build.
make_inputs() {
  local n=$1 dir="$build/scale-inputs${mflag}/$1" objects i
  objects=$(( n / per ))
  if [ ! -f "$dir/done" ]; then
    rm -rf "$dir"; mkdir -p "$dir"
    for ((i = 0; i < objects; i++)); do
      awk -v i="$i" -v nx="$(( (i + 1) % objects ))" -v per="$per" 'BEGIN {
        printf "int table_%d[16] = {%d, 1, 2, 3};\nint counter_%d;\n", i, i, i
        for (f = 0; f < per; f++) printf "const char *fn_%d_%d(int);\n", nx, f
        for (f = 0; f < per; f++) {
          printf "const char *fn_%d_%d(int x) {\n  counter_%d += x + table_%d[x & 15];\n", i, f, i, i
          printf "  if (x > 3) return fn_%d_%d(x - 1);\n", nx, (f + 1) % per
          printf "  return \"object %d function %d\";\n}\n", i, f
        }
        if (i == 0)
          printf "int puts(const char *);\nint main(int argc, char **argv) { puts(fn_0_0(argc + 5)); return 0; }\n"
      }' > "$dir/o$i.c"
    done
    (cd "$dir" && ls ./*.c | xargs -P "$(nproc)" -n 8 clang $mflag -O0 -fPIC -ffunction-sections -fdata-sections -fcommon -c)
    rm -f "$dir"/*.c
    touch "$dir/done"
  fi
  echo "$dir"
}

echo "generated PIE programs ${mflag:+($mflag) }${gc:+with $gc}; best of $runs runs; ratio = xol-link / ld.lld --threads=1"
printf '%-10s %10s %10s %8s %10s %10s %8s  %s\n' functions "xol ms" "lld ms" time "xol KiB" "lld KiB" memory "run check"
for n in $sizes; do
  dir=$(make_inputs "$n")
  ls "$dir"/*.o | sort -V > "$tmp/list"
  # The link clang runs, as ld.lld arguments.
  args=$(clang $mflag -### -fuse-ld=lld -pie $(cat "$tmp/list") -o OUT 2>&1 | grep 'ld.lld"' | head -1 |
         sed 's/^ *"[^"]*ld.lld" //; s/"//g')
  [ -n "$gc" ] && args="$gc $args"
  xol_cmd="$linker ${args/OUT/$tmp/xol}"
  lld_cmd="ld.lld --threads=1 ${args/OUT/$tmp/lld}"
  $xol_cmd 2>"$tmp/xol.err" || { cat "$tmp/xol.err" >&2; exit 1; }
  $lld_cmd
  if [ "$("$tmp/xol")" = "$("$tmp/lld")" ]; then check="same output"; else check="OUTPUTS DIFFER"; fi
  run_xol() { "$@" $xol_cmd; }
  run_lld() { "$@" $lld_cmd; }
  best_of "$runs" run_xol run_lld
  ratio_row "$(printf '%-10s ' "$n")" "$check"
done
