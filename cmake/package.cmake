# The Debian packages: one per install component, as a distribution splits
# a library and its clients. scripts/package builds them with cpack.
#
#   libzembrol1           library      the shared library
#   libzembrol-dev        development  header, .so link, zembrol.pc, CMake config
#   zembrol               programs     the two programs, the data, manuals, desktop
#   gstreamer1.0-zembrol  gstreamer    the GStreamer plugin (gst/)
#   python3-zembrol       python       the Python package (python/)
#   vlc-plugin-zembrol    vlc          the VLC module (vlc/)
#   audacious-plugin-zembrol audacious the Audacious input plugin (audacious/)
#
# Binaries' Depends come from dpkg-shlibdeps; those between the packages
# from the components' own dependencies below. The desktop, MIME and icon
# caches, and VLC's module cache (libvlc-bin's trigger on VLC's module
# folder, which every VLC module package sets off by installing there), are
# refreshed by the triggers of the packages that own them, so there are no
# maintainer scripts.
set(zembrol_deb_release 1)
set(zembrol_deb_version ${PROJECT_VERSION}-${zembrol_deb_release})

# Every package carries the machine-readable copyright and the changelog
# that Debian's policy asks of each, in its own documentation folder: in the
# packages only, not in a plain `cmake --install`.
configure_file(debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
function(zembrol_package_documents component package)
  install(FILES ${CMAKE_SOURCE_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zembrol)
set(CPACK_PACKAGE_CONTACT "Zembrol developers <zembrol@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE zembrol)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${zembrol_deb_release})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plugin links the library of its sibling package, which dpkg-shlibdeps
# finds here; the dependency on that package is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Each package's description: its summary line, then paragraphs that cpack
# indents, and whose empty lines it marks, as Debian's control files want.
set(zembrol_long_description
"Zembrol turns a song of sixteen step-sequenced tracks (eight melody tracks
on single-cycle waveforms, eight drum tracks on sounds it synthesises
itself) into 16-bit stereo audio at 44100 Hz, the same bytes on every
machine.")

set(CPACK_COMPONENTS_ALL library development programs python)
if(ZEMBROL_GSTREAMER)
  list(APPEND CPACK_COMPONENTS_ALL gstreamer)
endif()
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libzembrol1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# libzembrol's shlibs entry (only the library package has a shared library
# with a SONAME), and the ldconfig trigger a package that ships one needs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${CMAKE_BINARY_DIR}/debian/libzembrol1/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/libzembrol1/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "song renderer of step-sequenced songs - shared library
${zembrol_long_description}

This package holds the engine as a C library: songs loaded from files or
memory, rendered with a loop count and a fade, sought sample-exactly.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzembrol-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "song renderer of step-sequenced songs - development files
${zembrol_long_description}

This package holds the header zembrol.h, the library's link, its
pkg-config file and its CMake package, for find_package(Zembrol).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME zembrol)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "song renderer of step-sequenced songs - programs and data
${zembrol_long_description}

The window program asks for a loop count and writes export.raw;
zembrol-render does the same from a terminal and also writes WAV, AIFF,
FLAC and Ogg Vorbis files. This package also holds the instrument data
that the library, the GStreamer plugin and the Python package use.")
# dpkg-shlibdeps gives the plugin's Depends, libgstreamer-plugins-bad1.0-0
# (whose libgstbadaudio holds the element's base class) among them.
# The plugin and the Python package find the instrument data where the
# programs' package installs it.
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-zembrol)
set(CPACK_COMPONENT_GSTREAMER_DEPENDS library programs)
set(CPACK_DEBIAN_GSTREAMER_DESCRIPTION "song renderer of step-sequenced songs - GStreamer plugin
${zembrol_long_description}

This package holds a GStreamer plugin: a type finder for audio/x-organya
and the element zembroldec, so that players built on GStreamer play songs,
with an exact duration and sample-exact seeking.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zembrol)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, python3-numpy")
set(CPACK_COMPONENT_PYTHON_DEPENDS library programs)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "song renderer of step-sequenced songs - Python 3 package
${zembrol_long_description}

This package holds the Python module zembrol: songs rendered into NumPy
arrays, and an engine to seek and read from, for scripts and games.")

if(ZEMBROL_VLC)
  list(APPEND CPACK_COMPONENTS_ALL vlc)
endif()
set(CPACK_DEBIAN_VLC_PACKAGE_NAME vlc-plugin-zembrol)
set(CPACK_DEBIAN_VLC_PACKAGE_SECTION video)
# As Debian's own VLC modules do: the package of the module ABI that VLC's
# core provides, so that a VLC built for another ABI never loads it.
set(CPACK_DEBIAN_VLC_PACKAGE_DEPENDS "${zembrol_vlc_abi_package}")
set(CPACK_COMPONENT_VLC_DEPENDS library programs)
set(CPACK_DEBIAN_VLC_DESCRIPTION "song renderer of step-sequenced songs - VLC module
${zembrol_long_description}

This package holds a VLC module that plays songs (Org-01 and Org-02 files,
told by their content), with an exact length and sample-exact seeking, and
a loop count among VLC's settings (--zembrol-loops).")

if(ZEMBROL_AUDACIOUS)
  list(APPEND CPACK_COMPONENTS_ALL audacious)
endif()
set(CPACK_DEBIAN_AUDACIOUS_PACKAGE_NAME audacious-plugin-zembrol)
set(CPACK_DEBIAN_AUDACIOUS_PACKAGE_RECOMMENDS "audacious (>= 4.1~)")
set(CPACK_COMPONENT_AUDACIOUS_DEPENDS library programs)
set(CPACK_DEBIAN_AUDACIOUS_DESCRIPTION "song renderer of step-sequenced songs - Audacious plugin
${zembrol_long_description}

This package holds an Audacious input plugin that plays songs (Org-01 and
Org-02 files, told by their content), with their length, title and tempo,
exact seeking, and a loop count among the plugin's settings.")

zembrol_package_documents(library libzembrol1)
zembrol_package_documents(development libzembrol-dev)
zembrol_package_documents(programs zembrol)
zembrol_package_documents(gstreamer gstreamer1.0-zembrol)
zembrol_package_documents(python python3-zembrol)
zembrol_package_documents(vlc vlc-plugin-zembrol)
zembrol_package_documents(audacious audacious-plugin-zembrol)
include(CPack)
