# The mixer's differential tests for a target Debian builds no GoogleTest
# for (an arm64 cross build, the page's WebAssembly): the tests that mix the
# same songs and hand-set voices through every path the engine has there
# and against the literal mixer, with the engine's own objects and flags,
# as one program NAME. GoogleTest is compiled from Debian's source by the
# target's compiler, as NAME_gtest.
set(ZEMBROL_GTEST_SOURCE /usr/src/googletest/googletest CACHE PATH "GoogleTest's source folder")

function(zembrol_add_mixer_tests name)
  add_library(${name}_gtest STATIC ${ZEMBROL_GTEST_SOURCE}/src/gtest-all.cc)
  target_include_directories(${name}_gtest SYSTEM PUBLIC ${ZEMBROL_GTEST_SOURCE}/include)
  target_include_directories(${name}_gtest PRIVATE ${ZEMBROL_GTEST_SOURCE})
  target_compile_options(${name}_gtest PRIVATE -w)
  if(NOT EMSCRIPTEN)
    find_package(Threads REQUIRED)
    target_link_libraries(${name}_gtest PUBLIC Threads::Threads)
  endif()

  add_executable(${name}
    ${CMAKE_SOURCE_DIR}/tests/support/main.cpp
    ${CMAKE_SOURCE_DIR}/tests/mixer_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/mixer_reference_test.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE zembrol_engine ${name}_gtest)
  # The fixtures name their scratch folders after the build; these tests
  # make none.
  target_compile_definitions(${name} PRIVATE ZEMBROL_BIN_DIR="${CMAKE_BINARY_DIR}")
endfunction()
