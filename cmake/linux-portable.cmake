# Builds the Linux executable with the pinned Zig as one static,
# position-independent program with musl, its C library, linked in: it names
# no loader and needs no library, so it starts on every Linux from kernel
# 3.2 on, whatever C library the system has, or none (Alpine, NixOS,
# distroless and busybox images, glibc of any age). The loader's part, the
# relocation of the program where the kernel put it, is musl's own start
# code (-static-pie), so the program still lies at a random address (ASLR).
# The processor is x86-64 unless a toolchain file that includes this one
# names another (cmake/linux-portable-aarch64.cmake); Zig's target is named
# by it.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CMAKE_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
set(QUENDRIX_LINUX_STATIC ON)
set(QUENDRIX_ZIG_TARGET ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
set(CMAKE_C_FLAGS_INIT "-fPIE")
set(CMAKE_CXX_FLAGS_INIT "-fPIE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie")
