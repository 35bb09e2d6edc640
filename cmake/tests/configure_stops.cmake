# That the configure of the tree stops on a source that no target builds: a .cc, .cxx or .c
# test source, a .cpp below a subfolder of benchmarks, any C or C++ source in cmake/tests or
# scripts/tests.
# cmake -DWORK_DIR=<scratch folder> -DSOURCE_DIR=<checkout> -P configure_stops.cmake
# The checkout's own files are copied once; each case plants one stray source in the copy,
# configures it with the tree's own CMake files and expects the configure to fail naming that
# source. The copy without one configures first, in the one build folder every case then
# configures again: a first configure (the compiler's checks, the packages found) takes minutes
# on a loaded machine, and a case asks only what the tree's own files do with its source.
# Removing one of the calls that make these stops makes its case configure, and this script fail.
cmake_minimum_required(VERSION 3.25)
foreach(v WORK_DIR SOURCE_DIR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
set(failures 0)
include("${CMAKE_CURRENT_LIST_DIR}/own_work_dir.cmake")
own_work_dir(WORK_DIR)
set(copy "${WORK_DIR}/src")
file(MAKE_DIRECTORY "${copy}")
include("${CMAKE_CURRENT_LIST_DIR}/checkout_copy.cmake")
copy_checkout("${SOURCE_DIR}" "${copy}")

function(run_case name planted)
  set(build "${WORK_DIR}/build")
  if(planted)
    file(WRITE "${copy}/${planted}" "int main() { return 0; }\n")
  endif()
  # Benchmarks left out: the top level's own stop holds for them then too.
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${copy}" -B "${build}" -DCMAKE_BUILD_TYPE=Release
                          -DBRIVON_BUILD_BENCHMARKS=OFF
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(planted)
    file(REMOVE "${copy}/${planted}")
  endif()
  set(ok TRUE)
  if(planted)
    # CMake wraps the message: compare with the blanks and line ends made single blanks.
    string(REGEX REPLACE "[ \t\n]+" " " joined "${err}")
    string(FIND "${joined}" "built by no target: ${copy}/${planted}" at)
    if(result EQUAL 0)
      set(ok FALSE)
      message(STATUS "FAIL ${name}: the configure passed with ${planted}")
    elseif(at EQUAL -1)
      set(ok FALSE)
      message(STATUS "FAIL ${name}: the configure failed, but not naming ${planted}:\n${err}")
    endif()
  elseif(NOT result EQUAL 0)
    set(ok FALSE)
    message(STATUS "FAIL ${name}: the copy without a stray source does not configure:\n${err}")
  endif()
  if(ok)
    message(STATUS "ok ${name}")
  else()
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

run_case("the copy as it is configures" "")
run_case("a .cpp below a subfolder of benchmarks" "benchmarks/tools/stray.cpp")
run_case("a .c in benchmarks" "benchmarks/stray.c")
run_case("a .c in cmake/tests" "cmake/tests/stray.c")
run_case("a .cpp in scripts/tests" "scripts/tests/stray.cpp")
run_case("a .cc below scripts/tests" "scripts/tests/deep/stray.cc")
run_case("a .cc test source of a library" "libraries/libjx/tests/stray.cc")
run_case("a .cxx test source in a subsystem's folder" "libraries/chain/tests/types/stray.cxx")
run_case("a .c test source of the program" "programs/brivon-util/tests/stray.c")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} configure stop case(s) failed")
else()
  file(REMOVE_RECURSE "${WORK_DIR}")
endif()
