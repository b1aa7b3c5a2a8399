# What `cmake --install` puts where, and the Debian package made from the
# same rules (`cpack -G DEB`, or scripts/package).
#
# The programs look for their data at ../share/zembrol/data from their own
# folder, so bin/ and share/ are fixed names here, not GNUInstallDirs
# choices: an install under any prefix works without rebuilding.
include(GNUInstallDirs)
# Installing and packaging take what the build made and never build: the
# package test runs cpack while other tests run the build's programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS zembrol zembrol-render RUNTIME DESTINATION bin COMPONENT programs)

# The sound set and the window's pictures, and nothing else that lies beside
# them in the source folder.
install(DIRECTORY data/ DESTINATION share/zembrol/data COMPONENT programs
  FILES_MATCHING PATTERN "*.dat" PATTERN "*.pxt" PATTERN "*.png")
install(DIRECTORY examples/ DESTINATION share/zembrol/examples COMPONENT programs)
install(FILES README.md docs/command.md docs/midi.md docs/songs.md docs/drums.md docs/waveforms.md
  DESTINATION share/doc/zembrol COMPONENT programs)

# Manual pages are installed compressed, as Debian keeps them.
set(zembrol_man_pages "")
foreach(page zembrol.1 zembrol-render.1)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}
    VERBATIM)
  list(APPEND zembrol_man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${zembrol_man_pages})
install(FILES ${zembrol_man_pages} DESTINATION share/man/man1 COMPONENT programs)
install(FILES desktop/zembrol.desktop DESTINATION share/applications COMPONENT programs)
install(FILES desktop/zembrol-mime.xml DESTINATION share/mime/packages RENAME zembrol.xml
  COMPONENT programs)
foreach(size 64x64 128x128 256x256)
  install(FILES desktop/icons/${size}/zembrol.png DESTINATION share/icons/hicolor/${size}/apps
    COMPONENT programs)
endforeach()

# The engine for other programs: include/zembrol.h, libzembrol.so and
# zembrol.pc.
include(cmake/shared_library.cmake)
# The run-time library and its development files are two packages, as
# Debian splits every library: the .so link goes with the header.
install(TARGETS zembrol_library LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT library NAMELINK_COMPONENT development)
install(FILES include/zembrol.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# zembrol.pc finds the rest from its own place, so the installed tree may be
# moved (a DESTDIR, a prefix in the home folder).
file(RELATIVE_PATH zembrol_pc_to_prefix
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" zembrol_pc_to_prefix "${zembrol_pc_to_prefix}")
configure_file(cmake/zembrol.pc.in ${CMAKE_BINARY_DIR}/zembrol.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zembrol.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# find_package(Zembrol) for CMake projects, relocatable as zembrol.pc is.
include(CMakePackageConfigHelpers)
set(zembrol_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Zembrol)
file(RELATIVE_PATH zembrol_cmake_to_prefix
  ${CMAKE_INSTALL_PREFIX}/${zembrol_cmake_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" zembrol_cmake_to_prefix "${zembrol_cmake_to_prefix}")
configure_file(cmake/ZembrolConfig.cmake.in ${CMAKE_BINARY_DIR}/ZembrolConfig.cmake.in @ONLY)
# The library's file names are known only at generation time.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ZembrolConfig.cmake
  INPUT ${CMAKE_BINARY_DIR}/ZembrolConfig.cmake.in)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZembrolConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZembrolConfig.cmake ${CMAKE_BINARY_DIR}/ZembrolConfigVersion.cmake
  DESTINATION ${zembrol_cmake_dir} COMPONENT development)
