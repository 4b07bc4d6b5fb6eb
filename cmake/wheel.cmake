# Builds the wheel of one platform into OUTPUT_DIR from an executable that a
# preset built: quendrix-VERSION-py3-none-PLATFORM.whl, whose one script is
# EXECUTABLE, byte for byte, with the man page and the metadata beside it
# (pyproject.toml, hatch_build.py). Its files are dated by SOURCE_DATE_EPOCH,
# which must be set, so that the same commit gives the same bytes.
#
# hatchling builds it from a tree of its own that holds only the files that
# go into the wheel, never from SOURCE_DIR itself: a checkout's build/ holds
# links out of it (Wine's z: is /), and walking them read the whole machine.
# NOTICES, if given, are the licences of what is linked into the executable:
# each goes to the top of the tree under its own name, which must be one
# that hatchling takes for a licence file (NOTICE-..., LICENSE-...), and from
# there into the wheel's dist-info/licenses/.
# usage: cmake -DPYTHON=... -DSOURCE_DIR=... -DEXECUTABLE=... -DPLATFORM=...
#              -DOUTPUT_DIR=... [-DNOTICES=file;...] -P wheel.cmake
foreach(variable IN ITEMS PYTHON SOURCE_DIR EXECUTABLE PLATFORM OUTPUT_DIR)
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
# CMakeLists.txt for the version, the README for the description
set(tree "${scratch}/tree")
file(MAKE_DIRECTORY "${tree}")
foreach(file IN ITEMS pyproject.toml hatch_build.py CMakeLists.txt README.md LICENSE quendrix.1)
  file(COPY_FILE "${SOURCE_DIR}/${file}" "${tree}/${file}")
endforeach()
foreach(notice IN LISTS NOTICES)
  get_filename_component(name "${notice}" NAME)
  if(NOT name MATCHES "^(LICEN[CS]E|COPYING|NOTICE|AUTHORS)." OR EXISTS "${tree}/${name}")
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "wheel.cmake: the notice ${notice} needs a name of its own that starts with NOTICE, "
                        "LICENSE, LICENCE, COPYING or AUTHORS, or it stays out of the wheel's licences")
  endif()
  file(COPY_FILE "${notice}" "${tree}/${name}")
endforeach()
set(built "${scratch}/built")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env
          "QUENDRIX_WHEEL_EXECUTABLE=${EXECUTABLE}" "QUENDRIX_WHEEL_PLATFORM=${PLATFORM}"
          "${PYTHON}" -m build --wheel --no-isolation --skip-dependency-check --outdir "${built}" "${tree}"
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
file(GLOB wheels "${built}/*.whl")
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
