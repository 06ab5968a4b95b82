# Sourced by the scripts that walk the machine's programs and libraries:
# other object-file tools and libraries, and the GNU compilers, are never
# read, copied or run.  Matches a file's base name.
other_implementations_re='(^|-)(addr2line|ar|as|c\+\+filt|elfedit|gprof|gprofng|ld|ld\.bfd|ld\.gold|gold|dwp|nm|objcopy|objdump|ranlib|readelf|size|strings|strip|gcc|g\+\+|c\+\+|cc|cpp|gcov|gcov-dump|gcov-tool|lto-dump|gcc-ar|gcc-nm|gcc-ranlib)(-[0-9.]+)?$|^lib(bfd|opcodes|ctf|ctf-nobfd|sframe|iberty|elf|dw|asm|debuginfod)[-.]|^(cc1|cc1plus|collect2|lto1|lto-wrapper)$|liblto_plugin|^(gdb|gdbtui|gdbserver|gdb-add-index|perf|dwz|patchelf|chrpath|debugedit|pahole)$|^valgrind|^perf-'

# True when the file at $1 is one of them.
is_other_implementation() {
  basename -- "$1" | grep -Eq "$other_implementations_re"
}
