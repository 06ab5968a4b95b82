#!/bin/sh
# Line lookup must not depend on the questions asked before.  Builds the
# googletest library's own sources (gtest-all.cc and gtest_main.cc of the
# googletest package) into an -O2 -g program, asks every function address
# of it with the xol-addr2line example three ways: all in one process, each
# twice in a row, and one process per address; all three must agree.  The
# answers that differ from llvm-addr2line are counted (for information).
#
# usage: scripts/check-lookup-order.sh
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-check"
gtest=/usr/src/googletest/googletest
[ -f "$gtest/src/gtest-all.cc" ] || { echo "googletest sources missing (scripts/install-deps)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" xol-addr2line >/dev/null
tool="$build/examples/xol-addr2line"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prog="$work/gtest-program"
clang++ -O2 -g -gdwarf-4 -fuse-ld=lld -I"$gtest/include" -I"$gtest" \
  "$gtest/src/gtest-all.cc" "$gtest/src/gtest_main.cc" -o "$prog" -lpthread
llvm-nm --defined-only "$prog" | awk '$2 ~ /^[tTwW]$/ { print "0x" $1 }' | sort -u > "$work/addrs"

"$tool" -a -f -i -e "$prog" < "$work/addrs" > "$work/together" 2>/dev/null
awk '{ print; print }' "$work/addrs" | "$tool" -a -f -i -e "$prog" 2>/dev/null |
  awk '/^0x/ { n++ } { block[n] = block[n] $0 "\n" }
       END { for (i = 1; i < n; i += 2) if (block[i] != block[i + 1]) bad++; print bad + 0 }' \
  > "$work/twice-bad"
while read -r a; do
  "$tool" -a -f -i -e "$prog" "$a" 2>/dev/null
done < "$work/addrs" > "$work/apart"
llvm-addr2line -a -f -i -e "$prog" < "$work/addrs" > "$work/llvm"

status=0
echo "program: $(wc -l < "$work/addrs") function addresses"
if cmp -s "$work/together" "$work/apart"; then
  echo "one process and one process per address: same answers"
else
  echo "one process and one process per address differ:"
  diff "$work/together" "$work/apart" | head -n 40
  status=1
fi
if [ "$(cat "$work/twice-bad")" -eq 0 ]; then
  echo "each address asked twice: same answers"
else
  echo "each address asked twice: $(cat "$work/twice-bad") addresses answered differently"
  status=1
fi
echo "lines that differ from llvm-addr2line: $(diff "$work/together" "$work/llvm" | grep -c '^<' || true)"
exit $status
