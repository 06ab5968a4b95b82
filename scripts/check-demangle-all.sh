#!/bin/bash
# Compares the Itanium demangler with llvm-cxxfilt on every C++ symbol of
# libLLVM-14 (the shared library's dynamic symbols and the llvm-14 static
# archives) and prints the agreement rate and the counts of each deliberate
# printing difference.  Uses the test executable of BUILD (default
# build-demangle); set XOL_DEMANGLE_MISMATCHES=FILE to collect the
# mismatching names.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build-demangle}"
if [ ! -x "$BUILD/tests/test_demangle" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
  ninja -C "$BUILD" test_demangle >/dev/null
fi
XOL_DEMANGLE_ALL=1 "$BUILD/tests/test_demangle" --gtest_filter='DemangleAgreement.LibLLVMSample' |
  sed -n '/^names /,/^\[/p' | grep -v '^\[' | grep -v '^    ' | grep -v '^  mismatch:'
