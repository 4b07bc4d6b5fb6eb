# Loaded after CMake's rules for Clang on Apple systems, which ask the linker
# too for verbose output while CMake probes the compiler: Zig's Mach-O linker
# has no -v, and the compiler's own suffices.
set(CMAKE_C_VERBOSE_FLAG "-v")
set(CMAKE_CXX_VERBOSE_FLAG "-v")
