# Run by CPack once each generator has packed: copies what it made into the
# gathering directory; after the archive, builds the wheel and the sdist
# there too; and writes there SHA256SUMS, for `sha256sum -c`, over every
# archive, Linux package, wheel and sdist of this version that the directory
# holds.
set(dir "${CPACK_QUENDRIX_ARCHIVE_DIR}")
file(MAKE_DIRECTORY "${dir}")
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  file(COPY "${archive}" DESTINATION "${dir}")
endforeach()
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  if(NOT CPACK_QUENDRIX_WHEEL_PYTHON)
    message(FATAL_ERROR "no python3 on PATH with the build frontend and hatchling, "
                        "to build the wheel: run tests/setup, then configure again")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DPYTHON=${CPACK_QUENDRIX_WHEEL_PYTHON}"
            "-DSOURCE_DIR=${CPACK_QUENDRIX_SOURCE_DIR}" "-DEXECUTABLE=${CPACK_QUENDRIX_EXECUTABLE}"
            "-DPLATFORM=${CPACK_QUENDRIX_WHEEL_PLATFORM}" "-DOUTPUT_DIR=${dir}"
            -P "${CPACK_QUENDRIX_SOURCE_DIR}/cmake/wheel.cmake"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the wheel for ${CPACK_QUENDRIX_WHEEL_PLATFORM} was not built")
  endif()
  # the same sources from every package step, in the same bytes
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DPYTHON=${CPACK_QUENDRIX_WHEEL_PYTHON}"
            "-DSOURCE_DIR=${CPACK_QUENDRIX_SOURCE_DIR}" "-DOUTPUT_DIR=${dir}"
            -P "${CPACK_QUENDRIX_SOURCE_DIR}/cmake/sdist.cmake"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the sdist was not built")
  endif()
endif()
file(GLOB archives RELATIVE "${dir}"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.tar.gz"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.zip"
     "${dir}/quendrix_${CPACK_PACKAGE_VERSION}-*.deb"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.rpm"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}-*.whl"
     "${dir}/quendrix-${CPACK_PACKAGE_VERSION}.tar.gz")
list(SORT archives)
set(sums "")
foreach(name IN LISTS archives)
  file(SHA256 "${dir}/${name}" hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${dir}/SHA256SUMS" "${sums}")
message(STATUS "${dir}/SHA256SUMS lists ${archives}")
