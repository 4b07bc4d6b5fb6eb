# Builds the portable Linux executable for 64-bit Arm (aarch64) with the
# pinned Zig, as cmake/linux-portable.cmake does for x86-64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-portable.cmake")
