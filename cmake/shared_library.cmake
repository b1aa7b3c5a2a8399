# libzembrol.so.1, for the installed layout and for a cross build's wheel
# (scripts/build-wheel). The shared library is the engine's static layers
# linked whole, so they are built position-independent;
# -fno-semantic-interposition keeps
# the calls between them as direct (and as inlinable) as in a program. Only
# the C interface's zembrol_* names are exported.
set(zembrol_layers zembrol_base zembrol_song zembrol_instruments zembrol_engine)
set_target_properties(${zembrol_layers} PROPERTIES POSITION_INDEPENDENT_CODE ON)
foreach(layer ${zembrol_layers})
  target_compile_options(${layer} PRIVATE -fno-semantic-interposition)
endforeach()
add_library(zembrol_library SHARED cmake/empty.cpp)
target_link_libraries(zembrol_library PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,zembrol_engine>)
target_link_options(zembrol_library PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zembrol.map -Wl,--no-undefined)
set_target_properties(zembrol_library PROPERTIES
  OUTPUT_NAME zembrol
  VERSION ${PROJECT_VERSION}
  SOVERSION 1
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/zembrol.map)
