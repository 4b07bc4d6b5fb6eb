# Writes into OUTPUT the Debian dependency of EXECUTABLE on the C library:
# libc6 (>= V), where V is the newest glibc symbol version that it asks for,
# as READELF lists them. dpkg-shlibdeps would say more than that: Debian's
# symbols file dates some old symbols by the glibc that gave them new
# constants (sysconf by 2.34), which an executable built against older
# headers never passes.
# usage: cmake -DREADELF=... -DEXECUTABLE=... -DOUTPUT=... -P glibc-depends.cmake
execute_process(COMMAND "${READELF}" -V "${EXECUTABLE}"
                OUTPUT_VARIABLE versions RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} cannot read the symbol versions of ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" names "${versions}")
set(newest "")
foreach(name IN LISTS names)
  string(REPLACE "Name: GLIBC_" "" version "${name}")
  if(NOT newest OR version VERSION_GREATER newest)
    set(newest "${version}")
  endif()
endforeach()
if(NOT newest)
  message(FATAL_ERROR "${EXECUTABLE} asks for no glibc symbol version: not a dynamic glibc program?")
endif()
file(WRITE "${OUTPUT}" "libc6 (>= ${newest})")
