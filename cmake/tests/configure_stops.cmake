# That the top-level CMakeLists.txt stops the configure on a source that no target builds: a
# .cpp below a subfolder of benchmarks, any C or C++ source in cmake/tests or scripts/tests.
# cmake -DWORK_DIR=<scratch folder> -DSOURCE_DIR=<checkout> -P configure_stops.cmake
# Each case configures a copy of the top level (its CMakeLists.txt, cmake/, benchmarks/ and
# scripts/tests/ as they are, the libraries and programs as empty folders) with one stray
# source planted, and expects the configure to fail naming it; the copy without one configures.
# Removing one of the calls makes its case configure and this script fail.
cmake_minimum_required(VERSION 3.25)
foreach(v WORK_DIR SOURCE_DIR)
  if(NOT ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
set(failures 0)

# The folders that the top level adds: empty in the copy, so only its own rules run.
file(READ "${SOURCE_DIR}/CMakeLists.txt" top)
string(REGEX MATCHALL "add_subdirectory\\(([^ )]+)\\)" subdirs "${top}")

function(run_case name planted)
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(dir "${WORK_DIR}/${id}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}/src/scripts")
  file(COPY "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/cmake" "${SOURCE_DIR}/benchmarks" DESTINATION "${dir}/src")
  if(EXISTS "${SOURCE_DIR}/scripts/tests")
    file(COPY "${SOURCE_DIR}/scripts/tests" DESTINATION "${dir}/src/scripts")
  endif()
  foreach(call IN LISTS subdirs)
    string(REGEX REPLACE "add_subdirectory\\(([^ )]+)\\)" "\\1" sub "${call}")
    file(WRITE "${dir}/src/${sub}/CMakeLists.txt" "")
  endforeach()
  if(planted)
    file(WRITE "${dir}/src/${planted}" "int main() { return 0; }\n")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${dir}/src" -B "${dir}/build" -DBRIVON_BUILD_TESTS=OFF
            -DBRIVON_BUILD_BENCHMARKS=OFF -DBRIVON_SHARED_LIBRARIES=ON
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(ok TRUE)
  if(planted)
    string(REGEX REPLACE "[ \t\n]+" " " joined "${err}")
    string(FIND "${joined}" "built by no target: ${dir}/src/${planted}" at)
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
    file(REMOVE_RECURSE "${dir}")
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

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} configure stop case(s) failed")
endif()
