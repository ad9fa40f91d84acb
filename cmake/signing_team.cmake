# The signing team the updater demands of a new bundle: an Apple team identifier is ten
# upper-case letters or digits. Anything else would be written into the code requirement the
# updater checks with, so it is refused here rather than at the first update. Empty is allowed
# (a development build: no update can then pass the check).
function(check_signing_team_id id)
  string(REGEX MATCH "^[A-Z0-9]+$" plain "${id}")
  string(LENGTH "${id}" length)
  if(NOT id STREQUAL "" AND (NOT plain OR NOT length EQUAL 10))
    message(FATAL_ERROR "SIGNING_TEAM_ID \"${id}\" is not an Apple team identifier (ten upper-case letters or digits)")
  endif()
endfunction()

# cmake -DSIGNING_TEAM_ID=... -P cmake/signing_team.cmake checks one value (the tests do).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  check_signing_team_id("${SIGNING_TEAM_ID}")
endif()
