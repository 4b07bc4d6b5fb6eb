# Builds the sdist into OUTPUT_DIR: quendrix-VERSION.tar.gz, the sources
# that pip builds quendrix from where no wheel fits (pyproject.toml says
# which files). Its files are dated by SOURCE_DATE_EPOCH, which must be set,
# so that every package step of the same commit gives the same bytes.
# usage: cmake -DPYTHON=... -DSOURCE_DIR=... -DOUTPUT_DIR=... -P sdist.cmake
foreach(variable IN ITEMS PYTHON SOURCE_DIR OUTPUT_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "sdist.cmake: ${variable} is not set")
  endif()
endforeach()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "sdist.cmake: SOURCE_DATE_EPOCH is not set: the sdist would carry the time it was built")
endif()
# A scratch directory of its own, as for the wheels (cmake/wheel.cmake).
set(scratch "${OUTPUT_DIR}/.sdist")
file(REMOVE_RECURSE "${scratch}")
execute_process(
  COMMAND "${PYTHON}" -m build --sdist --no-isolation --skip-dependency-check --outdir "${scratch}" "${SOURCE_DIR}"
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
file(GLOB sdists "${scratch}/*.tar.gz")
list(LENGTH sdists count)
if(failed OR NOT count EQUAL 1)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "${PYTHON} -m build --sdist failed (${failed}):\n${out}")
endif()
get_filename_component(name "${sdists}" NAME)
file(RENAME "${sdists}" "${OUTPUT_DIR}/${name}")
file(CHMOD "${OUTPUT_DIR}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${scratch}")
message(STATUS "Built ${OUTPUT_DIR}/${name}")
