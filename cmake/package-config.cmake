# Read by CPack before each generator packs (CPACK_GENERATOR is then that
# one): the archives' times, and which files each generator takes. An
# archive takes the component `archive`, in one top directory; the Linux
# packages take the component `package` under /usr, and the .deb also
# `debian`, which only Debian's tools read.
include("${CPACK_QUENDRIX_SOURCE_DIR}/cmake/archive-time.cmake")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL package debian)
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_QUENDRIX_SOURCE_DIR}/cmake/package-modes.cmake")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL package)
  set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_QUENDRIX_SOURCE_DIR}/cmake/package-modes.cmake"
                              "${CPACK_QUENDRIX_SOURCE_DIR}/cmake/package-times.cmake")
else()
  set(CPACK_COMPONENTS_ALL archive)
endif()
if(CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
