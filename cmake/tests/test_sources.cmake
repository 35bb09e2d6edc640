# Which sources brivon_test_sources and brivon_folder_programs make programs of, and which
# layouts stop the configure.
# cmake -DWORK_DIR=<scratch folder> -P test_sources.cmake
# Each case lays out a scratch test folder, runs brivon_test_sources over it in a configure of
# its own and compares the outcome: the test sources found, or the configure error and the file it names.
cmake_minimum_required(VERSION 3.25)
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/own_work_dir.cmake")
own_work_dir(WORK_DIR)
get_filename_component(helpers "${CMAKE_CURRENT_LIST_DIR}/../BrivonHelpers.cmake" ABSOLUTE)
set(layout RECURSE EXCLUDE support golden contracts tester)
set(failures 0)

# run_case(<name> [FUNCTION <function>] FILES <file>... ARGS <argument>... EXPECT <sources>|ERROR <texts>...)
# FUNCTION is brivon_test_sources or brivon_folder_programs (the first when not given).
# FILES are made under the scratch folder, ARGS follow `<dir>` in the call, with @D@ standing
# for the scratch folder; EXPECT lists the sources found (relative, in order), ERROR the texts
# the configure error must hold.
function(run_case name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FUNCTION" "FILES;ARGS;EXPECT;ERROR")
  if(NOT arg_FUNCTION)
    set(arg_FUNCTION brivon_test_sources)
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(dir "${WORK_DIR}/${id}")
  file(REMOVE_RECURSE "${dir}")
  foreach(f IN LISTS arg_FILES)
    file(WRITE "${dir}/tests/${f}" "")
  endforeach()
  string(REPLACE "@D@" "${dir}/tests" args "${arg_ARGS}")
  set(quoted "")
  foreach(a IN LISTS args)
    string(APPEND quoted " \"${a}\"")
  endforeach()
  # A project of its own: the sources are globbed as in a configure (CONFIGURE_DEPENDS).
  file(WRITE "${dir}/probe/CMakeLists.txt"
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(probe NONE)\n"
    "include(\"${helpers}\")\n"
    "${arg_FUNCTION}(found \"${dir}/tests\"${quoted})\n"
    "set(rel \"\")\n"
    "foreach(src IN LISTS found)\n"
    "  file(RELATIVE_PATH r \"${dir}/tests\" \"\${src}\")\n"
    "  list(APPEND rel \"\${r}\")\n"
    "endforeach()\n"
    "message(\"found: \${rel}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${dir}/probe" -B "${dir}/probe/build" -G Ninja
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages; the texts are compared on one line.
  string(REGEX REPLACE "[ \t\r\n]+" " " err_line "${err}")
  set(problem "")
  if(DEFINED arg_ERROR)
    if(rc EQUAL 0)
      set(problem "the configure went on (${err_line})")
    endif()
    foreach(text IN LISTS arg_ERROR)
      string(REPLACE "@D@" "${dir}/tests" text "${text}")
      string(FIND "${err_line}" "${text}" at)
      if(at EQUAL -1)
        string(APPEND problem " the error lacks \"${text}\"")
      endif()
    endforeach()
  else()
    if(NOT rc EQUAL 0)
      set(problem "the configure stopped: ${err_line}")
    elseif(NOT err MATCHES "found: ([^\n]*)\n")
      set(problem "no result in ${err_line}")
    elseif(NOT "${CMAKE_MATCH_1}" STREQUAL "${arg_EXPECT}")
      set(problem "found \"${CMAKE_MATCH_1}\", expected \"${arg_EXPECT}\"")
    endif()
  endif()
  if(problem)
    message(SEND_ERROR "${name}: ${problem}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  else()
    message(STATUS "${name}: ok")
  endif()
endfunction()

run_case("tests of every folder are programs, shared headers are not"
  FILES top.cpp abi/a.cpp state/deep/s.cpp support/fixture.hpp golden/writer.py contracts/c.wat
  ARGS ${layout}
  EXPECT abi/a.cpp state/deep/s.cpp top.cpp)
run_case("an excluded name below a subsystem folder is no exclusion"
  FILES abi/support/a.cpp
  ARGS ${layout}
  EXPECT "abi/support/a.cpp")
run_case("a source in support stops the configure"
  FILES abi/a.cpp support/stray.cpp support/fixture.hpp
  ARGS ${layout}
  ERROR "folder support/, which holds no test programs, is built by no target: @D@/support/stray.cpp")
run_case("a source in golden stops the configure"
  FILES golden/writer.cpp
  ARGS ${layout}
  ERROR "folder golden/" "@D@/golden/writer.cpp")
run_case("a source deep in contracts stops the configure"
  FILES contracts/sub/c.cpp
  ARGS ${layout}
  ERROR "folder contracts/" "@D@/contracts/sub/c.cpp")
run_case("sources another target builds are left to it"
  FILES abi/a.cpp tester/t.cpp tester/u.cpp
  ARGS ${layout} BUILT_ELSEWHERE @D@/tester/t.cpp tester/u.cpp
  EXPECT "abi/a.cpp")
run_case("a source of such a folder that no target lists stops the configure"
  FILES abi/a.cpp tester/t.cpp tester/sub/u.cpp
  ARGS ${layout} BUILT_ELSEWHERE @D@/tester/t.cpp
  ERROR "folder tester/" "@D@/tester/sub/u.cpp")
run_case("a stem found twice stops the configure"
  FILES abi/same.cpp state/same.cpp
  ARGS ${layout}
  ERROR "Two test sources share the program name same: @D@/abi/same.cpp and @D@/state/same.cpp")
run_case("without RECURSE the folder's own sources are its programs"
  FILES a.cpp b.cpp data/d.wasm
  EXPECT a.cpp b.cpp)
run_case("without RECURSE a source in a folder below stops the configure"
  FILES a.cpp sub/b.cpp
  ERROR "folder sub/, below a test folder whose programs are its own .cpp files, is built by no target: @D@/sub/b.cpp")
run_case("without RECURSE a source deep below stops the configure"
  FILES a.cpp with_monitor/m.cpp with_monitor/new/n.cpp
  ARGS BUILT_ELSEWHERE @D@/with_monitor/m.cpp
  ERROR "folder with_monitor/" "@D@/with_monitor/new/n.cpp")
run_case("without RECURSE the sources of folders another target builds are left to it"
  FILES a.cpp with_monitor/m.cpp bn256/b.cpp
  ARGS BUILT_ELSEWHERE @D@/with_monitor/m.cpp @D@/bn256/b.cpp
  EXPECT "a.cpp")
run_case("without RECURSE a source in an excluded folder stops the configure"
  FILES a.cpp golden/writer.cpp golden/model.py
  ARGS EXCLUDE golden
  ERROR "folder golden/, which holds no test programs, is built by no target: @D@/golden/writer.cpp")

foreach(ext IN ITEMS cc cxx c)
  run_case("a test source ending .${ext} stops the configure"
    FILES abi/a.cpp abi/b.${ext}
    ARGS ${layout}
    ERROR "A test source ending .${ext} is built by no target: @D@/abi/b.${ext}")
  run_case("without RECURSE a test source ending .${ext} beside the programs stops the configure"
    FILES a.cpp b.${ext}
    ERROR "A test source ending .${ext} is built by no target: @D@/b.${ext}")
endforeach()
run_case("a source of another kind that another target builds is left to it"
  FILES a.cpp with_monitor/m.cc
  ARGS BUILT_ELSEWHERE @D@/with_monitor/m.cc
  EXPECT "a.cpp")

# The folder rules of benchmarks/ (its own .cpp files are programs) and of cmake/tests/ and
# scripts/tests/ (no C or C++ programs).
run_case("a folder's own .cpp files are its programs, its scripts and headers are not"
  FUNCTION brivon_folder_programs
  FILES a.cpp b.cpp rounds.hpp CMakeLists.txt data/d.json
  EXPECT a.cpp b.cpp)
run_case("a .cpp in a folder below the programs stops the configure"
  FUNCTION brivon_folder_programs
  FILES a.cpp sub/b.cpp
  ERROR "whose programs are its own .cpp files, is built by no target: @D@/sub/b.cpp")
foreach(ext IN ITEMS cc cxx c)
  run_case("a source ending .${ext} beside the programs stops the configure"
    FUNCTION brivon_folder_programs
    FILES a.cpp b.${ext}
    ERROR "whose programs are its own .cpp files, is built by no target: @D@/b.${ext}")
endforeach()
run_case("a folder of scripts takes scripts and CMake code"
  FUNCTION brivon_folder_programs
  FILES check.py sources.cmake sub/helper.sh
  ARGS NONE
  EXPECT "")
foreach(src IN ITEMS probe.cpp sub/probe.cpp probe.cc probe.cxx probe.c)
  run_case("a source ${src} in a folder of scripts stops the configure"
    FUNCTION brivon_folder_programs
    FILES check.py ${src}
    ARGS NONE
    ERROR "which holds no C or C++ programs, is built by no target: @D@/${src}")
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} cases of brivon_test_sources and brivon_folder_programs failed")
else()
  file(REMOVE_RECURSE "${WORK_DIR}")
endif()
