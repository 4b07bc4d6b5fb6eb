# Read by CPack before it packs: the time of every file in the archive is
# that of the commit it is built from, unless SOURCE_DATE_EPOCH says otherwise,
# and a zip, which records local times, records them in UTC.
set(ENV{TZ} UTC)
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_QUENDRIX_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed
    ERROR_QUIET)
  if(failed OR NOT epoch)
    message(FATAL_ERROR "no commit to date the archive by: set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
