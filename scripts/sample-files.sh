#!/usr/bin/env bash
# Lists the machine's files that the sampled checks read: the regular files
# (not symbolic links) of the packages in scripts/sample-packages.txt, sorted
# by path, of one kind.
#
# usage: scripts/sample-files.sh KIND
#   shared   ELF shared libraries (names with ".so")
#   program  ELF files in a bin/ directory
#   archive  static archives (names ending in ".a")
#   elf      every ELF file
# Exit status 2 when a listed package is not installed.
set -euo pipefail
kind=${1:?usage: sample-files.sh shared|program|archive|elf}
list="$(dirname "$0")/sample-packages.txt"
packages=()
while IFS= read -r p; do
  p=${p%%#*}; p=${p//[[:space:]]/}
  [ -n "$p" ] && packages+=("$p")
done < "$list"

for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "sample-files: package $p is not installed (scripts/install-deps)" >&2
    exit 2
  fi
done

export LC_ALL=C
magic() { m=; IFS= read -r -n "$2" m < "$1" 2>/dev/null || true; }
is_elf() { magic "$1" 4; [ "$m" = $'\x7fELF' ]; }
is_archive() { magic "$1" 7; [ "$m" = '!<arch>' ]; }

dpkg -L "${packages[@]}" 2>/dev/null | sort -u | while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  case "$f" in */include/*|*/share/doc/*|*/share/man/*|*.h|*.py|*.pyc|*.txt|*.cmake) continue ;; esac
  case "$kind" in
    shared) case "$f" in *.so|*.so.*) is_elf "$f" && echo "$f" ;; esac ;;
    program) case "$f" in */bin/*) is_elf "$f" && echo "$f" ;; esac ;;
    archive) case "$f" in *.a) is_archive "$f" && echo "$f" ;; esac ;;
    elf) is_elf "$f" && echo "$f" ;;
    *) echo "sample-files: unknown kind $kind" >&2; exit 2 ;;
  esac
done
