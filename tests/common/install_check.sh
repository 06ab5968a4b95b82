#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs a C program
# against it through pkg-config.
set -euo pipefail
build=$1
source=$2
extra=${3:-}  # the sanitizer flags of a sanitized build
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pc=$(find "$tmp/prefix" -name xol.pc)
[ -n "$pc" ]
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs xol)
# The installed header is self-contained: no source-tree include path.
clang -std=c11 -Wall -Werror -fuse-ld=lld $extra "$source/tests/common/c_header_check.c" $flags \
  -o "$tmp/prog"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir xol) "$tmp/prog" | grep -q "sizeof(asection) = 296"
echo "installed and linked through pkg-config"
