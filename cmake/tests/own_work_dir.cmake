# own_work_dir(<var>): replaces the folder in <var> by a new, empty folder of this run's own
# inside it (made with mktemp, so no other run can have the same), for scripts that a test
# runs with a fixed scratch folder: two runs of one tree at once never remove or read each
# other's files.
function(own_work_dir var)
  file(MAKE_DIRECTORY "${${var}}")
  execute_process(COMMAND mktemp -d "${${var}}/run-XXXXXX" RESULT_VARIABLE result OUTPUT_VARIABLE made
                  ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${made}")
    message(FATAL_ERROR "cannot make a scratch folder in ${${var}}: ${err}")
  endif()
  set(${var} "${made}" PARENT_SCOPE)
endfunction()
