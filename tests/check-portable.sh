#!/bin/sh
# The portable Linux executable starts on every Linux, whatever its C
# library, or with none: it is static, with the C library linked in, so it
# names no loader (no INTERP) and needs no library (no NEEDED). It is
# hardened as Debian's own programs are: position-independent (an ELF of
# type DYN, flagged PIE, that relocates itself at start), so that the kernel
# puts it at a random address; with full RELRO (relocations bound at start,
# then read-only); and with a stack that cannot be executed.
# It is built for PROCESSOR (x86_64, the default, or aarch64): the ELF's
# machine is that processor's.
# usage: check-portable.sh BINARY [PROCESSOR]
set -eu
binary=$1
processor=${2:-x86_64}

fail() {
    echo "$*" >&2
    exit 1
}

case $processor in
    x86_64) machine="Advanced Micro Devices X86-64" ;;
    aarch64) machine=AArch64 ;;
    *) fail "no portable build for the processor '$processor'" ;;
esac
found=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
[ "$found" = "$machine" ] || fail "built for '$found', not $processor ($machine)"
[ "$(readelf -h "$binary" | sed -n 's/^ *Class: *//p')" = ELF64 ] || fail "not a 64-bit ELF"

interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
[ -z "$interpreter" ] || fail "names the loader $interpreter: not static"
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -z "$needed" ] || fail "needs $(echo $needed): not static"

type=$(readelf -h "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
[ "$type" = DYN ] || fail "an ELF of type '$type', not DYN: not position-independent"
readelf -d "$binary" | grep -Eq '\(FLAGS_1\).*[[:space:]]PIE' ||
    fail "not flagged PIE: a shared library, not a program"
readelf -l "$binary" | grep -q '^ *GNU_RELRO ' || fail "no GNU_RELRO segment: no RELRO"
readelf -d "$binary" | grep -Eq '\((FLAGS|FLAGS_1)\).*[[:space:]](BIND_NOW|NOW)' ||
    fail "not bound at start (no BIND_NOW): RELRO only partial"
# the flags stand between the five numbers after the name and the alignment
stack=$(readelf -lW "$binary" | sed -n 's/^ *GNU_STACK *\(0x[0-9a-f]* *\)\{5\}\(.*\) [0-9a-fx]*$/\2/p')
[ -n "$stack" ] || fail "no GNU_STACK segment: the stack may be executable"
case $stack in
    *E*) fail "the stack is executable (GNU_STACK $stack)" ;;
esac

echo "$processor; static: no loader, no library needed;" \
     "position-independent, full RELRO, stack not executable"
