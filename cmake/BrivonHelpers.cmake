# brivon_test_sources(<out-var> <dir> [RECURSE] [EXCLUDE <folder>...] [BUILT_ELSEWHERE <file>...])
# The test sources of <dir>: its *.cpp, or with RECURSE also those in its folders (a library
# whose tests are grouped by subsystem), leaving out the EXCLUDEd top-level folders (support
# code and data beside the tests). Each source becomes a program named after its stem, so a
# stem found twice stops the configure. A .cpp that none of these rules makes a program (one
# in an EXCLUDEd folder, or without RECURSE one in any folder below <dir>) would be built by
# nothing, so it stops the configure too, unless it is one of the BUILT_ELSEWHERE files (the
# sources of a support library or of programs that another target compiles). So does a C or
# C++ source that ends .cc, .cxx or .c anywhere below <dir>: a test program is a .cpp file.
function(brivon_test_sources out dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "RECURSE" "" "EXCLUDE;BUILT_ELSEWHERE")
  set(built_elsewhere "")
  foreach(src IN LISTS arg_BUILT_ELSEWHERE)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${dir}")
    list(APPEND built_elsewhere "${src}")
  endforeach()
  file(GLOB_RECURSE other_kinds CONFIGURE_DEPENDS "${dir}/*.cc" "${dir}/*.cxx" "${dir}/*.c")
  list(SORT other_kinds)
  foreach(src IN LISTS other_kinds)
    if(NOT src IN_LIST built_elsewhere)
      get_filename_component(ext "${src}" LAST_EXT)
      message(FATAL_ERROR "A test source ending ${ext} is built by no target: ${src} (a test "
        "program is a .cpp file; a source that another target compiles is named in BUILT_ELSEWHERE)")
    endif()
  endforeach()
  # Every folder is looked through, RECURSE or not, so that no source is silently left out.
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(SORT found)
  set(sources "")
  set(stems "")
  foreach(src IN LISTS found)
    file(RELATIVE_PATH rel "${dir}" "${src}")
    string(REGEX REPLACE "/.*" "" top "${rel}")
    if(NOT top STREQUAL rel AND (top IN_LIST arg_EXCLUDE OR NOT arg_RECURSE))
      if(NOT src IN_LIST built_elsewhere)
        if(top IN_LIST arg_EXCLUDE)
          message(FATAL_ERROR "A source in the folder ${top}/, which holds no test programs, is built "
            "by no target: ${src} (a test goes in its subsystem's folder; a source that another "
            "target compiles is named in BUILT_ELSEWHERE)")
        endif()
        message(FATAL_ERROR "A source in the folder ${top}/, below a test folder whose programs are "
          "its own .cpp files, is built by no target: ${src} (a test goes in ${dir}/; a source "
          "that another target compiles is named in BUILT_ELSEWHERE)")
      endif()
      continue()
    endif()
    get_filename_component(stem "${src}" NAME_WE)
    list(FIND stems "${stem}" seen)
    if(NOT seen EQUAL -1)
      list(GET sources ${seen} first)
      message(FATAL_ERROR "Two test sources share the program name ${stem}: ${first} and ${src}")
    endif()
    list(APPEND stems "${stem}")
    list(APPEND sources "${src}")
  endforeach()
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()

# brivon_add_tests(<library-target> <dir> [RECURSE] [EXCLUDE <folder>...] [BUILT_ELSEWHERE <file>...])
# Every test source of <dir> (see brivon_test_sources) becomes its own test executable
# <library-target>_<stem>, so one suite's build failure or crash never hides the results of
# another. <dir> stays the tests' include root and BRIVON_TEST_SOURCE_DIR.
function(brivon_add_tests lib dir)
  if(NOT BRIVON_BUILD_TESTS)
    return()
  endif()
  brivon_test_sources(test_sources "${dir}" ${ARGN})
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${lib}_${stem}")
    add_executable(${exe} "${src}")
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_options(${exe} PRIVATE ${BRIVON_TEST_PROGRAM_OPTIONS})
    target_include_directories(${exe} PRIVATE "${dir}")
    target_compile_definitions(${exe} PRIVATE
      BRIVON_TESTDATA_DIR="${BRIVON_TESTDATA_DIR}"
      BRIVON_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      BRIVON_TEST_SOURCE_DIR="${dir}")
    # Long bounded runs (tests/soak_*.cpp) are labelled <lib>_soak: `ctest -L soak` picks
    # them out, `-LE soak` leaves them out, and `-L <lib>` still finds them (labels match as
    # regular expressions).
    set(label ${lib})
    if(stem MATCHES "^soak_")
      set(label ${lib}_soak)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
  endforeach()
endfunction()

# brivon_folder_programs(<out-var> <dir> [NONE])
# The sources of <dir> that are programs: its own *.cpp, each of which the caller makes a
# program of, or with NONE no source at all (a folder of scripts and CMake code). Any other C
# or C++ source below <dir> (a .cpp in a folder below it, a .cc, .cxx or .c) would be built by
# nothing, so it stops the configure.
function(brivon_folder_programs out dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NONE" "" "")
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.cc" "${dir}/*.cxx" "${dir}/*.c")
  list(SORT found)
  set(programs "")
  foreach(src IN LISTS found)
    file(RELATIVE_PATH rel "${dir}" "${src}")
    if(arg_NONE)
      message(FATAL_ERROR "A source in ${dir}/, which holds no C or C++ programs, is built by no "
        "target: ${src}")
    endif()
    if(NOT rel MATCHES "^[^/]*\\.cpp$")
      message(FATAL_ERROR "A source in ${dir}/, whose programs are its own .cpp files, is built by "
        "no target: ${src}")
    endif()
    list(APPEND programs "${src}")
  endforeach()
  set(${out} "${programs}" PARENT_SCOPE)
endfunction()

# brivon_gcc_false_positive(<warning> <source>...)
# GCC 12 reports, inside the standard library's inlined code, overlaps, bounds and unset bytes
# that the call it was inlined from never makes (std::string's replace behind `"text" + string`,
# a vector's copy of a brace list, a destroyed element of a brace-made array). Each named source
# of this folder is built without that one warning, and only by GCC; a warning of the same kind
# in any other source still fails a build with BRIVON_WARNINGS_AS_ERRORS.
function(brivon_gcc_false_positive warning)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-${warning}>")
endfunction()
