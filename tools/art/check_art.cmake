# Runs make_art into a scratch folder and compares every picture with the one
# shipped in data/, byte for byte: the shipped files must be what the sources
# make. Called by CTest with MAKE_ART, SOURCE_DIR, SHIPPED_DIR, SCRATCH_DIR.
file(REMOVE_RECURSE ${SCRATCH_DIR})
execute_process(COMMAND ${MAKE_ART} ${SOURCE_DIR} ${SCRATCH_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_art failed (${status})")
endif()

set(stale "")
foreach(name Loops FenduLoops FenduExport Back FenduDone FenduBy ProgressBar)
  if(NOT EXISTS ${SCRATCH_DIR}/${name}.png)
    message(FATAL_ERROR "make_art did not write ${name}.png")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
    ${SCRATCH_DIR}/${name}.png ${SHIPPED_DIR}/${name}.png RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    list(APPEND stale ${name}.png)
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "data/ differs from its sources in: ${stale}\n"
    "Regenerate with: cmake --build build --target art")
endif()
