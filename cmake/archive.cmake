# The release archive of a build for download (Windows, macOS, portable
# Linux), made by CPack (the package presets, or `cpack` in the build
# directory): quendrix-VERSION-SYSTEM.tar.gz, a .zip for Windows, that holds
# in one top directory of the same name the executable, the man page, the
# README, the LICENSE and the NOTICES of the runtimes linked into the
# executable (cmake/notices.cmake); for Linux also a .deb and an .rpm of the same
# executable (cmake/linux-packages.cmake). CPack copies them into
# QUENDRIX_ARCHIVE_DIR, and builds there the wheel of the same executable for
# pip, pipx and uv (cmake/wheel.cmake), tagged for the system's platform,
# and the sdist (cmake/sdist.cmake); SHA256SUMS lists every archive,
# package, wheel and sdist of this version.
#
# The same commit gives the same bytes: every file's time is the commit's
# (SOURCE_DATE_EPOCH, when it is not set already), the install rules fix
# every mode, and the order is that of the names. CPack records the owner
# as the account that packs; archives packed by root say root.
set(QUENDRIX_ARCHIVE_DIR "${PROJECT_SOURCE_DIR}/build/archives" CACHE PATH
    "Where the release archives and their SHA256SUMS are gathered")

# wheel_platform: the wheel's platform tags, every platform whose pip may
# install the executable. A manylinux tag promises glibc symbol versions up
# to its own and only manylinux2014's libraries; a static executable, with no
# loader and no libraries, keeps that promise and musllinux's alike, so one
# wheel serves glibc and musl Pythons (musllinux_1_1: musl 1.1 or later, as
# PyPI's tools tag for it). A macOS tag names the minimum that the slices
# declare, and each slice. Windows 11 on Arm runs the x86-64 executable
# under its emulation.
if(WIN32)
  set(system windows-x86_64)
  set(CPACK_GENERATOR ZIP)
  set(program quendrix.exe)
  set(wheel_platform win_amd64.win_arm64)
elseif(QUENDRIX_MACOS_MINIMUM)
  set(system macos-universal)
  set(CPACK_GENERATOR TGZ)
  set(program quendrix)
  string(REPLACE "." "_" macos "macosx_${QUENDRIX_MACOS_MINIMUM}")
  set(wheel_platform "${macos}_arm64.${macos}_universal2.${macos}_x86_64")
else()
  set(system linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_GENERATOR TGZ)
  set(program quendrix)
  set(cpu ${CMAKE_SYSTEM_PROCESSOR})
  # manylinux_2_17 is the oldest tag for aarch64, and manylinux2014 its name
  # for older pips
  set(wheel_platform "manylinux_2_17_${cpu}.manylinux2014_${cpu}.musllinux_1_1_${cpu}")
endif()

# NOTICES: the licences of the runtimes linked into the executable.
include(${CMAKE_CURRENT_LIST_DIR}/notices.cmake)

# The archive's own install rules, apart from those of `cmake --install`.
install(PROGRAMS ${QUENDRIX_EXECUTABLE} DESTINATION . RENAME ${program}
        COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES quendrix.1 README.md LICENSE ${QUENDRIX_NOTICES} DESTINATION .
        COMPONENT archive EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME quendrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quendrix-${PROJECT_VERSION}-${system})
# Installed as a component, the files go into the archive in the order of
# their names; otherwise in the order that the file system lists them.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL archive)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/package-config.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/archive-gather.cmake")
set(CPACK_QUENDRIX_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_QUENDRIX_ARCHIVE_DIR "${QUENDRIX_ARCHIVE_DIR}")
# The wheel's builder: the first python3 on PATH that has the build frontend
# and hatchling (tests/setup installs Debian's). Packing fails without one;
# configuring and building do not.
function(quendrix_can_build_wheels ok python)
  execute_process(COMMAND "${python}" -c "import build, hatchling"
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    set(${ok} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(QUENDRIX_WHEEL_PYTHON NAMES python3 VALIDATOR quendrix_can_build_wheels
             NO_CMAKE_FIND_ROOT_PATH
             DOC "Python 3 with the build frontend and hatchling, to build the wheel")
set(CPACK_QUENDRIX_WHEEL_PYTHON "${QUENDRIX_WHEEL_PYTHON}")
set(CPACK_QUENDRIX_WHEEL_PLATFORM "${wheel_platform}")
set(CPACK_QUENDRIX_NOTICES "${QUENDRIX_NOTICES}")
if(QUENDRIX_MACOS_MINIMUM)
  set(CPACK_QUENDRIX_EXECUTABLE "${QUENDRIX_EXECUTABLE}")
else()
  set(CPACK_QUENDRIX_EXECUTABLE "${CMAKE_BINARY_DIR}/${program}")
endif()
if(system MATCHES "^linux-")
  include(${CMAKE_CURRENT_LIST_DIR}/linux-packages.cmake)
endif()
include(CPack)
