# copy_checkout(<checkout> <copy>): copies the checkout's own files into the folder <copy>: what
# git tracks there (a tracked file removed meanwhile left out), or, where git cannot tell (no
# git, a tarball), the top level's CMakeLists.txt and the folders the build reads. Whatever else
# stands at the top is no part of it and is never read: a TMPDIR inside the checkout with its
# sockets and pipes, a build folder, files made and removed meanwhile.
function(copy_checkout checkout copy)
  # safe.directory: a checkout of another account's that root runs the suite from.
  execute_process(COMMAND git -c safe.directory=* -c core.quotePath=false -C "${checkout}" ls-files
                  RESULT_VARIABLE listed OUTPUT_VARIABLE tracked ERROR_QUIET)
  if(listed EQUAL 0 AND NOT tracked STREQUAL "")
    string(REGEX REPLACE "\n$" "" tracked "${tracked}")
    if(tracked MATCHES "[;\"\\[]")
      message(FATAL_ERROR "a tracked name in ${checkout} holds a character this copy cannot pass on")
    endif()
    string(REPLACE "\n" ";" tracked "${tracked}")
    foreach(f IN LISTS tracked)
      if(NOT EXISTS "${checkout}/${f}" AND NOT IS_SYMLINK "${checkout}/${f}")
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
