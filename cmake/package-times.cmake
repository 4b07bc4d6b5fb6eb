# Run by CPack once the files to pack are in place: dates each of them, and
# each directory, by SOURCE_DATE_EPOCH. rpmbuild records the times that it
# finds, where CPack's own archive writers put SOURCE_DATE_EPOCH in themselves.
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot date the files in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
