# Runs a test program with TMPDIR an empty folder of its own and fails when the program fails
# or leaves anything in that folder: a test whose child ends without cleaning up (a death test,
# a process killed on purpose) must make its files where its parent removes them.
# cmake -DWORK_DIR=<scratch folder> -DPROGRAM=<test program> [-DFILTER=<gtest filter>] -P leaves_tmpdir_empty.cmake
# Each run makes a TMPDIR of its own inside WORK_DIR, so that two runs of one tree (two ctest
# at once) never empty or judge each other's.
cmake_minimum_required(VERSION 3.25)
foreach(v WORK_DIR PROGRAM)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/own_work_dir.cmake")
own_work_dir(WORK_DIR)
set(args "")
if(FILTER)
  set(args "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${WORK_DIR}" "${PROGRAM}" ${args} RESULT_VARIABLE result
                OUTPUT_VARIABLE said ERROR_VARIABLE said)
# The program's output, quoted: a skip of one of its tests is no skip of this one, which ran the
# rest, so its skip marks are put in other words (a reader of this test's output takes GoogleTest's
# mark for this test's own verdict).
string(REPLACE "[  SKIPPED ]" "[ child skipped ]" said "${said}")
message("${said}")
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${result})")
endif()
if(left)
  list(JOIN left "\n  " listed)
  message(FATAL_ERROR "${PROGRAM} left in its TMPDIR ${WORK_DIR}:\n  ${listed}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
