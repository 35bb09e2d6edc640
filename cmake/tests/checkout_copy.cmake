# copy_checkout(<checkout> <copy>): copies the checkout's own files into the folder <copy>: every
# file of its working tree that git does not ignore, tracked or new (a contributor's module not
# yet added is read by the CMakeLists.txt that includes it; a tracked file removed meanwhile is
# left out), or, where git cannot tell (no git, a tarball), the top level's CMakeLists.txt and the
# folders the build reads. Whatever else stands there is no part of it and is never read: what the
# checkout's .gitignore names, a TMPDIR inside the checkout with its sockets and pipes, a build
# folder of any name (one that holds a CMakeCache.txt), files made and removed meanwhile.
function(copy_checkout checkout copy)
  # safe.directory: a checkout of another account's that root runs the suite from. Git lists no
  # socket or pipe among the files it does not track.
  execute_process(COMMAND git -c safe.directory=* -c core.quotePath=false -C "${checkout}"
                          ls-files --cached --others --exclude-standard
                  RESULT_VARIABLE listed OUTPUT_VARIABLE files ERROR_QUIET)
  if(listed EQUAL 0 AND NOT files STREQUAL "")
    string(REGEX REPLACE "\n$" "" files "${files}")
    if(files MATCHES "[;\"\\[]")
      message(FATAL_ERROR "a name in ${checkout} holds a character this copy cannot pass on")
    endif()
    string(REPLACE "\n" ";" files "${files}")
    # Folders left out whole: the TMPDIR where it lies inside the checkout, and every build folder.
    set(left_out "")
    file(REAL_PATH "${checkout}" real_checkout)
    if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
      file(REAL_PATH "$ENV{TMPDIR}" real_tmp)
      string(LENGTH "${real_checkout}/" n)
      string(SUBSTRING "${real_tmp}/" 0 ${n} head)
      if(head STREQUAL "${real_checkout}/" AND NOT real_tmp STREQUAL real_checkout)
        string(SUBSTRING "${real_tmp}" ${n} -1 rel)
        list(APPEND left_out "${rel}/")
      endif()
    endif()
    foreach(f IN LISTS files)
      if(f MATCHES "/CMakeCache\\.txt$")
        string(REGEX REPLACE "CMakeCache\\.txt$" "" folder "${f}")
        list(APPEND left_out "${folder}")
      endif()
    endforeach()
    foreach(f IN LISTS files)
      set(skip FALSE)
      foreach(prefix IN LISTS left_out)
        string(FIND "${f}" "${prefix}" at)
        if(at EQUAL 0)
          set(skip TRUE)
          break()
        endif()
      endforeach()
      if(skip OR (NOT EXISTS "${checkout}/${f}" AND NOT IS_SYMLINK "${checkout}/${f}"))
        continue()
      endif()
      get_filename_component(folder "${f}" DIRECTORY)
      file(COPY "${checkout}/${f}" DESTINATION "${copy}/${folder}")
    endforeach()
  else()
    file(COPY "${checkout}/CMakeLists.txt" DESTINATION "${copy}")
    foreach(folder cmake libraries programs benchmarks scripts)
      if(IS_DIRECTORY "${checkout}/${folder}")
        file(COPY "${checkout}/${folder}" DESTINATION "${copy}")
      endif()
    endforeach()
  endif()
endfunction()
