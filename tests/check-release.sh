#!/bin/sh
# The Linux release: it needs nothing but the C library at run time, and
# installs as bin/quendrix and share/man/man1/quendrix.1.
# usage: check-release.sh BINARY BUILD_DIR
set -eu
binary=$1
build=$2

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "ld-linux-x86-64.so.2 libc.so.6 " ] && [ "$needed" != "libc.so.6 " ]; then
    echo "needs more than the C library: $needed" >&2
    exit 1
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
if [ "$installed" != "./bin/quendrix ./share/man/man1/quendrix.1 " ]; then
    echo "installs the wrong files: $installed" >&2
    exit 1
fi
cmp "$binary" "$prefix/bin/quendrix"
echo "release links only the C library and installs bin/quendrix and its man page"
