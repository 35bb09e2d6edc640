# brivon_add_tests(<library-target> <dir>)
# Every <dir>/*.cpp becomes its own test executable, so one suite's build
# failure or crash never hides the results of another.
function(brivon_add_tests lib dir)
  if(NOT BRIVON_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem "${src}" NAME_WE)
    set(exe "${lib}_${stem}")
    add_executable(${exe} "${src}")
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_options(${exe} PRIVATE ${BRIVON_WARNINGS})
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
