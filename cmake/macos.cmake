# Cross-builds the macOS executable with the pinned Zig, against the macOS
# headers and libSystem stubs that Zig ships (macOS 11, 12 and 13; none
# older, so 11.0 is the lowest minimum it can build for). These compilers make
# the x86-64 slice; CMakeLists.txt adds the arm64 slice and joins the two.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUENDRIX_MACOS_MINIMUM 11.0)
set(QUENDRIX_ZIG_TARGET x86_64-macos.${QUENDRIX_MACOS_MINIMUM})
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/macos-rules.cmake")
