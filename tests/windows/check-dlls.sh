#!/bin/sh
# quendrix.exe is linked whole: it imports from system DLLs alone.
set -eu
dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/.*DLL Name: //p' | sort | tr '\n' ' ')
if [ "$dlls" != "KERNEL32.dll msvcrt.dll " ]; then
    echo "imports more than KERNEL32.dll and msvcrt.dll: $dlls" >&2
    exit 1
fi
echo "imports only $dlls"
