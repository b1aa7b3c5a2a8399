# A broken source must stop make_art with a message naming the file, never
# write a picture quietly wrong. Each case copies the sources into a scratch
# folder, spoils one file and expects the failure and a piece of its message.
# Called by CTest with MAKE_ART, SOURCE_DIR, SCRATCH_DIR.
set(cases
  # file @ text to replace @ replacement @ a piece of the expected message
  "fendu_loops.txt@\npixels\n.@\npixels\n@row is 75 pixels wide, not 76"
  "fendu_by.txt@size 128 86@size 128 85@more rows than the size says"
  "fendu_done.txt@size 96 35@size 95 35@pixels wide, not 95"
  "fendu_export.txt@size 76 66@size 76 67@expected 67 rows of pixels, found 66"
  "back.txt@color 1 @color 9 @no color for '1'"
  "captions.txt@EXPORTING...@EXPORTING=@no glyph '='"
  "captions.txt@ALL DONE!       |@ALL DONE! ALL DONE! ALL DONE! |@wider than 112 pixels"
  "progress_bar.txt@repeat 4 19@repeat 4 40@repeat columns lie outside the map"
  "font.txt@glyph B\n####.@glyph B\n####@glyph rows differ in width")
foreach(case IN LISTS cases)
  string(REPLACE "@" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 before)
  list(GET parts 2 after)
  list(GET parts 3 expected)
  file(REMOVE_RECURSE ${SCRATCH_DIR})
  file(COPY ${SOURCE_DIR}/ DESTINATION ${SCRATCH_DIR}/source FILES_MATCHING PATTERN "*.txt")
  file(READ ${SCRATCH_DIR}/source/${file} text)
  string(FIND "${text}" "${before}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "case for ${file} no longer applies: '${before}' not found")
  endif()
  string(REPLACE "${before}" "${after}" text "${text}")
  file(WRITE ${SCRATCH_DIR}/source/${file} "${text}")
  execute_process(COMMAND ${MAKE_ART} ${SCRATCH_DIR}/source ${SCRATCH_DIR}/out
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    message(FATAL_ERROR "make_art accepted a spoilt ${file} ('${after}')")
  endif()
  string(FIND "${errors}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "spoilt ${file}: expected '${expected}' in:\n${errors}")
  endif()
endforeach()
