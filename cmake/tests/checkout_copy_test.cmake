# That the copy of a checkout the build's own tests configure holds the checkout's files and
# nothing else, whatever stands beside them at its top.
# cmake -DWORK_DIR=<scratch folder> -P checkout_copy_test.cmake
# A small checkout, a git one and one without git, with beside its files what a contributor's
# checkout holds meanwhile: a top CMakeLists.txt edited to include a module not yet added to git,
# a new file, files its .gitignore names, a build folder of its own name, a TMPDIR in use (a
# socket in it, which no copy can take), a socket at the top, a tracked file removed. Its copy
# holds its files exactly and configures; the first case that fails stops the script, naming
# what its copy holds.
cmake_minimum_required(VERSION 3.25)
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/own_work_dir.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/checkout_copy.cmake")
own_work_dir(WORK_DIR)

# Every file below <dir>, relative to it, in order.
function(files_below dir out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/*")
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(run_case name with_git)
  set(checkout "${WORK_DIR}/${name}/checkout")
  set(copy "${WORK_DIR}/${name}/copy")
  # Added to git (the fallback copies them by their folders).
  set(own cmake/helpers.cmake libraries/lib/src/a.cpp programs/tool/main.cpp scripts/run.sh)
  foreach(f IN LISTS own ITEMS libraries/lib/src/removed.cpp .gitignore)
    file(WRITE "${checkout}/${f}" "${f}\n")
  endforeach()
  file(WRITE "${checkout}/.gitignore" "/ignored/\n*.swp\n")
  file(WRITE "${checkout}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)\nproject(checkout NONE)\n")
  if(with_git)
    execute_process(COMMAND "${git_program}" init -q "${checkout}" RESULT_VARIABLE r1)
    execute_process(COMMAND "${git_program}" -C "${checkout}" add CMakeLists.txt .gitignore ${own}
                            libraries/lib/src/removed.cpp RESULT_VARIABLE r2)
    if(NOT r1 EQUAL 0 OR NOT r2 EQUAL 0)
      message(FATAL_ERROR "git cannot make the test's checkout")
    endif()
  endif()
  # What the contributor does meanwhile: edits the top CMakeLists.txt to include a new module
  # that git has not been told of, writes a new file at the top, removes a tracked one.
  file(APPEND "${checkout}/CMakeLists.txt" "include(cmake/extra.cmake)\n")
  file(WRITE "${checkout}/cmake/extra.cmake" "set(extra_read TRUE)\n")
  file(WRITE "${checkout}/notes.txt" "a new file\n")
  file(REMOVE "${checkout}/libraries/lib/src/removed.cpp")
  # What stands there that is not the checkout's: files its .gitignore names, a build folder by a
  # name that file does not know, a test's files in a TMPDIR inside the checkout.
  foreach(f ignored/objects .notes.txt.swp mine/CMakeCache.txt mine/objects tmp/test-files/log)
    file(WRITE "${checkout}/${f}" "not the checkout's\n")
  endforeach()
  # A socket a running test holds in its TMPDIR, and one at the top; bound from its folder, as a
  # socket's path is short.
  foreach(s tmp/test-files/socket socket)
    get_filename_component(folder "${checkout}/${s}" DIRECTORY)
    get_filename_component(leaf "${s}" NAME)
    execute_process(COMMAND python3 -c "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])"
                            "${leaf}" WORKING_DIRECTORY "${folder}" RESULT_VARIABLE r)
    if(NOT r EQUAL 0)
      message(FATAL_ERROR "no socket can be made at ${checkout}/${s}")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${copy}")
  set(tmpdir "$ENV{TMPDIR}")
  set(ENV{TMPDIR} "${checkout}/tmp")
  # A failing copy stops this script: the case is then told by CMake's own error.
  copy_checkout("${checkout}" "${copy}")
  set(ENV{TMPDIR} "${tmpdir}")
  files_below("${copy}" got)
  set(want CMakeLists.txt cmake/extra.cmake ${own})
  if(with_git)
    # Git tells the files of the working tree it does not ignore: the new ones too.
    list(APPEND want .gitignore notes.txt)
  endif()
  list(SORT want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "FAIL ${name}: the copy holds ${got}, not ${want}")
  endif()
  foreach(f IN LISTS want)
    file(READ "${checkout}/${f}" wanted_bytes)
    file(READ "${copy}/${f}" bytes)
    if(NOT bytes STREQUAL wanted_bytes)
      message(FATAL_ERROR "FAIL ${name}: ${f} is not the checkout's")
    endif()
  endforeach()
  # The copy configures as the checkout does: the edited CMakeLists.txt finds the module it includes.
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${copy}" -B "${WORK_DIR}/${name}/build"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "FAIL ${name}: the copy does not configure:\n${err}")
  endif()
  message(STATUS "ok ${name}")
endfunction()

find_program(git_program git)
if(git_program)
  run_case("a git checkout" TRUE)
else()
  message(STATUS "not run here: a git checkout: this system has no git program")
endif()
run_case("a checkout without git" FALSE)

file(REMOVE_RECURSE "${WORK_DIR}")
