# Builds the Linux executable with the pinned Zig against glibc 2.17's
# symbol versions and headers, so that it starts on every distribution of the
# last ten years, not only on the one it was built on.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUENDRIX_GLIBC_MINIMUM 2.17)
set(QUENDRIX_ZIG_TARGET x86_64-linux-gnu.${QUENDRIX_GLIBC_MINIMUM})
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
