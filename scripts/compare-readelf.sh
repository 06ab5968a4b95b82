#!/bin/bash
# Compares what libxol reads from ELF files with llvm-readelf's reading of
# the same files: the sections (name, size, address), the symbols and
# dynamic symbols (count and values, by index) and the number of dynamic
# relocations (entries of the REL and RELA sections linked to the dynamic
# symbol table).
#
# usage: scripts/compare-readelf.sh [--describe PATH] [--quiet] [FILE...]
#   Without files: every shared library and program of the packages in
#   scripts/sample-packages.txt.  Files that are not ELF are skipped.
#   Exit status 0 when every file agrees.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
describe="${XOL_DESCRIBE:-$here/build/examples/xol-describe}"
quiet=0
while [ $# -gt 0 ]; do
  case "$1" in
    --describe) describe="$2"; shift 2 ;;
    --quiet) quiet=1; shift ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ ! -x "$describe" ]; then
  echo "compare-readelf: no xol-describe at $describe (use --describe)" >&2
  exit 2
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  while IFS= read -r f; do files+=("$f"); done < <(
    bash "$(dirname "$0")/sample-files.sh" shared && bash "$(dirname "$0")/sample-files.sh" program)
fi

# llvm-readelf -h -S -s --dyn-syms, turned into xol-describe --summary form.
expected() {
  llvm-readelf -W -h -S -s --dyn-syms "$1" 2>/dev/null | awk '
    function strip(h) { sub(/^0+/, "", h); return h == "" ? "0" : h }
    function hex(h,   i, n, c) {
      n = 0; h = tolower(h)
      for (i = 1; i <= length(h); i++) {
        c = index("0123456789abcdef", substr(h, i, 1)); n = n * 16 + c - 1
      }
      return n
    }
    /^ *Type:/ { etype = $2 }
    /Section header string table index:/ { shstrndx = $NF }
    /^ *\[ *[0-9]+\]/ {
      line = $0; sub(/^ *\[ */, "", line); nr = line; sub(/\].*/, "", nr)
      sub(/^[0-9]+\] ?/, "", line)
      n = split(line, f, " ")
      if (n == 8) { name[nr] = ""; i = 1 } else { name[nr] = f[1]; i = 2 }
      type[nr] = f[i]; addr[nr] = f[i + 1]; size[nr] = f[i + 3]; es[nr] = f[i + 4]
      if (n - i == 8) { flg[nr] = f[i + 5]; lk[nr] = f[i + 6]; inf[nr] = f[i + 7] }
      else { flg[nr] = ""; lk[nr] = f[i + 5]; inf[nr] = f[i + 6] }
      count = nr + 1
      if (type[nr] == "SYMTAB") symtab = nr
      if (type[nr] == "DYNSYM") dynsym = nr
      next
    }
    /^Symbol table / { table = ($3 == "'\''.dynsym'\''") ? "D" : "Y"; next }
    table != "" && /^ *[0-9]+: / {
      idx = $1; sub(/:/, "", idx)
      if (idx == 0) next
      v = $2
      if ($7 == "COM" || $7 ~ /ff02/) v = sprintf("%x", ($3 ~ /^0x/) ? hex(substr($3, 3)) : $3)
      sym[table] = sym[table] sprintf("%s %d %s\n", table, idx, strip(v))
      next
    }
    END {
      exec = (etype == "EXEC" || etype == "DYN")
      dynrel = 0
      for (j = 1; j < count; j++) {
        t = type[j]
        if (t == "NULL" || t == "SYMTAB" || t == "SYMTAB_SHNDX") continue
        if (t == "STRTAB" && (j == shstrndx || (symtab != "" && j == lk[symtab]))) continue
        if (t == "REL" || t == "RELA") {
          if (dynsym != "" && lk[j] == dynsym && hex(es[j]) > 0)
            dynrel += int(hex(size[j]) / hex(es[j]))
          attached = (lk[j] != 0 && symtab != "" && lk[j] == symtab && inf[j] != 0 &&
                      inf[j] < count && type[inf[j]] != "REL" && type[inf[j]] != "RELA")
          if (!(exec && flg[j] ~ /A/) && attached) continue
        }
        printf "S %s %s %s\n", name[j], strip(size[j]), strip(addr[j])
      }
      printf "%s%s", sym["Y"], sym["D"]
      printf "R %d\n", dynrel
    }'
}

is_elf() {
  [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
checked=0
failed=0
for f in "${files[@]}"; do
  is_elf "$f" || continue
  checked=$((checked + 1))
  expected "$f" > "$tmp/want"
  "$describe" --summary "$f" > "$tmp/got" 2> "$tmp/err"
  if ! cmp -s "$tmp/want" "$tmp/got"; then
    failed=$((failed + 1))
    echo "MISMATCH $f"
    if [ $quiet -eq 0 ]; then
      diff "$tmp/want" "$tmp/got" | head -10
      head -3 "$tmp/err"
    fi
  fi
done
echo "compare-readelf: $checked ELF files, $failed differ"
[ $failed -eq 0 ]
