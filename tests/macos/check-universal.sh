#!/bin/sh
# The universal macOS executable, as far as it can be examined without a Mac:
# an x86-64 and an arm64 slice, each a Mach-O executable for that CPU and
# for macOS with the given minimum, that loads libSystem and nothing else;
# the arm64 slice carries the code signature that Apple's arm64 kernels
# demand before they run anything, and its page hashes match
# (check-signature.py).
# usage: check-universal.sh UNIVERSAL MINIMUM
set -eu
universal=$1
minimum=$2
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump)

fail() {
    echo "$*" >&2
    exit 1
}

archs=$("$lipo" -archs "$universal" | xargs)
[ "$archs" = "x86_64 arm64" ] || fail "slices: '$archs', not 'x86_64 arm64'"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for arch in x86_64 arm64; do
    slice=$scratch/$arch
    "$lipo" -thin "$arch" "$universal" -output "$slice"
    "$objdump" --macho --private-headers "$slice" >"$slice.headers"

    case $arch in
        x86_64) cpu=X86_64 ;;
        arm64) cpu=ARM64 ;;
    esac
    header=$(awk '$1 ~ /^MH_MAGIC/ {print $1, $2, $5; exit}' "$slice.headers")
    [ "$header" = "MH_MAGIC_64 $cpu EXECUTE" ] ||
        fail "$arch slice: '$header', not a 64-bit $cpu executable"

    build=$(grep -A 5 'cmd LC_BUILD_VERSION' "$slice.headers" |
            awk '$1 == "platform" || $1 == "minos" {print $1, $2}' | tr '\n' ' ')
    [ "$build" = "platform macos minos $minimum " ] ||
        fail "$arch slice: built for '$build', not 'platform macos minos $minimum'"
    [ "$(grep -c 'cmd LC_BUILD_VERSION' "$slice.headers")" = 1 ] ||
        fail "$arch slice: more than one LC_BUILD_VERSION"
    grep -q 'cmd LC_MAIN' "$slice.headers" || fail "$arch slice: no entry point"

    dylibs=$("$objdump" --macho --dylibs-used "$slice" | sed -n '2,$p' |
             awk '{print $1}' | tr '\n' ' ')
    [ "$dylibs" = "/usr/lib/libSystem.B.dylib " ] ||
        fail "$arch slice loads '$dylibs', not libSystem alone"

    if [ "$arch" = arm64 ]; then
        grep -q 'cmd LC_CODE_SIGNATURE' "$slice.headers" ||
            fail "arm64 slice: not signed"
    fi
done
python3 "$(dirname "$0")/check-signature.py" "$universal" >/dev/null
echo "universal: x86_64 and arm64 executables for macOS $minimum, loading libSystem alone"
