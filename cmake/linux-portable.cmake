# Builds the Linux executable with the pinned Zig against glibc 2.17's
# symbol versions and headers, so that it starts on every distribution of the
# last ten years, not only on the one it was built on.
# The processor is x86-64 unless a toolchain file that includes this one
# names another (cmake/linux-portable-aarch64.cmake); Zig's target is named
# by it.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(QUENDRIX_GLIBC_MINIMUM 2.17)
set(QUENDRIX_ZIG_TARGET ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu.${QUENDRIX_GLIBC_MINIMUM})
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
# Position-independent, so that the loader puts it at a random address as it
# does the libraries (ASLR); Zig links a fixed-address executable otherwise.
set(CMAKE_C_FLAGS_INIT "-fPIE")
set(CMAKE_CXX_FLAGS_INIT "-fPIE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pie")
