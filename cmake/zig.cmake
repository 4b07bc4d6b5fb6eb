# Compilers for the target QUENDRIX_ZIG_TARGET, given by the toolchain file
# that includes this one: the pinned Zig's `cc` and `c++` drivers, with Zig's
# own copies of the target's C library headers and link stubs, and libc++
# linked statically. Zig is installed into build/zig when it is not there.
# CMake calls each driver through a small script that names the target, as a
# compiler of its own.
set(QUENDRIX_ZIG_HOME "${CMAKE_CURRENT_LIST_DIR}/../build/zig")
cmake_path(NORMAL_PATH QUENDRIX_ZIG_HOME)
execute_process(
  COMMAND sh "${CMAKE_CURRENT_LIST_DIR}/install-zig" "${QUENDRIX_ZIG_HOME}"
  OUTPUT_VARIABLE QUENDRIX_ZIG
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cannot install Zig into ${QUENDRIX_ZIG_HOME}")
endif()

set(wrappers "${QUENDRIX_ZIG_HOME}/wrappers/${QUENDRIX_ZIG_TARGET}")
foreach(tool IN ITEMS cc c++ ar ranlib)
  if(tool MATCHES "^c")
    set(command "${tool} -target ${QUENDRIX_ZIG_TARGET}")
  else()
    set(command "${tool}")
  endif()
  # Zig's caches stay in the build tree, shared by every build that uses it.
  file(CONFIGURE OUTPUT "${wrappers}/${tool}" @ONLY CONTENT [[
#!/bin/sh
: "${ZIG_GLOBAL_CACHE_DIR:=@QUENDRIX_ZIG_HOME@/cache}"
: "${ZIG_LOCAL_CACHE_DIR:=@QUENDRIX_ZIG_HOME@/cache}"
export ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR
exec "@QUENDRIX_ZIG@" @command@ "$@"
]])
  file(CHMOD "${wrappers}/${tool}" PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CMAKE_C_COMPILER "${wrappers}/cc")
set(CMAKE_CXX_COMPILER "${wrappers}/c++")
set(CMAKE_AR "${wrappers}/ar" CACHE FILEPATH "Zig's archiver")
set(CMAKE_RANLIB "${wrappers}/ranlib" CACHE FILEPATH "Zig's ranlib")
# Zig builds its libc++ with debug information, which names the paths of this
# tree: the released executables leave it out, so that every checkout makes
# the same bytes. For ELF, -s strips the symbol table too. For Mach-O, Zig
# 0.11 drops only the debug map (the stabs that name the object files): the
# local symbols stay, about 1,400 in each macOS slice. They name functions,
# not paths, so the bytes are still the same from every checkout. (Debian's
# llvm-strip-14 removes them and recomputes the arm64 slice's linker
# signature; the build does not run it.)
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
