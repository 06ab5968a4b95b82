#!/usr/bin/env bash
# Writes a seed corpus for fuzz/fuzz_coff into DIR: PE objects of both
# processors, a big object, images, a DLL, short import members and a
# resource object, made by clang, lld-link, llvm-dlltool and llvm-cvtres.
set -euo pipefail
dir=${1:?usage: make-fuzz-seeds.sh DIR}
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/a.c" <<'C'
static int counter;
int global_data = 5;
int common_var;
extern int undefined_thing(int);
static int helper(int x) { return x * 3 + counter; }
int fn(int v) { counter += v; return helper(v) + undefined_thing(v) + global_data; }
int start(void) { return fn(1); }
C
for t in x86_64-w64-mingw32 i686-w64-mingw32 x86_64-pc-windows-msvc i686-pc-windows-msvc; do
  clang -c -g -ffunction-sections --target=$t "$work/a.c" -o "$dir/$t.o"
done
printf 'LIBRARY imp.dll\nEXPORTS\nundefined_thing\ndata_item DATA\n' > "$work/lib.def"
llvm-dlltool -m i386:x86-64 -d "$work/lib.def" -l "$work/imp64.lib"
llvm-dlltool -m i386 -d "$work/lib.def" -l "$work/imp32.lib"
lld-link -lldmingw /entry:start /subsystem:console /nodefaultlib /debug /machine:x64 \
  "$dir/x86_64-w64-mingw32.o" "$work/imp64.lib" /out:"$dir/a64.exe" >/dev/null 2>&1
lld-link -lldmingw /dll /noentry /nodefaultlib /debug /machine:x86 \
  "$dir/i686-w64-mingw32.o" "$work/imp32.lib" /out:"$dir/a32.dll" >/dev/null 2>&1
(cd "$work" && llvm-ar x imp64.lib && for m in *.dll; do cp "$m" "$dir/import-$m"; done) || true
printf 'STRINGTABLE\nBEGIN\n  1 "hello"\nEND\n' > "$work/r.rc"
(cd "$work" && llvm-rc /FO r.res r.rc)
llvm-cvtres /machine:x64 /out:"$dir/rsrc.o" "$work/r.res"
