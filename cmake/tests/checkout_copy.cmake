# copy_checkout(<checkout> <copy>): copies the checkout's own files, what its configure can read,
# into the folder <copy>; checkout_copy.py beside this file tells what that is and what it leaves
# out. A copy that fails stops the script, naming the file it could not copy.
function(copy_checkout checkout copy)
  execute_process(COMMAND python3 "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/checkout_copy.py" "${checkout}" "${copy}"
                  RESULT_VARIABLE result ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the copy of ${checkout} into ${copy} failed (${result}): ${err}")
  endif()
endfunction()
