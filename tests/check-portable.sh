#!/bin/sh
# The portable Linux executable starts on any glibc from MINIMUM on: it asks
# for no symbol version above GLIBC_MINIMUM, and needs no library beyond
# glibc's own (libc, and libpthread and libdl, which glibc kept apart
# before 2.34) and its loader.
# usage: check-portable.sh BINARY MINIMUM
set -eu
binary=$1
minimum=$2

fail() {
    echo "$*" >&2
    exit 1
}

versions=$(objdump -p "$binary" | sed -n 's/.*\(GLIBC_[0-9][0-9.]*\).*/\1/p' | sort -uV)
[ -n "$versions" ] || fail "no glibc symbol versions found: not a dynamic glibc program?"
newest=$(printf '%s\n' $versions GLIBC_$minimum | sort -V | tail -n 1)
[ "$newest" = "GLIBC_$minimum" ] ||
    fail "needs $(printf '%s\n' $versions | tail -n 1), newer than GLIBC_$minimum: $(echo $versions)"

for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in
        libc.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux-x86-64.so.2) ;;
        *) fail "needs $lib, which is not part of glibc" ;;
    esac
done
interpreter=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
[ "$interpreter" = /lib64/ld-linux-x86-64.so.2 ] ||
    fail "loader '$interpreter', not /lib64/ld-linux-x86-64.so.2"
newest=$(printf '%s\n' $versions | tail -n 1 | sed 's/GLIBC_//')
echo "needs glibc $newest at most (allowed: $minimum), and only glibc's libraries"
