# Renders SONG at loop count 2 with the C program and with the command, and
# fails unless both files are the same bytes.
execute_process(COMMAND ${C_PROGRAM} data ${SONG} 2 ${OUT}/from_c.raw RESULT_VARIABLE c_status)
if(NOT c_status EQUAL 0)
  message(FATAL_ERROR "the C program failed (${c_status})")
endif()
execute_process(COMMAND ${RENDER} ${SONG} --loops 2 --output ${OUT}/from_command.raw
                RESULT_VARIABLE command_status OUTPUT_QUIET)
if(NOT command_status EQUAL 0)
  message(FATAL_ERROR "zembrol-render failed (${command_status})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/from_c.raw ${OUT}/from_command.raw
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the C program's render differs from the command's")
endif()
