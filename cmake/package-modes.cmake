# Run by CPack once the files of a Linux package are in place: gives every
# directory the mode 0755. CPack makes the directories above the installed
# files (usr, usr/share, ...) with the packer's umask, so that a umask of 077
# would give each of them 0700 in the package, and dpkg would install
# /usr/share/doc/quendrix unreadable to anyone but root.
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type d -exec chmod 0755 {} +
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot set the modes of the directories in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
