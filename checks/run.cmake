# run(<command> <args>...): runs the command in WORK_DIR and stops the check
# with the command and its output if it fails; on success `output` (in the
# caller's scope) holds what it printed. For the check scripts that build
# and run consumer projects.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()
