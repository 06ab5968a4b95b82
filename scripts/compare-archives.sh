#!/bin/sh
# Compares the members and the symbol map of every static archive of the
# packages in scripts/sample-packages.txt, as xol-describe --armap lists
# them, with llvm-ar t and llvm-nm --print-armap.
#
# usage: scripts/compare-archives.sh [BUILD_DIR] [ARCHIVE...]
#   BUILD_DIR defaults to build; without archives, every archive that
#   scripts/sample-files.sh lists is checked.
# Prints one line per archive that differs and a summary; exits 1 when any
# differs.
set -u
build=${1:-build}
[ $# -gt 0 ] && shift
tool=$build/examples/xol-describe
if [ ! -x "$tool" ]; then
  echo "no $tool: build the examples first" >&2
  exit 2
fi
if [ $# -eq 0 ]; then
  archives=$(bash "$(dirname "$0")/sample-files.sh" archive) || exit 2
  # shellcheck disable=SC2086  # the paths hold no blanks
  set -- $archives
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The lines of the map section ("SYMBOL in MEMBER") of either listing.
map_lines() { awk '/^Archive map$/ { m = 1; next } m && /^$/ { exit } m'; }

checked=0 skipped=0 differ=0
for a in "$@"; do
  # Files that are no archive (linker scripts named *.a) are skipped.
  if ! llvm-ar t "$a" >"$tmp/want-members" 2>/dev/null; then
    skipped=$((skipped + 1))
    continue
  fi
  checked=$((checked + 1))
  llvm-nm --print-armap "$a" 2>/dev/null | map_lines >"$tmp/want-map"
  if ! "$tool" --armap "$a" >"$tmp/out" 2>"$tmp/err"; then
    echo "FAIL $a: $(head -c 200 "$tmp/err")"
    differ=$((differ + 1))
    continue
  fi
  map_lines <"$tmp/out" >"$tmp/got-map"
  awk 'f; /^Members$/ { f = 1 }' "$tmp/out" >"$tmp/got-members"
  if ! cmp -s "$tmp/want-members" "$tmp/got-members"; then
    echo "DIFF members $a"
    differ=$((differ + 1))
  elif ! cmp -s "$tmp/want-map" "$tmp/got-map"; then
    echo "DIFF map $a"
    differ=$((differ + 1))
  fi
done
echo "archives checked: $checked, differing: $differ, skipped (not archives): $skipped"
[ "$differ" -eq 0 ]
