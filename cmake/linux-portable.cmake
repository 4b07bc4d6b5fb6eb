# Builds the Linux executable with the pinned Zig against glibc 2.17's
# symbol versions and headers, so that it starts on every distribution of the
# last ten years, not only on the one it was built on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUENDRIX_GLIBC_MINIMUM 2.17)
set(QUENDRIX_ZIG_TARGET x86_64-linux-gnu.${QUENDRIX_GLIBC_MINIMUM})
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
# Position-independent, so that the loader puts it at a random address as it
# does the libraries (ASLR); Zig links a fixed-address executable otherwise.
set(CMAKE_C_FLAGS_INIT "-fPIE")
set(CMAKE_CXX_FLAGS_INIT "-fPIE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pie")
