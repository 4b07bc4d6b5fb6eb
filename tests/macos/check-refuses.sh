#!/bin/sh
# A call that macOS lacks fails the macOS link, as an undefined symbol.
# usage: check-refuses.sh COMPILER SOURCE
set -eu
compiler=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if "$compiler" -O2 "$source" -o "$scratch/refuses" >"$scratch/log" 2>&1; then
    echo "a program that calls pipe2 links for macOS" >&2
    exit 1
fi
if ! grep -q "undefined reference to symbol '_pipe2'" "$scratch/log"; then
    cat "$scratch/log" >&2
    echo "the link failed, but not for want of pipe2" >&2
    exit 1
fi
echo "the macOS link refuses pipe2: $(grep -m1 'undefined reference' "$scratch/log")"
