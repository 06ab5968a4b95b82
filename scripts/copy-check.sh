#!/bin/bash
# Copies the given ELF programs and libraries (default: every program and
# shared library of the packages in scripts/sample-packages.txt) with the
# xol-copy driver and checks
# each copy: llvm-readelf views the same as the input's (-h without the
# section-header fields, -l --section-mapping, -d, -n, -V, --dyn-syms, -r),
# no new warnings, programs print the same for --version, libraries load
# through dlopen.  Programs that find their data next to their own path
# (cmake and the like) print differently when run from the copy's
# directory; that is not a difference of the copy.  A segment whose
# sections are aligned more strictly than its p_align may start at a lower
# file offset in the copy (the offset stays congruent to the address).
#
# usage: scripts/copy-check.sh [--copier PATH] [--limit N] [file...]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
copier="$root/build/tests/xol-copy"
limit=0
while [ $# -gt 0 ]; do
  case "$1" in
    --copier) copier=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  mapfile -t inputs < <(bash "$root/scripts/sample-files.sh" program &&
                        bash "$root/scripts/sample-files.sh" shared) || exit 2
  set -- "${inputs[@]}"
fi
[ -x "$copier" ] || { echo "copy-check: no copier at $copier (use --copier)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/loader.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  printf("%s\n", h ? "loaded" : "failed");
  return h ? 0 : 1;
}
C
clang -O1 -fuse-ld=lld "$tmp/loader.c" -o "$tmp/loader" -ldl || exit 2

views() {
  local f=$1
  llvm-readelf -h "$f" 2>&1 | grep -v -i "section header"
  # The writer numbers .symtab, .strtab, .shstrtab in that order: compare
  # the sections outside the segments as a set.
  llvm-readelf -l --section-mapping "$f" 2>&1 | while IFS= read -r line; do
    case "$line" in
      "   None"*) echo "None:$(printf '%s\n' $line | sort | tr '\n' ' ')" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
  llvm-readelf -d -n -V --dyn-syms -r "$f" 2>&1
}

total=0; copied=0; same=0; ran=0; loaded=0
bad=()
for f in "$@"; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    head -c 4 "$f" 2>/dev/null | grep -q "ELF" || continue
    # Relocatable objects are checked by the tests (their tables are renumbered).
    llvm-readelf -h "$f" 2>/dev/null | grep -q "Type:.*REL " && continue
    [ "$limit" -gt 0 ] && [ "$total" -ge "$limit" ] && break
    total=$((total + 1))
    name=$(basename "$f")
    mkdir -p "$tmp/c"
    out="$tmp/c/$name"
    if ! "$copier" "$f" "$out" 2>"$tmp/err"; then
      bad+=("$f: copy failed: $(head -c 200 "$tmp/err")")
      continue
    fi
    copied=$((copied + 1))
    a=$(views "$f" | tr -d '\000'); a=${a//"$f"/FILE}
    b=$(views "$out" | tr -d '\000'); b=${b//"$out"/FILE}
    # Files with IFUNC or unique symbols get the GNU OS/ABI.
    if echo "$b" | grep -q "UNIX - GNU" && ! echo "$a" | grep -q "UNIX - GNU"; then
      a=$(echo "$a" | grep -v -e "Magic:" -e "OS/ABI:")
      b=$(echo "$b" | grep -v -e "Magic:" -e "OS/ABI:")
    fi
    if [ "$a" = "$b" ]; then
      same=$((same + 1))
    else
      bad+=("$f: views differ: $(diff <(echo "$a") <(echo "$b") | head -3 | tr '\n' ' ')")
    fi
    case "$name" in
      *.so|*.so.*)
        r1=$("$tmp/loader" "$f" 2>&1 | sed -E 's/[0-9]+/N/g'); r2=$("$tmp/loader" "$out" 2>&1 | sed -E 's/[0-9]+/N/g')
        if [ "$r1" = "$r2" ]; then loaded=$((loaded + 1)); else bad+=("$f: dlopen: $r1 / $r2"); fi
        ;;
      *)
        if [ -x "$f" ] && llvm-readelf -l "$f" 2>/dev/null | grep -q INTERP; then
          chmod +x "$out"
          mkdir -p "$tmp/o"; ln -sf "$f" "$tmp/o/$name"
          # Numbers (process ids, times) are masked.
          r1=$(cd "$tmp/o" && timeout 5 "./$name" --version </dev/null 2>&1 | sed -E 's/[0-9]+/N/g'; echo "rc=${PIPESTATUS[0]}")
          r2=$(cd "$tmp/c" && timeout 5 "./$name" --version </dev/null 2>&1 | sed -E 's/[0-9]+/N/g'; echo "rc=${PIPESTATUS[0]}")
          if [ "$r1" = "$r2" ]; then ran=$((ran + 1)); else bad+=("$f: --version differs"); fi
          rm -f "$tmp/o/$name"
        fi
        ;;
    esac
    rm -f "$out"
done
for l in "${bad[@]+"${bad[@]}"}"; do echo "$l"; done
echo "$total ELF files, $copied copied, $same with the same views, $ran programs ran alike, $loaded libraries loaded alike, ${#bad[@]} problems"
[ ${#bad[@]} -eq 0 ]
