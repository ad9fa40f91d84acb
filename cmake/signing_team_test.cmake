# Runs the team check on values that must pass and values that must stop the configuration.
cmake_minimum_required(VERSION 3.25)
set(good "" "ABCDE12345" "0123456789" "ZZZZZZZZZZ")
set(bad "abcde12345" "ABCDE1234" "ABCDE123456" "ABCDE 1234" "ABCDE-1234" "ABCDE12345\"" "ABCDE12345 or true"
        "ÀBCDE12345")
foreach(kind good bad)
  foreach(id IN LISTS ${kind})
    execute_process(COMMAND ${CMAKE_COMMAND} "-DSIGNING_TEAM_ID=${id}" -P ${CMAKE_CURRENT_LIST_DIR}/signing_team.cmake
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(kind STREQUAL "good" AND NOT rc EQUAL 0)
      message(FATAL_ERROR "\"${id}\" was refused: ${err}")
    elseif(kind STREQUAL "bad" AND (rc EQUAL 0 OR NOT err MATCHES "is not an Apple team identifier"))
      message(FATAL_ERROR "\"${id}\" was accepted")
    endif()
  endforeach()
endforeach()
