#!/bin/sh
# Builds the program afresh with a toolchain file, in a scratch directory,
# and fails when the compilers, the linker or CMake print any warning.
# usage: check-quiet-build.sh SOURCE_DIR TOOLCHAIN_FILE SCRATCH_DIR
set -eu
source=$1
toolchain=$2
scratch=$3

rm -rf "$scratch"
log=$scratch.log
if ! { cmake -S "$source" -B "$scratch" --toolchain "$toolchain" \
           -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF &&
       cmake --build "$scratch" --target all; } >"$log" 2>&1; then
    cat "$log"
    echo "the build failed" >&2
    exit 1
fi
if grep -i "warning" "$log"; then
    echo "the build warns: see $log" >&2
    exit 1
fi
rm -rf "$scratch" "$log"
echo "builds with $(basename "$toolchain") without a warning"
