#!/bin/sh
# The portable Linux executable starts on any glibc from MINIMUM on: it asks
# for no symbol version above GLIBC_MINIMUM, and needs no library beyond
# glibc's own (libc, and libpthread and libdl, which glibc kept apart
# before 2.34) and its loader. It is hardened as Debian's own programs are:
# position-independent (an ELF of type DYN that names its loader), so that
# the loader puts it at a random address; with full RELRO (relocations bound
# at start, then read-only); and with a stack that cannot be executed.
# It is built for PROCESSOR (x86_64, the default, or aarch64): the ELF's
# machine, and the loader that it names, are that processor's.
# usage: check-portable.sh BINARY MINIMUM [PROCESSOR]
set -eu
binary=$1
minimum=$2
processor=${3:-x86_64}

fail() {
    echo "$*" >&2
    exit 1
}

case $processor in
    x86_64) machine="Advanced Micro Devices X86-64" loader=/lib64/ld-linux-x86-64.so.2 ;;
    aarch64) machine=AArch64 loader=/lib/ld-linux-aarch64.so.1 ;;
    *) fail "no portable build for the processor '$processor'" ;;
esac
found=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
[ "$found" = "$machine" ] || fail "built for '$found', not $processor ($machine)"
[ "$(readelf -h "$binary" | sed -n 's/^ *Class: *//p')" = ELF64 ] || fail "not a 64-bit ELF"

versions=$(objdump -p "$binary" | sed -n 's/.*\(GLIBC_[0-9][0-9.]*\).*/\1/p' | sort -uV)
[ -n "$versions" ] || fail "no glibc symbol versions found: not a dynamic glibc program?"
newest=$(printf '%s\n' $versions GLIBC_$minimum | sort -V | tail -n 1)
[ "$newest" = "GLIBC_$minimum" ] ||
    fail "needs $(printf '%s\n' $versions | tail -n 1), newer than GLIBC_$minimum: $(echo $versions)"

for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in
        libc.so.6 | libpthread.so.0 | libdl.so.2 | "${loader##*/}") ;;
        *) fail "needs $lib, which is not part of glibc" ;;
    esac
done
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
[ "$interpreter" = "$loader" ] || fail "loader '$interpreter', not $loader"

type=$(readelf -h "$binary" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
[ "$type" = DYN ] || fail "an ELF of type '$type', not DYN: not position-independent"
readelf -l "$binary" | grep -q '^ *INTERP ' || fail "no INTERP: a shared library, not a program"
readelf -l "$binary" | grep -q '^ *GNU_RELRO ' || fail "no GNU_RELRO segment: no RELRO"
readelf -d "$binary" | grep -Eq '\((FLAGS|FLAGS_1)\).*[[:space:]](BIND_NOW|NOW)' ||
    fail "not bound at start (no BIND_NOW): RELRO only partial"
# the flags stand between the five numbers after the name and the alignment
stack=$(readelf -lW "$binary" | sed -n 's/^ *GNU_STACK *\(0x[0-9a-f]* *\)\{5\}\(.*\) [0-9a-fx]*$/\2/p')
[ -n "$stack" ] || fail "no GNU_STACK segment: the stack may be executable"
case $stack in
    *E*) fail "the stack is executable (GNU_STACK $stack)" ;;
esac

newest=$(printf '%s\n' $versions | tail -n 1 | sed 's/GLIBC_//')
echo "$processor; needs glibc $newest at most (allowed: $minimum), and only glibc's libraries;" \
     "position-independent, full RELRO, stack not executable"
