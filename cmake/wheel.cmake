# Builds the wheel of one system into OUTPUT_DIR from an executable that a
# preset built: quendrix-VERSION-py3-none-PLATFORM.whl, whose one script is
# EXECUTABLE, byte for byte, with the man page and the metadata beside it
# (pyproject.toml, hatch_build.py), and NOTICES, the licences of the
# runtimes linked into it, in its metadata. Its files are dated by SOURCE_DATE_EPOCH,
# which must be set, so that the same commit gives the same bytes.
# usage: cmake -DPYTHON=... -DSOURCE_DIR=... -DEXECUTABLE=... -DPLATFORM=...
#              -DNOTICES=... -DOUTPUT_DIR=... -P wheel.cmake
foreach(variable IN ITEMS PYTHON SOURCE_DIR EXECUTABLE PLATFORM NOTICES OUTPUT_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "wheel.cmake: ${variable} is not set")
  endif()
endforeach()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "wheel.cmake: SOURCE_DATE_EPOCH is not set: the wheel would carry the time it was built")
endif()
# --skip-dependency-check: Debian 12 packages hatchling without editables,
# which hatchling's metadata names but only editable installs use.
# A scratch directory of its own: python3 -m build leaves nothing else in
# OUTPUT_DIR, and the one file it writes there is then the one to name.
set(scratch "${OUTPUT_DIR}/.wheel-${PLATFORM}")
file(REMOVE_RECURSE "${scratch}")
file(MAKE_DIRECTORY "${scratch}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env
          "QUENDRIX_WHEEL_EXECUTABLE=${EXECUTABLE}" "QUENDRIX_WHEEL_PLATFORM=${PLATFORM}"
          "QUENDRIX_WHEEL_NOTICES=${NOTICES}"
          "${PYTHON}" -m build --wheel --no-isolation --skip-dependency-check --outdir "${scratch}" "${SOURCE_DIR}"
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
file(GLOB wheels "${scratch}/*.whl")
list(LENGTH wheels count)
if(failed OR NOT count EQUAL 1)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "${PYTHON} -m build --wheel for ${PLATFORM} failed (${failed}):\n${out}")
endif()
get_filename_component(name "${wheels}" NAME)
file(RENAME "${wheels}" "${OUTPUT_DIR}/${name}")
# as the archives beside it are, not the private mode of its temporary file
file(CHMOD "${OUTPUT_DIR}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${scratch}")
message(STATUS "Built ${OUTPUT_DIR}/${name}")
