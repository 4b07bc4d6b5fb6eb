# Builds the portable Linux executable for 64-bit Arm (aarch64) with the
# pinned Zig, as cmake/linux-portable.cmake does for x86-64. glibc 2.17 is
# the oldest glibc that has aarch64 at all.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-portable.cmake")
