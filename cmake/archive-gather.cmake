# Run by CPack once each generator has packed: copies what it made into the
# gathering directory, readable by all, a .deb with its members' modes
# fixed; after the archive, builds the wheel and the sdist there too; and
# writes there SHA256SUMS, for `sha256sum -c`, over every archive, Linux
# package, wheel and sdist of this version that the directory holds.
set(dir "${CPACK_QUENDRIX_ARCHIVE_DIR}")
file(MAKE_DIRECTORY "${dir}")
file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
if(NOT CPACK_QUENDRIX_WHEEL_PYTHON)
  message(FATAL_ERROR "no python3 on PATH with the build frontend and hatchling, "
                      "to build the wheel and finish the .deb: run tests/setup, then configure again")
endif()
# Each file readable by all, as a download is, whatever the packer's umask.
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  file(COPY "${archive}" DESTINATION "${dir}" FILE_PERMISSIONS ${readable})
  # CPack's .deb takes the mode of each of its three members from the file
  # it wrote, and so from the packer's umask; dpkg reads none of them. They
  # are made 0644, so that every umask gives the same bytes.
  if(archive MATCHES "\\.deb$")
    get_filename_component(name "${archive}" NAME)
    execute_process(
      COMMAND "${CPACK_QUENDRIX_WHEEL_PYTHON}" "${CPACK_QUENDRIX_SOURCE_DIR}/cmake/deb-member-modes.py"
              "${dir}/${name}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot set the modes of the members of ${dir}/${name}")
    endif()
  endif()
endforeach()
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DPYTHON=${CPACK_QUENDRIX_WHEEL_PYTHON}"
            "-DSOURCE_DIR=${CPACK_QUENDRIX_SOURCE_DIR}" "-DEXECUTABLE=${CPACK_QUENDRIX_EXECUTABLE}"
            "-DPLATFORM=${CPACK_QUENDRIX_WHEEL_PLATFORM}" "-DNOTICES=${CPACK_QUENDRIX_NOTICES}"
            "-DOUTPUT_DIR=${dir}"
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
file(CHMOD "${dir}/SHA256SUMS" PERMISSIONS ${readable})
message(STATUS "${dir}/SHA256SUMS lists ${archives}")
