# The Linux packages of the portable executable, made by CPack beside its
# archive: quendrix_VERSION-1_amd64.deb for Debian and Ubuntu, and
# quendrix-VERSION-1.x86_64.rpm for Fedora, RHEL and the distributions built
# like them; for aarch64 quendrix_VERSION-1_arm64.deb and
# quendrix-VERSION-1.aarch64.rpm. Both hold the same files, laid out as Debian policy asks:
#   /usr/bin/quendrix                          the archive's executable
#   /usr/share/man/man1/quendrix.1.gz          the man page, gzip -9n
#   /usr/share/doc/quendrix/copyright          machine-readable, MIT, and the
#                                              runtimes linked into the executable
#   /usr/share/doc/quendrix/changelog.Debian.gz
# and the .deb also the lintian overrides, each with the reason why it holds,
# in /usr/share/lintian/overrides/quendrix.
# The executable is static, with its C library linked in: neither package
# depends on anything, and rpmbuild's ELF dependency generator finds nothing
# that it needs. Both recommend what quendrix's road starts and what
# PyInstaller needs on the system: pip3, virtualenv, objdump (binutils) and
# Python's shared library, by each distribution's names (QUENDRIX_RECOMMENDS). The changelog is Debian's, and named as Debian names it
# for a version with a revision (1.0-1); the .rpm has the same entries in its
# header, where rpm keeps a changelog (cmake/rpm-changelog.cmake). cmake/package-config.cmake chooses each generator's files
# and prefix.
# A release gives both in the environment (QUENDRIX_MAINTAINER,
# QUENDRIX_PROJECT_URL), and they then hold over the cache; otherwise the
# placeholders stand, which ci/check-release-tag refuses for a release.
set(QUENDRIX_PACKAGE_MAINTAINER "The quendrix developers <maintainers@users.noreply.c-seed-cbffd6b1.example>"
    CACHE STRING "Maintainer of the Linux packages, as 'Name <address>'")
set(QUENDRIX_HOMEPAGE "https://github.com/OWNER/quendrix"
    CACHE STRING "Home page named by the Linux packages")
if(NOT "$ENV{QUENDRIX_MAINTAINER}" STREQUAL "")
  set(QUENDRIX_PACKAGE_MAINTAINER "$ENV{QUENDRIX_MAINTAINER}" CACHE STRING
      "Maintainer of the Linux packages, as 'Name <address>'" FORCE)
endif()
if(NOT "$ENV{QUENDRIX_PROJECT_URL}" STREQUAL "")
  set(QUENDRIX_HOMEPAGE "$ENV{QUENDRIX_PROJECT_URL}" CACHE STRING "Home page named by the Linux packages" FORCE)
endif()

find_program(GZIP gzip REQUIRED)
set(package "${CMAKE_BINARY_DIR}/package")
# The copyright names, after quendrix's own, each runtime linked into the
# executable, with its notice whole (cmake/notices.cmake).
set(QUENDRIX_RUNTIME_COPYRIGHT "")
foreach(name IN LISTS QUENDRIX_RUNTIMES)
  set(text "${QUENDRIX_NOTICE_${name}_TEXT}")
  set(holder "the authors that the notice names")
  if(text MATCHES "(^|\n)Copyright (\\(c\\)|©) ([^\n]*)")
    set(holder "${CMAKE_MATCH_3}")
  endif()
  # Debian keeps the Apache License 2.0 in /usr/share/common-licenses, and
  # a copyright names it there in place of its text: LLVM's notice keeps
  # what comes before and after it, the LLVM Exceptions included.
  string(FIND "${text}" "                                 Apache License\n" apache)
  string(FIND "${text}" "---- LLVM Exceptions to the Apache 2.0 License ----" exceptions)
  if(apache GREATER_EQUAL 0 AND exceptions GREATER apache)
    string(SUBSTRING "${text}" 0 ${apache} before)
    string(SUBSTRING "${text}" ${exceptions} -1 after)
    set(text "${before}On Debian systems, the full text of the Apache License, Version 2.0, is in\n/usr/share/common-licenses/Apache-2.0.\n\n${after}")
  endif()
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  string(REGEX REPLACE " +\n" "\n" text "${text}")
  string(APPEND QUENDRIX_RUNTIME_COPYRIGHT "
Files: ${QUENDRIX_NOTICE_${name}_WHERE}
Copyright: ${holder}
License: ${QUENDRIX_NOTICE_${name}_LICENCE}
 ${text}
Comment: ${QUENDRIX_NOTICE_${name}_WHAT}, linked into /usr/bin/quendrix.
")
endforeach()
configure_file(cmake/package/copyright "${package}/copyright" @ONLY)
configure_file(cmake/package/changelog "${package}/changelog.Debian" @ONLY)
include(cmake/rpm-changelog.cmake)
rpm_changelog("${package}/changelog.Debian" "${package}/changelog.rpm")
configure_file(quendrix.1 "${package}/quendrix.1" COPYONLY)
# -9 as Debian asks; -n: no name or time in the gzip header, so that every
# build gives the same bytes
add_custom_command(OUTPUT "${package}/quendrix.1.gz" "${package}/changelog.Debian.gz"
  COMMAND "${GZIP}" -9nkf quendrix.1 changelog.Debian
  DEPENDS "${package}/quendrix.1" "${package}/changelog.Debian"
  WORKING_DIRECTORY "${package}"
  COMMENT "Compressing the man page and the changelog for the Linux packages")
add_custom_target(package-files ALL
  DEPENDS "${package}/quendrix.1.gz" "${package}/changelog.Debian.gz")
set(CPACK_QUENDRIX_PACKAGE_DIR "${package}")

install(PROGRAMS ${QUENDRIX_EXECUTABLE} DESTINATION bin
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES "${package}/quendrix.1.gz" DESTINATION share/man/man1
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES "${package}/copyright" "${package}/changelog.Debian.gz" DESTINATION share/doc/quendrix
        COMPONENT package EXCLUDE_FROM_ALL)
install(FILES cmake/package/lintian-overrides DESTINATION share/lintian/overrides RENAME quendrix
        COMPONENT debian EXCLUDE_FROM_ALL)

list(APPEND CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_VENDOR "The quendrix developers")
set(CPACK_PACKAGE_CONTACT "${QUENDRIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QUENDRIX_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Build the velmora project into one self-contained executable")
file(READ cmake/package/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# installed where they are, at /usr, not elsewhere
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME quendrix)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Debian's name of the processor; RPM's is the processor's own.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# What the road needs, as Debian (and Ubuntu) and as Fedora (and RHEL) name
# it. Debian has no name for Python's shared library that follows the
# default python3 but libpython3-dev, which brings it (libpython3.X) along.
set(QUENDRIX_RECOMMENDS
  "pip3|python3-pip|python3-pip"
  "virtualenv|python3-virtualenv|python3-virtualenv"
  "objdump|binutils|binutils"
  "Python's shared library|libpython3-dev|python3-libs")
set(deb_recommends "")
set(rpm_recommends "")
foreach(need IN LISTS QUENDRIX_RECOMMENDS)
  string(REPLACE "|" ";" names "${need}")
  list(GET names 1 debian)
  list(GET names 2 fedora)
  list(APPEND deb_recommends "${debian}")
  list(APPEND rpm_recommends "Recommends: ${fedora}")
endforeach()
list(JOIN deb_recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_NAME quendrix)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP Development/Tools)
# xz, which every rpm since RHEL 6 reads (zstd needs rpm 4.14 or later)
set(CPACK_RPM_COMPRESSION_TYPE xz)
# quendrix's own entries, not CPack's placeholder: the .deb's changelog, as rpm writes one
set(CPACK_RPM_CHANGELOG_FILE "${package}/changelog.rpm")
set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# The distribution's filesystem package owns these; the .rpm owns only its doc directory.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# The copyright, which holds the licences, is the package's licence file:
# installed even where rpm leaves out documentation (tsflags=nodocs, as in
# UBI and Fedora's container images), which would take every file of
# /usr/share/doc otherwise.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/quendrix/copyright")
# None of rpmbuild's own steps after the install, which would strip the
# executable again and compress the man page anew: both stay as the .deb has them.
set(CPACK_RPM_SPEC_INSTALL_POST /bin/true)
# The build's time is the commit's, as for the archive (SOURCE_DATE_EPOCH);
# cmake/package-times.cmake dates the files by it too. No host name goes in.
# CPack has no variable for rpm's weak dependencies but Suggests: these
# lines stand in the preamble of rpm's build file, where rpm reads them as tags.
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
  ${rpm_recommends}
  "%define use_source_date_epoch_as_buildtime 1"
  "%define _buildhost reproducible"
  "%define _build_id_links none"
  "%define packager ${QUENDRIX_PACKAGE_MAINTAINER}")
