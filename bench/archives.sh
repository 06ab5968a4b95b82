#!/bin/bash
# Listing archives: members and symbol maps of the largest static archives of
# the packages in scripts/sample-packages.txt, with examples/xol-describe
# --armap against llvm-ar t plus llvm-nm --print-armap (the two commands'
# times are added, their peak
# memories compared with ours as the larger of the two).  llvm-nm also lists
# every member's own symbols after the map; that is part of its time.  Prints the
# wall-time and peak-memory ratios (ours / llvm); below 1.0 is the goal.
#
# COUNT (default 10) sets how many archives, largest first; each is listed
# REPEAT times (default 5) so that the times are well above the clock's
# resolution.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-bench-ar"
COUNT=${COUNT:-10}
REPEAT=${REPEAT:-5}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DXOL_SANITIZE=OFF \
  -DXOL_TESTS=OFF >/dev/null
ninja -C "$BUILD" xol-describe >/dev/null
TOOL="$BUILD/examples/xol-describe"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# The largest files that llvm-ar takes for archives.
ARCHIVES=()
while read -r f; do
  if llvm-ar t "$f" >/dev/null 2>&1; then
    ARCHIVES+=("$f")
    [ "${#ARCHIVES[@]}" -ge "$COUNT" ] && break
  fi
done < <(bash "$ROOT/scripts/sample-files.sh" archive | xargs ls -S)
total=$(du -cb "${ARCHIVES[@]}" | tail -1 | cut -f1)
echo "archives: ${#ARCHIVES[@]}, $((total / 1048576)) MiB, each listed $REPEAT times"
RUNS=()
for _ in $(seq "$REPEAT"); do RUNS+=("${ARCHIVES[@]}"); done

measure() {  # prints "seconds kbytes" for the command in "$@"
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" > /dev/null 2>&1 || true
  cat "$WORK/time"
}

best() {  # best time and least memory of three runs
  local b="" m="" s k
  for _ in 1 2 3; do
    read -r s k < <(measure "$@")
    if [ -z "$b" ] || awk -v a="$s" -v b="$b" 'BEGIN{exit !(a<b)}'; then b=$s; fi
    if [ -z "$m" ] || [ "$k" -lt "$m" ]; then m=$k; fi
  done
  echo "$b $m"
}

read -r ours_t ours_m < <(best "$TOOL" --armap "${RUNS[@]}")
# llvm-ar t takes one archive (further names are members): one run each.
read -r ar_t ar_m < <(best sh -c 'for a; do llvm-ar t "$a"; done' sh "${RUNS[@]}")
read -r nm_t nm_m < <(best llvm-nm --print-armap "${RUNS[@]}")
llvm_t=$(awk -v a="$ar_t" -v b="$nm_t" 'BEGIN{print a + b}')
llvm_m=$(( ar_m > nm_m ? ar_m : nm_m ))

printf "xol-describe --armap: %6.2f s %8d KiB\n" "$ours_t" "$ours_m"
printf "llvm-ar t:            %6.2f s %8d KiB\n" "$ar_t" "$ar_m"
printf "llvm-nm --print-armap: %5.2f s %8d KiB\n" "$nm_t" "$nm_m"
awk -v a="$ours_t" -v b="$llvm_t" 'BEGIN{printf "time ratio:   %.3f\n", (b > 0 ? a / b : 0)}'
awk -v a="$ours_m" -v b="$llvm_m" 'BEGIN{printf "memory ratio: %.3f\n", a / b}'
